// "Ждут вас": orders and questions the program left to the seller.
import { useState } from 'preact/hooks';
import { post } from '../api';
import { checkAnswers, clock, Json, money, optionPairs } from '../logic';
import { refreshState, useModel } from '../store';
import { Act, copy, Empty, Field, Modal, toast } from '../ui';

export function Pending(props: { go: (v: string, arg?: Json) => void }) {
  const { state } = useModel();
  const items: Json[] = state?.combine?.pending ?? [];
  const names = new Map<string, string>((state?.settings?.accounts ?? []).map((a: Json) => [a.id, a.name]));
  const [deliver, setDeliver] = useState<Json | null>(null);
  const products: Json[] = state?.settings?.products_local ?? [];
  return (
    <div class="view">
      <h2>Ждут вас ({items.length})</h2>
      {!items.length && <Empty>Здесь пусто — всё выдано и отвечено. Сюда попадут заказы без товара, ручные выдачи и вопросы, на которые программа не ответила.</Empty>}
      <div class="cards">
        {items
          .slice()
          .reverse()
          .map((it) => {
            const o = it.order ?? {};
            const q = it.kind === 'question';
            return (
              <div key={o.id} class="card pending-card" data-testid="pending-card">
                <div class="row between">
                  <b>{q ? `Вопрос от ${it.buyer}` : `Заказ #${o.id}`}</b>
                  <span class="muted small">
                    {names.get(it.account) ?? it.account} · {clock(it.at)}
                  </span>
                </div>
                {q ? (
                  <div class="quote">{it.text}</div>
                ) : (
                  <div>
                    {o.title} · {o.buyer} · {money(o.price, o.currency || '₽')}
                  </div>
                )}
                {it.viewing && <div class="muted small">смотрит: {it.viewing}</div>}
                <div class="warn-text small">{it.reason}</div>
                {it.product_title && <div class="small">Товар: {it.product_title}</div>}
                {it.text && !q && <div class="quote small">{it.text}</div>}
                <div class="row wrap">
                  {q && (
                    <button class="btn primary" onClick={() => props.go('chat', { account: it.account, node: it.node, buyer: it.buyer })}>
                      Ответить в чат
                    </button>
                  )}
                  {!q && !it.manual && (
                    <button class="btn primary" onClick={() => setDeliver(it)} data-testid="deliver">
                      Выдать
                    </button>
                  )}
                  {it.manual && (
                    <Act run={() => post(`/api/pending/${encodeURIComponent(o.id)}/done`, {}).then(refreshState)} kind="primary" done="Покупателю отправлено «готово»" testid="pending-done">
                      Готово
                    </Act>
                  )}
                  {it.text && <button class="btn" onClick={() => copy(it.text)}>Копировать текст</button>}
                  <Act run={() => post(`/api/pending/${encodeURIComponent(o.id)}/dismiss`).then(refreshState)} kind="ghost" done="Убрано" testid="pending-dismiss">
                    Убрать
                  </Act>
                </div>
              </div>
            );
          })}
      </div>
      {deliver && <DeliverDialog item={deliver} products={products} onClose={() => setDeliver(null)} />}
    </div>
  );
}

function DeliverDialog(props: { item: Json; products: Json[]; onClose: () => void }) {
  const it = props.item;
  const [slug, setSlug] = useState<string>(it.product_slug ?? (props.products[0] ? `local:${props.products[0].id}` : ''));
  const product = props.products.find((p) => `local:${p.id}` === slug);
  const fields: Json[] = product?.form ?? [];
  const [raw, setRaw] = useState<Record<string, Json>>({ ...(it.form ?? {}) });
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [text, setText] = useState('');
  const run = async () => {
    const c = checkAnswers(fields, raw);
    setErrors(c.errors);
    if (!c.ok) throw new Error('Заполните анкету');
    const r = await post('/api/deliver', { account: it.account, order: it.order, product_slug: slug, form: c.answers });
    if (r.ok === false) throw new Error(r.error || 'Выдача не удалась');
    await refreshState();
    if (r.text) {
      setText(r.text);
      toast('Аккаунт не запущен: текст выдачи готов — передайте его покупателю сами');
    } else {
      toast('Выдано');
      props.onClose();
    }
  };
  return (
    <Modal title={`Выдать заказ #${it.order?.id}`} onClose={props.onClose}>
      {!props.products.length ? (
        <p>Товаров нет — создайте товар во вкладке «Товары».</p>
      ) : (
        <>
          <Field label="Товар">
            <select value={slug} onChange={(e) => setSlug((e.target as HTMLSelectElement).value)}>
              {props.products.map((p) => (
                <option key={p.id} value={`local:${p.id}`}>
                  {p.title}
                </option>
              ))}
            </select>
          </Field>
          {fields.map((f) => (
            <Field key={f.key} label={(f.label || f.key) + (f.required ? ' *' : '')} hint={errors[f.key]}>
              {f.type === 'checkbox' ? (
                <input type="checkbox" checked={!!raw[f.key]} onChange={(e) => setRaw({ ...raw, [f.key]: (e.target as HTMLInputElement).checked })} />
              ) : f.type === 'select' ? (
                <select value={raw[f.key] ?? ''} onChange={(e) => setRaw({ ...raw, [f.key]: (e.target as HTMLSelectElement).value })}>
                  <option value="">—</option>
                  {optionPairs(f.options).map((o) => (
                    <option key={o.value} value={o.value}>
                      {o.label}
                    </option>
                  ))}
                </select>
              ) : (
                <input
                  type={(f.type === 'number' ? 'number' : 'text') as any}
                  value={raw[f.key] ?? ''}
                  placeholder={f.placeholder}
                  onInput={(e) => setRaw({ ...raw, [f.key]: (e.target as HTMLInputElement).value })}
                  data-testid={`answer-${f.key}`}
                />
              )}
            </Field>
          ))}
          {text ? (
            <>
              <div class="quote mono">{text}</div>
              <button class="btn primary" onClick={() => copy(text)}>
                Копировать текст
              </button>
            </>
          ) : (
            <div class="row end">
              <Act run={run} kind="primary" testid="deliver-go">
                Выдать
              </Act>
            </div>
          )}
        </>
      )}
    </Modal>
  );
}
