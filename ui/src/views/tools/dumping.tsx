// Price dumping: rules that keep a lot just under the cheapest competitor, within the seller's bounds.
import { useState } from 'preact/hooks';
import { del, get, post } from '../../api';
import { clock, Json, money, numberValue } from '../../logic';
import { Act, Empty, ErrorBox, Field, Loading, Toggle, toast, Unavailable, useLoad } from '../../ui';
import { AccountPicker } from '../lots';

const NEW_RULE = { account: '', node: '', offer: '', title: '', enabled: true, min_price: 0, max_price: 0, step: 1, interval_min: 15, server: '', filters: {} };

export function Dumping() {
  const { data, error, missing, loading, reload } = useLoad(() => get('/api/dumping'), []);
  const [edit, setEdit] = useState<Json | null>(null);
  if (missing) return <div class="view"><h2>Демпинг</h2><Unavailable /></div>;
  const rules: Json[] = data?.items ?? [];
  return (
    <div class="view">
      <div class="row between">
        <h2>Демпинг цен</h2>
        <div class="row">
          {data && (
            <Toggle checked={!!data.on} onChange={(v) => post('/api/settings', { dumping_on: v }).then(reload, (e) => toast(e.message, true))} label="Демпинг включён" />
          )}
          <button class="btn primary" onClick={() => setEdit({ ...NEW_RULE })}>
            Новое правило
          </button>
        </div>
      </div>
      <ErrorBox text={error} />
      {loading && !data && <Loading />}
      {data && !rules.length && !edit && <Empty>Правил нет. Правило держит цену лота чуть ниже самого дешёвого конкурента в пределах ваших границ.</Empty>}
      {edit && <RuleEditor r={edit} onClose={() => setEdit(null)} onSaved={() => (setEdit(null), reload())} />}
      {rules.map((r) => (
        <div key={r.id} class="card">
          <div class="row between">
            <b>{r.title || `лот ${r.offer}`}</b>
            <span class="muted small">{r.enabled ? 'вкл' : 'выкл'}</span>
          </div>
          <div class="small">
            {money(r.min_price)} … {r.max_price ? money(r.max_price) : 'без верха'}, шаг {r.step}, каждые {r.interval_min} мин
          </div>
          <div class="muted small">
            {r.last_run ? `${clock(r.last_run)}: ${r.last_note}` : 'ещё не проверялось'} {r.last_price ? `· цена ${money(r.last_price)}` : ''}
          </div>
          <div class="row">
            <button class="btn" onClick={() => setEdit(r)}>
              Изменить
            </button>
            <Act
              run={async () => {
                const x = await post(`/api/dumping/${r.id}/run`);
                toast(`Цен изменено: ${x.changed}. ${x.rule?.last_note ?? ''}`);
                await reload();
              }}
            >
              Проверить сейчас
            </Act>
            <Act run={() => del(`/api/dumping/${r.id}`).then(reload)} kind="danger" confirm="Удалить правило?">
              Удалить
            </Act>
          </div>
        </div>
      ))}
    </div>
  );
}

function RuleEditor(props: { r: Json; onClose: () => void; onSaved: () => void }) {
  const [r, setR] = useState<Json>(props.r);
  const [preview, setPreview] = useState('');
  const set = (k: string, v: Json) => setR({ ...r, [k]: v });
  const f = r.filters ?? {};
  const setF = (k: string, v: Json) => setR({ ...r, filters: { ...f, [k]: v } });
  const num = (k: string) => (
    <input type="number" step="0.01" value={r[k] ?? ''} onInput={(e) => set(k, numberValue((e.target as HTMLInputElement).value))} />
  );
  return (
    <div class="card editor">
      <div class="row wrap">
        <Field label="Аккаунт">
          <AccountPicker value={r.account} onChange={(v) => set('account', v)} />
        </Field>
        <Field label="Категория (node)">
          <input value={r.node} onInput={(e) => set('node', (e.target as HTMLInputElement).value)} />
        </Field>
        <Field label="Лот (offer)">
          <input value={r.offer} onInput={(e) => set('offer', (e.target as HTMLInputElement).value)} />
        </Field>
        <Field label="Название">
          <input value={r.title} onInput={(e) => set('title', (e.target as HTMLInputElement).value)} />
        </Field>
      </div>
      <div class="row wrap">
        <Field label="Минимум, ₽">{num('min_price')}</Field>
        <Field label="Максимум, ₽">{num('max_price')}</Field>
        <Field label="Шаг, ₽">{num('step')}</Field>
        <Field label="Интервал, мин">{num('interval_min')}</Field>
        <Field label="Сервер">
          <input value={r.server} onInput={(e) => set('server', (e.target as HTMLInputElement).value)} />
        </Field>
      </div>
      <div class="row wrap">
        <Toggle checked={!!f.online_only} onChange={(v) => setF('online_only', v)} label="только онлайн" />
        <Field label="Мин. звёзд">
          <input type="number" value={f.min_stars ?? ''} onInput={(e) => setF('min_stars', Number((e.target as HTMLInputElement).value) || 0)} />
        </Field>
        <Field label="Мин. отзывов">
          <input type="number" value={f.min_reviews ?? ''} onInput={(e) => setF('min_reviews', Number((e.target as HTMLInputElement).value) || 0)} />
        </Field>
        <Field label="Не считать продавцов">
          <input value={f.exclude_sellers ?? ''} onInput={(e) => setF('exclude_sellers', (e.target as HTMLInputElement).value)} />
        </Field>
        <Field label="Слова в названии">
          <input value={f.include_words ?? ''} onInput={(e) => setF('include_words', (e.target as HTMLInputElement).value)} />
        </Field>
        <Field label="Без слов">
          <input value={f.exclude_words ?? ''} onInput={(e) => setF('exclude_words', (e.target as HTMLInputElement).value)} />
        </Field>
        <Toggle checked={r.enabled !== false} onChange={(v) => set('enabled', v)} label="правило включено" />
      </div>
      {preview && <div class="quote">{preview}</div>}
      <div class="row end">
        <button class="btn" onClick={props.onClose}>
          Отмена
        </button>
        <Act
          run={async () => {
            const p = await post('/api/dumping/preview', r);
            setPreview(dumpingPreviewText(p));
          }}
        >
          Предпросмотр
        </Act>
        <Act run={async () => (await post('/api/dumping', r), props.onSaved())} kind="primary" done="Правило сохранено">
          Сохранить
        </Act>
      </div>
    </div>
  );
}

/** The preview in words: the price the rule would set now, the current one, and the cheapest competitors. */
export function dumpingPreviewText(p: Json): string {
  const lines = [p.target ? `Цена сейчас стала бы ${money(p.target)}` : 'Цену менять не нужно'];
  if (p.current !== undefined) lines.push(`сейчас у лота ${money(p.current)}`);
  if (p.note) lines.push(p.note);
  lines.push(`конкурентов ${p.competitors ?? 0} из ${p.total ?? 0}`);
  const cheap = (p.cheapest ?? []).map((c: Json) => `${c.seller}: ${money(c.price)}`).join(', ');
  return lines.join(' · ') + (cheap ? `\nСамые дешёвые: ${cheap}` : '');
}
