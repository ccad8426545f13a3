// Rules: auto-replies, lot→product mappings with the pattern test, the blacklist and reply templates.
import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../api';
import { followStored, Json, ListDraft, sameJson, splitKeywords } from '../logic';
import { getModel, refreshState, useModel } from '../store';
import { Act, Empty, Field, Toggle, toast, useLoad } from '../ui';

function useList(key: string) {
  const { state } = useModel();
  const stored: Json[] = state?.settings?.[key] ?? [];
  const [draft, setDraft] = useState<ListDraft>({ list: stored, base: stored });
  // Every fresh read of the settings brings a new list object: an untouched draft follows it.
  useEffect(() => setDraft((d) => followStored(d, stored)), [state?.settings?.[key]]);
  const list = draft.list;
  const setList = (l: Json[]) => setDraft((d) => ({ ...d, list: l }));
  const upd = (i: number, patch: Json) => setList(list.map((x, j) => (j === i ? { ...x, ...patch } : x)));
  const remove = (i: number) => setList(list.filter((_, j) => j !== i));
  const add = (item: Json) => setList([...list, item]);
  // Saved and read again: the cleaned list the program stored replaces the draft.
  const saved = () => {
    const now: Json[] = getModel().state?.settings?.[key] ?? [];
    setDraft({ list: now, base: now });
  };
  const discard = () => setDraft({ list: stored, base: stored });
  const moved = !sameJson(draft.list, draft.base) && !sameJson(stored, draft.base);
  return { list, upd, remove, add, saved, discard, moved };
}

// The stored list changed while the seller edits it: saving would replace the program's change.
function MovedNote(props: { moved: boolean; discard: () => void }) {
  if (!props.moved) return null;
  return (
    <div class="card row between warn-text" data-testid="list-moved">
      <span>Список изменился в программе, пока вы его правили. «Сохранить» запишет вашу версию.</span>
      <button class="btn" onClick={props.discard}>
        Взять новый, без моих правок
      </button>
    </div>
  );
}

function RemoveButton(props: { onClick: () => void }) {
  return (
    <button class="btn ghost" onClick={props.onClick}>
      ✕
    </button>
  );
}

// Under every list: add a row, save the whole list.
function ListFooter(props: {
  addLabel: string;
  onAdd: () => void;
  addTestid?: string;
  save: () => Promise<unknown>;
  saved: () => void;
  done: string;
  saveTestid?: string;
}) {
  return (
    <div class="row">
      <button class="btn" onClick={props.onAdd} data-testid={props.addTestid}>
        {props.addLabel}
      </button>
      <Act run={() => props.save().then(refreshState).then(props.saved)} kind="primary" done={props.done} testid={props.saveTestid}>
        Сохранить
      </Act>
    </div>
  );
}

export function Rules() {
  const [tab, setTab] = useState('replies');
  const tabs: [string, string][] = [
    ['replies', 'Автоответы'],
    ['mappings', 'Лот → товар'],
    ['blacklist', 'Чёрный список'],
    ['templates', 'Шаблоны'],
  ];
  return (
    <div class="view">
      <h2>Правила</h2>
      <div class="tabs">
        {tabs.map(([k, v]) => (
          <button key={k} class={'tab' + (tab === k ? ' on' : '')} onClick={() => setTab(k)}>
            {v}
          </button>
        ))}
      </div>
      {tab === 'replies' && <Replies />}
      {tab === 'mappings' && <Mappings />}
      {tab === 'blacklist' && <Blacklist />}
      {tab === 'templates' && <Templates />}
    </div>
  );
}

function Replies() {
  const { list, upd, remove, add, saved, discard, moved } = useList('autoreplies');
  return (
    <>
      <p class="muted">Если в сообщении покупателя есть одно из слов — программа отвечает текстом правила. Срабатывает первое подходящее.</p>
      <MovedNote moved={moved} discard={discard} />
      {!list.length && <Empty>Правил нет. Добавьте первое: слова «привет, здравствуйте» и приветственный ответ.</Empty>}
      {list.map((r, i) => (
        <div key={i} class="card row wrap">
          <Field label="Слова через запятую">
            <input value={(r.keywords ?? []).join(', ')} onInput={(e) => upd(i, { keywords: splitKeywords((e.target as HTMLInputElement).value) })} />
          </Field>
          <Field label="Ответ">
            <textarea rows={2} value={r.reply} onInput={(e) => upd(i, { reply: (e.target as HTMLTextAreaElement).value })} />
          </Field>
          <Toggle checked={r.enabled !== false} onChange={(v) => upd(i, { enabled: v })} label="вкл" />
          <RemoveButton onClick={() => remove(i)} />
        </div>
      ))}
      <ListFooter
        addLabel="+ правило"
        onAdd={() => add({ keywords: [], reply: '', enabled: true })}
        saved={saved}
        save={() => post('/api/autoreplies', { rules: list })}
        done="Правила сохранены"
      />
    </>
  );
}

