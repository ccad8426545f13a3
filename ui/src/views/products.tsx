// Products: what the program delivers — text, stock lines, hosted files, manual work, login codes.
import { useState } from 'preact/hooks';
import { del, get, post, upload } from '../api';
import { Json, KINDS, stockLines } from '../logic';
import { refreshState } from '../store';
import { Act, Empty, ErrorBox, Field, Loading, Progress, Toggle, toast, useLoad } from '../ui';

const FIELD_TYPES: Record<string, string> = { text: 'Текст', number: 'Число', checkbox: 'Галочка', select: 'Выбор' };

/**
 * What the editor sends to save a product. The stock goes only when the seller changed it, together with the revision
 * of the stock the editor showed: a line sold meanwhile is then refused (409) instead of put back on sale. Untouched,
 * the stored stock stays. Secret fields the settings show only as set (true) go as empty text: "keep the stored one".
 */
export function productBody(p: Json, stockText: string, loadedText: string): Json {
  const body: Json = { ...p };
  delete body.fields;
  delete body.stock;
  delete body.stock_text;
  if (typeof body.totp_secret !== 'string') body.totp_secret = '';
  if (body.imap && typeof body.imap.password !== 'string') body.imap = { ...body.imap, password: '' };
  if (p.kind === 'stock' && stockText !== loadedText) body.stock_text = stockText;
  else delete body.stock_rev;
  return body;
}

