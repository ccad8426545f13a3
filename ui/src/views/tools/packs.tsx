// Packs: ready-made products from the Zelvar catalogue, installed with their delivery, answers and lots.
import { useState } from 'preact/hooks';
import { get, post } from '../../api';
import { Json, money, newPackChoice, PackChoice, packInstallBody, PackLotChoice } from '../../logic';
import { refreshState, useModel } from '../../store';
import { Act, Empty, ErrorBox, Field, Loading, Modal, Toggle, Unavailable, useLoad } from '../../ui';

export function Packs() {
  const { data, error, missing, loading, reload } = useLoad(() => get('/api/packs'), []);
  if (missing) return <div class="view"><h2>Наборы</h2><Unavailable /></div>;
  const items: Json[] = data?.items ?? [];
  return (
    <div class="view">
      <h2>Наборы товаров</h2>
      <ErrorBox text={error} />
      {loading && !data && <Loading />}
      {data && !items.length && <Empty>Каталог наборов пуст — он приходит с сервера Zelvar, когда программа на связи.</Empty>}
      <div class="cards">
        {items.map((p) => (
          <PackCard key={p.slug} p={p} onChange={reload} />
        ))}
      </div>
    </div>
  );
}

const CONNECTOR_NAMES: Record<string, string> = {
  stock: 'склад строк',
  text: 'текст',
  link: 'ссылка',
  file: 'файл',
  manual: 'вручную',
};

function PackCard(props: { p: Json; onChange: () => void }) {
  const p = props.p;
  const [open, setOpen] = useState(false);
  const installed = p.installed === true;
  const lots: Json[] = p.lots ?? [];
  return (
    <div class="card" data-testid={`pack-${p.slug}`}>
      <div class="row between">
        <b>{p.title ?? p.slug}</b>
        {installed && <span class="badge st-running">{p.update_available ? 'есть новая версия' : 'установлен'}</span>}
      </div>
      <div class="small muted">
        срок {p.eta ?? '—'} · нужно от покупателя: {p.need ?? '—'}
      </div>
      <div class="small">
        Выдача: {(p.connectors ?? ['manual']).map((c: string) => CONNECTOR_NAMES[c] ?? c).join(', ')}
        {lots.length > 0 && ` · шаблонов лотов: ${lots.length}`}
        {p.autoreplies?.length > 0 && ` · ответов на вопросы: ${p.autoreplies.length}`}
      </div>
      <div class="row wrap">
        <button class="btn primary" onClick={() => setOpen(true)} data-testid="pack-open">
          {installed ? 'Переустановить…' : 'Установить…'}
        </button>
        {installed && (
          <Act run={() => post(`/api/packs/${p.slug}/remove`, { delete_product: false }).then(props.onChange)} kind="danger" confirm="Убрать набор? Товар останется, лоты на FunPay не тронутся.">
            Убрать
          </Act>
        )}
      </div>
      {open && <PackInstall p={p} onClose={() => setOpen(false)} onDone={props.onChange} />}
    </div>
  );
}