function Mappings() {
  const { list, upd, remove, add, saved, discard, moved } = useList('mappings');
  const { state } = useModel();
  const products: Json[] = state?.settings?.products_local ?? [];
  const [title, setTitle] = useState('');
  const [results, setResults] = useState<Record<number, boolean>>({});
  return (
    <>
      <p class="muted">Заказ с лотом, название которого подходит под шаблон, выдаётся этим товаром. Шаблон — часть названия лота.</p>
      <MovedNote moved={moved} discard={discard} />
      {!products.length && <Empty>Сначала создайте товар во вкладке «Товары» — потом свяжите его с лотом здесь.</Empty>}
      {list.map((m, i) => (
        <div key={i} class="card row wrap" data-testid="mapping">
          <Field label="Шаблон названия лота">
            <input value={m.pattern} onInput={(e) => upd(i, { pattern: (e.target as HTMLInputElement).value })} data-testid="mapping-pattern" />
          </Field>
          <Field label="Товар">
            <select value={m.product_slug} onChange={(e) => upd(i, { product_slug: (e.target as HTMLSelectElement).value })} data-testid="mapping-product">
              <option value="">—</option>
              {products.map((p) => (
                <option key={p.id} value={`local:${p.id}`}>
                  {p.title}
                </option>
              ))}
            </select>
          </Field>
          <Toggle checked={m.auto !== false} onChange={(v) => upd(i, { auto: v })} label="выдавать сразу" />
          <Toggle checked={!!m.stock_lots} onChange={(v) => upd(i, { stock_lots: v })} label="лоты следуют складу" />
          {i in results && <span class={results[i] ? 'ok-text' : 'warn-text'}>{results[i] ? 'подходит' : 'не подходит'}</span>}
          <RemoveButton onClick={() => remove(i)} />
        </div>
      ))}
      <div class="card row wrap">
        <Field label="Проверить на названии лота">
          <input value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} placeholder="Ключ Hades II (Steam)" />
        </Field>
        <Act
          disabled={!title || !list.length}
          run={async () => {
            const r: Record<number, boolean> = {};
            for (let i = 0; i < list.length; i++) r[i] = !!(await post('/api/mappings/test', { title, pattern: list[i].pattern })).match;
            setResults(r);
          }}
        >
          Проверить шаблоны
        </Act>
      </div>
      <ListFooter
        addLabel="+ сопоставление"
        onAdd={() => add({ pattern: '', product_slug: products[0] ? `local:${products[0].id}` : '', auto: true, stock_lots: false })}
        addTestid="add-mapping"
        saved={saved}
        save={() => post('/api/mappings', { mappings: list })}
        done="Сопоставления сохранены"
        saveTestid="save-mappings"
      />
    </>
  );
}

function Blacklist() {
  const { list, upd, remove, add, saved, discard, moved } = useList('blacklist');
  return (
    <>
      <p class="muted">Покупателям из списка программа не отвечает и не выдаёт автоматически.</p>
      <MovedNote moved={moved} discard={discard} />
      {!list.length && <Empty>Список пуст.</Empty>}
      {list.map((b, i) => (
        <div key={i} class="card row wrap">
          <input value={b.name} placeholder="ник" onInput={(e) => upd(i, { name: (e.target as HTMLInputElement).value })} />
          <input class="grow" value={b.reason ?? ''} placeholder="причина" onInput={(e) => upd(i, { reason: (e.target as HTMLInputElement).value })} />
          <RemoveButton onClick={() => remove(i)} />
        </div>
      ))}
      <ListFooter
        addLabel="+ покупатель"
        onAdd={() => add({ name: '', reason: '' })}
        saved={saved}
        save={() => post('/api/blacklist', { items: list })}
        done="Сохранено"
      />
    </>
  );
}

function Templates() {
  const { list, upd, remove, add, saved, discard, moved } = useList('templates');
  return (
    <>
      <p class="muted">Заготовки ответов для чата вручную и для Telegram-пульта.</p>
      <MovedNote moved={moved} discard={discard} />
      {!list.length && <Empty>Шаблонов нет.</Empty>}
      {list.map((t, i) => (
        <div key={i} class="card row wrap">
          <input value={t.title} placeholder="название" onInput={(e) => upd(i, { title: (e.target as HTMLInputElement).value })} />
          <textarea class="grow" rows={2} value={t.text} onInput={(e) => upd(i, { text: (e.target as HTMLTextAreaElement).value })} />
          <RemoveButton onClick={() => remove(i)} />
        </div>
      ))}
      <ListFooter
        addLabel="+ шаблон"
        onAdd={() => add({ title: '', text: '' })}
        saved={saved}
        save={() => post('/api/templates', { items: list })}
        done="Сохранено"
      />
    </>
  );
}

// Through useLoad: after two quick uploads or deletes the list is the one read last, whatever answers first.
export function useVars() {
  const { data, error, reload } = useLoad<Json>(() => get('/api/images'), []);
  useEffect(() => void (error && toast(error, true)), [error]);
  const vars: Json[] = data?.vars ?? [];
  const images: Json[] = data?.items ?? [];
  return { vars, images, reload };
}