export function Products() {
  const { data, error, loading, reload } = useLoad(() => get('/api/products'), []);
  const [edit, setEdit] = useState<Json | null>(null);
  const list: Json[] = data?.local ?? [];
  return (
    <div class="view">
      <div class="row between">
        <h2>Товары</h2>
        <button class="btn primary" onClick={() => setEdit({ kind: 'stock', title: '', text: '$product', stock: [], form: [] })} data-testid="new-product">
          Новый товар
        </button>
      </div>
      <ErrorBox text={error} />
      {loading && !data && <Loading />}
      {data && !list.length && !edit && (
        <Empty>
          Товаров пока нет. Создайте товар — например, «Склад строк» с ключами по одному в строке — и свяжите его с лотом во вкладке
          «Правила».
        </Empty>
      )}
      {edit && (
        <ProductEditor
          p={edit}
          onClose={() => setEdit(null)}
          onSaved={async () => {
            setEdit(null);
            await reload();
            await refreshState();
          }}
        />
      )}
      <div class="cards">
        {list.map((p) => (
          <div key={p.id} class="card product" data-testid="product-card">
            <div class="row between">
              <b>{p.title}</b>
              <span class="badge">{KINDS[p.kind] ?? p.kind}</span>
            </div>
            <div class="muted small">{p.slug}</div>
            {p.kind === 'stock' && <div data-testid="stock-left">В наличии: {p.stock_left}</div>}
            {p.kind === 'file' && <div>Файл: {p.asset_name || 'не загружен'}</div>}
            {p.fields?.length > 0 && <div class="small">Анкета: {p.fields.map((f: Json) => f.label || f.key).join(', ')}</div>}
            {p.pack && <div class="small muted">из набора {p.pack}</div>}
            <div class="row">
              <Act
                run={async () => {
                  // The list shows a summary; the full record with its stock comes from the settings.
                  const s = await get('/api/state');
                  setEdit((s.settings?.products_local ?? []).find((x: Json) => x.id === p.id) ?? p);
                }}
              >
                Изменить
              </Act>
              <Act run={() => del(`/api/products/local/${p.id}`).then(reload)} kind="danger" confirm={`Удалить товар «${p.title}»? Его сопоставления тоже удалятся.`}>
                Удалить
              </Act>
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}

function ProductEditor(props: { p: Json; onClose: () => void; onSaved: () => void }) {
  const [p, setP] = useState<Json>({ ...props.p, form: props.p.form ?? props.p.fields ?? [] });
  const [loaded, setLoaded] = useState<string>((props.p.stock ?? []).join('\n'));
  const [stock, setStock] = useState<string>(loaded);
  const [pct, setPct] = useState<number | null>(null);
  const [err, setErr] = useState('');
  const set = (k: string, v: Json) => setP({ ...p, [k]: v });
  const imap = p.imap ?? {};
  const save = async () => {
    setErr('');
    let r: Json;
    try {
      r = await post('/api/products/local', productBody(p, stock, loaded));
    } catch (x: any) {
      // The stock changed while the editor was open (a line was sold): the seller must see why nothing was saved.
      if (x?.status === 409) setErr(x.message);
      throw x;
    }
    // What is stored now is the base of the next save from this editor.
    const saved = (r.product?.stock ?? []).join('\n');
    setP({ ...p, id: r.product?.id, stock_rev: r.product?.stock_rev });
    setLoaded(saved);
    setStock(saved);
    return r.product;
  };
  const lines = stockLines(stock).length;
  return (
    <div class="card editor" data-testid="product-editor">
      <div class="row wrap">
        <Field label="Название">
          <input value={p.title} onInput={(e) => set('title', (e.target as HTMLInputElement).value)} data-testid="product-title" />
        </Field>
        <Field label="Вид">
          <select value={p.kind} onChange={(e) => set('kind', (e.target as HTMLSelectElement).value)} data-testid="product-kind">
            {Object.entries(KINDS).map(([k, v]) => (
              <option key={k} value={k}>
                {v}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Себестоимость, ₽">
          <input type="number" value={p.cost ?? ''} onInput={(e) => set('cost', Number((e.target as HTMLInputElement).value) || 0)} />
        </Field>
      </div>
      <Field label="Текст выдачи" hint={p.kind === 'stock' ? '$product — место строки со склада' : 'можно использовать переменные: $username, $order_id …'}>
        <textarea rows={3} value={p.text ?? ''} onInput={(e) => set('text', (e.target as HTMLTextAreaElement).value)} />
      </Field>
      {p.kind === 'stock' && (
        <Field label={`Склад: ${lines} строк`} hint="одна строка — одна выдача; первая уходит первой">
          <textarea rows={8} class="mono" value={stock} onInput={(e) => setStock((e.target as HTMLTextAreaElement).value)} data-testid="product-stock" />
        </Field>
      )}
      {p.kind === 'file' && (
        <div class="row wrap">
          <span>Файл: {p.asset_name || 'не загружен'}</span>
          <input
            type="file"
            onChange={async (e) => {
              const f = (e.target as HTMLInputElement).files?.[0];
              if (!f) return;
              setErr('');
              try {
                const saved = p.id ? p : await save();
                setPct(0);
                const r = await upload(`/api/products/local/${saved.id}/file`, f, setPct);
                setP({ ...p, ...r.product, form: r.product?.form ?? p.form });
                toast('Файл загружен');
              } catch (x: any) {
                setErr(x.message);
              } finally {
                setPct(null);
              }
            }}
          />
          {pct !== null && <Progress value={pct * 100} label={`Загрузка ${Math.round(pct * 100)}%`} />}
        </div>
      )}
      {p.kind === 'manual' && (
        <div class="row wrap">
          <Field label="Когда берёте в работу">
            <textarea rows={2} value={p.ack ?? ''} onInput={(e) => set('ack', (e.target as HTMLTextAreaElement).value)} />
          </Field>
          <Field label="Когда готово">
            <textarea rows={2} value={p.done ?? ''} onInput={(e) => set('done', (e.target as HTMLTextAreaElement).value)} />
          </Field>
          <Field label="Срок">
            <input value={p.eta ?? ''} placeholder="30 минут" onInput={(e) => set('eta', (e.target as HTMLInputElement).value)} />
          </Field>
        </div>
      )}
      {p.kind === 'code' && (
        <div class="row wrap">
          <Field label="Откуда коды">
            <select value={p.code_kind ?? 'totp'} onChange={(e) => set('code_kind', (e.target as HTMLSelectElement).value)}>
              <option value="totp">TOTP (Google Authenticator)</option>
              <option value="steam">Steam Guard</option>
              <option value="mail">Почта (IMAP)</option>
            </select>
          </Field>
          <Field label="Команда в чате">
            <input value={p.code_command ?? '!код'} onInput={(e) => set('code_command', (e.target as HTMLInputElement).value)} />
          </Field>
          <Field label="Доступ, часов">
            <input type="number" value={p.code_hours ?? 24} onInput={(e) => set('code_hours', Number((e.target as HTMLInputElement).value) || 24)} />
          </Field>
          {(p.code_kind ?? 'totp') !== 'mail' ? (
            <Field label="Секрет" hint={p.totp_secret === true ? 'секрет задан; пусто — оставить' : ''}>
              <input type="password" value={typeof p.totp_secret === 'string' ? p.totp_secret : ''} onInput={(e) => set('totp_secret', (e.target as HTMLInputElement).value)} />
            </Field>
          ) : (
            ['host', 'port', 'user', 'password', 'folder', 'from_filter', 'subject_filter'].map((k) => (
              <Field key={k} label={{ host: 'Сервер', port: 'Порт', user: 'Логин', password: 'Пароль', folder: 'Папка', from_filter: 'От кого', subject_filter: 'Тема' }[k]!}>
                <input
                  type={(k === 'password' ? 'password' : 'text') as any}
                  value={typeof imap[k] === 'string' || typeof imap[k] === 'number' ? imap[k] : ''}
                  onInput={(e) => set('imap', { ...imap, ssl: imap.ssl ?? true, [k]: (e.target as HTMLInputElement).value })}
                />
              </Field>
            ))
          )}
          {p.id && (
            <Act
              run={async () => {
                const r = await post(`/api/products/local/${p.id}/code/check`);
                toast(r.message, !r.ok);
              }}
            >
              Проверить
            </Act>
          )}
        </div>
      )}
      <FormFields fields={p.form ?? []} onChange={(f) => set('form', f)} />
      <ErrorBox text={err} />
      <div class="row end">
        <button class="btn" onClick={props.onClose}>
          Отмена
        </button>
        <Act run={async () => (await save(), props.onSaved())} kind="primary" done="Товар сохранён" testid="product-save">
          Сохранить
        </Act>
      </div>
    </div>
  );
}

/** The buyer questionnaire: up to 12 questions asked before the delivery. */
function FormFields(props: { fields: Json[]; onChange: (f: Json[]) => void }) {
  const f = props.fields;
  const upd = (i: number, k: string, v: Json) => props.onChange(f.map((x, j) => (j === i ? { ...x, [k]: v } : x)));
  return (
    <details class="card" open={f.length > 0}>
      <summary>Анкета покупателя ({f.length})</summary>
      {f.map((x, i) => (
        <div key={i} class="row wrap qfield">
          <input placeholder="ключ (email)" value={x.key} onInput={(e) => upd(i, 'key', (e.target as HTMLInputElement).value)} />
          <input placeholder="вопрос" value={x.label ?? ''} onInput={(e) => upd(i, 'label', (e.target as HTMLInputElement).value)} />
          <select value={x.type ?? 'text'} onChange={(e) => upd(i, 'type', (e.target as HTMLSelectElement).value)}>
            {Object.entries(FIELD_TYPES).map(([k, v]) => (
              <option key={k} value={k}>
                {v}
              </option>
            ))}
          </select>
          {x.type === 'select' && (
            <input
              placeholder="варианты через запятую"
              value={(x.options ?? []).join(', ')}
              onInput={(e) => upd(i, 'options', (e.target as HTMLInputElement).value.split(',').map((s) => s.trim()).filter(Boolean))}
            />
          )}
          {x.type === 'number' && (
            <>
              <input type="number" placeholder="мин" value={x.min ?? ''} onInput={(e) => upd(i, 'min', (e.target as HTMLInputElement).value === '' ? undefined : Number((e.target as HTMLInputElement).value))} />
              <input type="number" placeholder="макс" value={x.max ?? ''} onInput={(e) => upd(i, 'max', (e.target as HTMLInputElement).value === '' ? undefined : Number((e.target as HTMLInputElement).value))} />
            </>
          )}
          <Toggle checked={!!x.required} onChange={(v) => upd(i, 'required', v)} label="обязательно" />
          <button class="btn ghost" onClick={() => props.onChange(f.filter((_, j) => j !== i))}>
            ✕
          </button>
        </div>
      ))}
      {f.length < 12 && (
        <button class="btn ghost" onClick={() => props.onChange([...f, { key: '', label: '', type: 'text', required: true }])}>
          + вопрос
        </button>
      )}
    </details>
  );
}