function PackInstall(props: { p: Json; onClose: () => void; onDone: () => void }) {
  const p = props.p;
  const { state } = useModel();
  const conns: string[] = p.connectors ?? ['manual'];
  const accounts: Json[] = state?.settings?.accounts ?? [];
  const categories: Json[] = (state?.combine?.accounts ?? []).flatMap((a: Json) => a.categories ?? []);
  const templates: Json[] = p.lots ?? [];
  const [c, setC] = useState<PackChoice>(() =>
    newPackChoice(p, p.install?.connector && conns.includes(p.install.connector) ? p.install.connector : conns[0], accounts[0]?.id ?? ''),
  );
  const [report, setReport] = useState<Json>(null);
  const set = (k: keyof PackChoice, v: Json) => setC({ ...c, [k]: v });
  const setLot = (i: number, patch: Partial<PackLotChoice>) => set('lots', c.lots.map((l, j) => (j === i ? { ...l, ...patch } : l)));
  const area = (k: 'text' | 'ack_text' | 'done_text' | 'stock_text', label: string, placeholder: string) => (
    <Field label={label}>
      <textarea rows={k === 'stock_text' ? 4 : 2} value={c[k]} placeholder={placeholder} onInput={(e) => set(k, (e.target as HTMLTextAreaElement).value)} data-testid={`pack-${k}`} />
    </Field>
  );
  const creating = c.lots.some((l) => l.create);
  return (
    <Modal title={`Набор «${p.title ?? p.slug}»`} onClose={props.onClose} wide>
      <div class="row wrap">
        <Field label="Как выдавать">
          <select value={c.connector} onChange={(e) => set('connector', (e.target as HTMLSelectElement).value)} data-testid="pack-connector">
            {conns.map((x) => (
              <option key={x} value={x}>
                {CONNECTOR_NAMES[x] ?? x}
              </option>
            ))}
          </select>
        </Field>
        {c.connector === 'link' && (
          <Field label="Ссылка, которую получит покупатель">
            <input class="wide-input" value={c.url} placeholder="https://…" onInput={(e) => set('url', (e.target as HTMLInputElement).value)} data-testid="pack-url" />
          </Field>
        )}
        {p.autoreplies?.length > 0 && <Toggle checked={c.faq} onChange={(v) => set('faq', v)} label={`Добавить ответы на вопросы (${p.autoreplies.length})`} />}
      </div>
      {c.connector === 'stock' && area('stock_text', 'Склад: по строке на товар', 'KEY-1\nKEY-2')}
      {c.connector === 'manual' ? (
        <div class="form-grid">
          {area('ack_text', 'Сообщение, когда заказ взят в работу', p.ack_text || 'Принял заказ, {buyer}! Скоро выполню.')}
          {area('done_text', 'Сообщение, когда готово', p.done_text || 'Готово, {buyer}! Подтвердите заказ.')}
        </div>
      ) : (
        area('text', 'Текст выдачи', p.delivery_text || 'пусто — текст набора')
      )}
      {templates.length > 0 && (
        <>
          <h4>Лоты на FunPay</h4>
          {templates.map((t, i) => (
            <div key={i} class="card pack-lot" data-testid="pack-lot">
              <span class="small">
                <b>{t.title_ru}</b>
                <span class="muted"> · цена набора {money(t.price)}</span>
              </span>
              <Field label="Цена, ₽">
                <input inputMode="decimal" value={c.lots[i].price} placeholder={String(t.price ?? '')} onInput={(e) => setLot(i, { price: (e.target as HTMLInputElement).value })} data-testid="pack-lot-price" />
              </Field>
              <Toggle checked={c.lots[i].create} onChange={(v) => setLot(i, { create: v })} label="выставить" testid="pack-lot-create" />
              {c.lots[i].create && (
                <>
                  <Field label="Аккаунт">
                    <select value={c.lots[i].account} onChange={(e) => setLot(i, { account: (e.target as HTMLSelectElement).value })}>
                      {accounts.map((a) => (
                        <option key={a.id} value={a.id}>
                          {a.name}
                        </option>
                      ))}
                    </select>
                  </Field>
                  <Field label="Категория (node)">
                    <input list="pack-nodes" value={c.lots[i].node} placeholder="1086" onInput={(e) => setLot(i, { node: (e.target as HTMLInputElement).value })} data-testid="pack-lot-node" />
                  </Field>
                </>
              )}
            </div>
          ))}
          <datalist id="pack-nodes">
            {categories.map((g: Json) => (
              <option key={g.node_id} value={g.node_id}>
                {g.game ? `${g.game} · ` : ''}
                {g.title}
              </option>
            ))}
          </datalist>
          {creating && (
            <Field label="Поля формы лота для всех новых лотов" hint="по строке: имя_поля=значение, например fields[server]=EU">
              <textarea rows={2} value={c.lot_values} onInput={(e) => set('lot_values', (e.target as HTMLTextAreaElement).value)} data-testid="pack-lot-values" />
            </Field>
          )}
        </>
      )}
      {report && <PackReport r={report} />}
      <div class="row end">
        <button class="btn" onClick={props.onClose}>
          {report ? 'Закрыть' : 'Отмена'}
        </button>
        <Act
          kind="primary"
          testid="pack-install"
          run={async () => {
            const { body, error } = packInstallBody(p, c);
            if (error) throw new Error(error);
            setReport(await post('/api/packs/install', body));
            props.onDone();
            await refreshState();
          }}
          done="Набор установлен"
        >
          {p.installed ? 'Переустановить' : 'Установить'}
        </Act>
      </div>
    </Modal>
  );
}

function PackReport(props: { r: Json }) {
  const r = props.r;
  const lots: Json[] = r.lots ?? [];
  return (
    <div class="quote small" data-testid="pack-report">
      Товар «{r.product?.title}» готов: правил выдачи {r.rules ?? 0}, ответов на вопросы {r.faq ?? 0}, лотов выставлено {lots.filter((l) => l.ok).length} из {lots.length}.
      {(r.errors ?? []).map((e: string, i: number) => (
        <div key={i} class="warn-text">
          {e}
        </div>
      ))}
    </div>
  );
}
