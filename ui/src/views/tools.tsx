// Tools: price dumping, packs, the Telegram remote, backups and the FunPay Cardinal import, updates.
import { useState } from 'preact/hooks';
import { del, get, post, upload } from '../api';
import { CARDINAL_PARTS, cardinalOptions, clock, Json, money, newPackChoice, numberValue, PackChoice, packInstallBody, PackLotChoice } from '../logic';
import { refreshState, useModel } from '../store';
import { Act, Empty, ErrorBox, Field, Loading, Modal, Progress, Toggle, toast, Unavailable, useLoad } from '../ui';
import { AccountPicker } from './lots';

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

export const PULT_SETTINGS = ['pult_on', 'pult_summary', 'pult_kinds', 'pult_quiet_from', 'pult_quiet_to'];

const PULT_KINDS: Record<string, string> = {
  order: 'новый заказ',
  message: 'сообщение покупателя',
  question: 'вопрос',
  pending: 'ждут вас',
  delivered: 'выдано',
  review: 'отзыв',
  confirmed: 'подтверждение',
  wake: 'вызов продавца',
  trouble: 'проблема с аккаунтом',
  sras: 'ограничения рейтинга',
  stock_empty: 'склад пуст',
};

export function Remote() {
  const { state } = useModel();
  const { data, error, missing, loading, reload } = useLoad(() => get('/api/pult'), []);
  const s = state?.settings ?? {};
  const save = (body: Json) => post('/api/settings', body).then(refreshState);
  const kinds = s.pult_kinds ?? {};
  return (
    <div class="view">
      <h2>Telegram-пульт</h2>
      {missing ? (
        <Unavailable />
      ) : (
        <>
          <ErrorBox text={error} />
          {loading && !data && <Loading />}
          {data && (
            <div class="card">
              <div>Связь с ботом: {data.linked ? 'чат привязан' : data.linked === false ? 'чат не привязан — откройте бота Zelvar в Telegram' : 'ещё не проверена'}</div>
              <div class="small muted">
                {data.last_ok ? `последний обмен ${clock(data.last_ok)}` : 'обменов ещё не было'} · в очереди {data.queued ?? 0} · {data.running ? 'работает' : 'остановлен'}
              </div>
              {data.last_error && <div class="warn-text small">{data.last_error}</div>}
              <Act run={async () => (await post('/api/pult/test'), reload())} done="Проверочное сообщение поставлено в очередь">
                Отправить проверку
              </Act>
            </div>
          )}
          <div class="card">
            <Toggle checked={!!s.pult_on} onChange={(v) => save({ pult_on: v })} label="Пульт включён" />
            <Toggle checked={s.pult_summary !== false} onChange={(v) => save({ pult_summary: v })} label="Сводка за день" />
            <h4>О чём сообщать</h4>
            <div class="row wrap">
              {Object.entries(PULT_KINDS).map(([k, v]) => (
                <Toggle key={k} checked={kinds[k] ?? ['order', 'question', 'pending', 'review', 'wake', 'trouble', 'sras', 'stock_empty'].includes(k)} onChange={(x) => save({ pult_kinds: { ...kinds, [k]: x } })} label={v} />
              ))}
            </div>
            <div class="row">
              <Field label="Тихие часы с">
                <input type="number" min={0} max={23} value={s.pult_quiet_from ?? 0} onChange={(e) => save({ pult_quiet_from: Number((e.target as HTMLInputElement).value) })} />
              </Field>
              <Field label="до">
                <input type="number" min={0} max={23} value={s.pult_quiet_to ?? 0} onChange={(e) => save({ pult_quiet_to: Number((e.target as HTMLInputElement).value) })} />
              </Field>
            </div>
          </div>
        </>
      )}
    </div>
  );
}

export function Backup() {
  const [missing, setMissing] = useState(false);
  const [report, setReport] = useState<Json>(null);
  const [merge, setMerge] = useState(true);
  const [path, setPath] = useState('');
  const [preview, setPreview] = useState<Json>(null);
  const [options, setOptions] = useState<Record<string, boolean>>({});
  const [pct, setPct] = useState<number | null>(null);
  const [takeKey, setTakeKey] = useState(false);
  const [accountName, setAccountName] = useState('');
  const [imported, setImported] = useState<Json>(null);
  const guard = async <T,>(p: Promise<T>) => {
    try {
      return await p;
    } catch (e: any) {
      if (e?.status === 404 && e?.message === 'нет такого адреса') setMissing(true);
      throw e;
    }
  };
  if (missing) return <div class="view"><h2>Копии и импорт</h2><Unavailable /></div>;
  return (
    <div class="view">
      <h2>Копии и импорт</h2>
      <div class="card">
        <h3>Копия настроек</h3>
        <p class="muted">Правила, товары со складом, сопоставления, чёрный список и шаблоны — в один файл. Ключи аккаунтов в копию не попадают.</p>
        <div class="row wrap">
          <Act
            run={async () => {
              const r = await guard(post('/api/backup'));
              toast(`Копия сохранена: ${r.path}`);
              await post('/api/reveal', { path: r.path }).catch(() => {});
            }}
            kind="primary"
          >
            Сохранить копию
          </Act>
          <Toggle checked={merge} onChange={setMerge} label="Объединить с текущими (иначе заменить списки)" />
          <input
            type="file"
            accept=".json"
            onChange={async (e) => {
              const f = (e.target as HTMLInputElement).files?.[0];
              if (!f) return;
              try {
                const r = await guard(upload(`/api/backup/restore?merge=${merge ? 1 : 0}`, f));
                setReport(r);
                await refreshState();
              } catch (x: any) {
                toast(x.message, true);
              }
            }}
          />
        </div>
        {report && (
          <div class="quote small">
            Восстановлено: правил {report.autoreplies}, товаров {report.products}, сопоставлений {report.mappings}, ЧС {report.blacklist}, шаблонов {report.templates}, настроек {report.keys}
          </div>
        )}
      </div>
      <div class="card">
        <h3>Перенос из FunPay Cardinal</h3>
        <div class="row wrap">
          <Field label="Папка Cardinal или архив">
            <input value={path} placeholder="C:\FunPayCardinal" onInput={(e) => setPath((e.target as HTMLInputElement).value)} data-testid="cardinal-path" />
          </Field>
          <input
            type="file"
            accept=".zip"
            onChange={async (e) => {
              const f = (e.target as HTMLInputElement).files?.[0];
              if (!f) return;
              try {
                setPct(0);
                const r = await guard(upload('/api/cardinal/upload', f, setPct));
                setPath(r.path);
              } catch (x: any) {
                toast(x.message, true);
              } finally {
                setPct(null);
              }
            }}
          />
          <Act disabled={!path} run={async () => (setImported(null), setPreview(await guard(post('/api/cardinal/preview', { path }))))} testid="cardinal-preview-btn">
            Посмотреть, что перенесётся
          </Act>
        </div>
        {pct !== null && <Progress value={pct * 100} label={`Загрузка ${Math.round(pct * 100)}%`} />}
        {preview && (
          <div class="col-gap" data-testid="cardinal-preview">
            {CARDINAL_PARTS.map(([k, label]) => (
              <Toggle
                key={k}
                checked={options[k] !== false}
                onChange={(v) => setOptions({ ...options, [k]: v })}
                label={`${label}: ${found(preview[k])}`}
              />
            ))}
            {preview.golden_key && (
              <div class="row wrap">
                <Toggle checked={takeKey} onChange={setTakeKey} label="Добавить найденный golden_key как новый аккаунт" testid="cardinal-account" />
                {takeKey && (
                  <Field label="Название аккаунта">
                    <input value={accountName} placeholder="Перенесённый" onInput={(e) => setAccountName((e.target as HTMLInputElement).value)} data-testid="cardinal-account-name" />
                  </Field>
                )}
              </div>
            )}
            {(preview.notes ?? []).map((n: string, i: number) => (
              <div key={i} class="warn-text small">
                {n}
              </div>
            ))}
            <Act
              kind="primary"
              testid="cardinal-import"
              run={async () => {
                const r = await guard(post('/api/cardinal/import', { path, options: cardinalOptions(preview, options, takeKey, accountName) }));
                setImported(r);
                await refreshState();
              }}
              done="Перенос закончен"
            >
              Перенести
            </Act>
            {imported && (
              <div class="quote small" data-testid="cardinal-report">
                Перенесено: настроек {imported.settings ?? 0}, автоответов {imported.autoreplies ?? 0}, товаров {imported.products ?? 0}, правил выдачи{' '}
                {imported.mappings ?? 0}, в чёрный список {imported.blacklist ?? 0}
                {imported.account ? `, добавлен аккаунт «${imported.account.name}»` : ''}.
                {(imported.skipped ?? []).length > 0 && <div class="muted">Пропущено как уже существующее: {imported.skipped.length}</div>}
              </div>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

// How much of a part the preview found: a list's length, the keys of a record.
const found = (v: Json) => (Array.isArray(v) ? v.length : v && typeof v === 'object' ? Object.keys(v).length : 0);

export function Update() {
  const { state } = useModel();
  const u = state?.update ?? {};
  const work = u.phase === 'work';
  return (
    <div class="view">
      <h2>Обновление</h2>
      <div class="card">
        <div>
          Установлена версия <b>{state?.app?.version}</b>
          {u.latest ? `, последняя — ${u.latest}` : ''}
        </div>
        {u.update_available && <div class="ok-text">Доступна новая версия.</div>}
        {u.force_update && <div class="warn-text">Эта версия больше не поддерживается — обновитесь, чтобы аккаунты заработали.</div>}
        {u.notes && <div class="quote small">{u.notes}</div>}
        {work && <Progress value={u.pct ?? 0} label={u.text || `${u.pct}%`} />}
        {!work && u.text && <div class="small">{u.text}</div>}
        {u.error && <div class="warn-text">{u.error}</div>}
        <div class="row">
          <Act
            kind="primary"
            disabled={work || !u.update_available}
            run={async () => {
              const r = await post('/api/update/start', {});
              if (!r.ok)
                throw new Error(
                  { not_frozen: 'Обновление работает только в установленной программе', already: 'Обновление уже идёт', no_url: 'Сервер не дал адрес обновления', unavailable: 'Обновление недоступно в этой сборке' }[
                    r.error as string
                  ] ?? r.error,
                );
            }}
          >
            Обновить
          </Act>
          {work && !u.final && (
            <Act run={() => post('/api/update/cancel')} kind="danger" done="Обновление отменено">
              Отменить
            </Act>
          )}
        </div>
      </div>
    </div>
  );
}
