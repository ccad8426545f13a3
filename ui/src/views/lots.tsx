// Lots per account: the catalogue with its sweep, the edit form, copies, bulk jobs with a preview, AI texts.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, errorText, get, post } from '../api';
import { bulkItems, bulkPreview, filterLots, flattenLots, formValues, Json, LotRow, money, titleByOffer, visibleFields } from '../logic';
import { useModel } from '../store';
import { Act, Empty, ErrorBox, Field, Loading, Modal, Progress, Toggle, toast, useLoad, VirtualList } from '../ui';

const BULK_NAMES: Record<string, string> = { on: 'Включить', off: 'Выключить', delete: 'Удалить', replace: 'Заменить текст' };

export function AccountPicker(props: { value: string; onChange: (v: string) => void; running?: boolean; all?: boolean }) {
  const { state } = useModel();
  const list: Json[] = props.running ? state?.combine?.accounts ?? [] : state?.settings?.accounts ?? [];
  useEffect(() => {
    if (!props.all && !props.value && list.length) props.onChange(list[0].id);
  }, [list.length]);
  return (
    <select value={props.value} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)} data-testid="account-picker">
      {props.all && <option value="">Все аккаунты</option>}
      {list.map((a) => (
        <option key={a.id} value={a.id}>
          {a.name}
        </option>
      ))}
    </select>
  );
}

// The lots of one account, read again from FunPay on `force`, or one category only; no account chosen reads nothing.
function lotsOf(aid: string, force = 0, node = ''): Promise<Json> {
  if (!aid) return Promise.resolve(null);
  return get(`/api/accounts/${aid}/lots?force=${force}${node ? `&node=${node}` : ''}`).catch((e) => {
    throw e instanceof ApiError && e.code === 'account_down' ? new Error('Аккаунт не запущен — запустите его, чтобы работать с лотами.') : e;
  });
}

export function Lots() {
  const { state } = useModel();
  const [aid, setAid] = useState('');
  const [query, setQuery] = useState('');
  const [lotState, setLotState] = useState<'all' | 'on' | 'off'>('all');
  const [node, setNode] = useState('');
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [edit, setEdit] = useState<{ node: string; offer: string; title: string } | null>(null);
  const [bulk, setBulk] = useState<string>('');
  const [creating, setCreating] = useState(false);
  const timer = useRef<number | undefined>(undefined);

  // Each read goes through useLoad, so an answer for an earlier account or an overtaken refresh never shows.
  const lots = useLoad(() => lotsOf(aid), [aid]);
  const load = (force = 0, nodeArg = '') => lots.loadWith(() => lotsOf(aid, force, nodeArg));
  // A failed read shows its reason alone, not the lots read before it.
  const snap: Json = lots.error ? null : lots.data;
  const { error: err, loading } = lots;
  // A failed job read keeps the job shown: the lots themselves say what is wrong.
  const jobs = useLoad<Json>(() => (aid ? get(`/api/accounts/${aid}/lots/bulk`) : Promise.resolve(null)), [aid]);
  const { data: job, setData: setJob, reload: loadJob } = jobs;
  useEffect(() => setSelected(new Set()), [aid]);
  // While the sweep or a bulk job runs, poll the routes that report their progress; another account stops the poll.
  useEffect(() => {
    clearTimeout(timer.current);
    if (snap?.sweep?.running || job?.running)
      timer.current = window.setTimeout(() => {
        if (snap?.sweep?.running) void load();
        if (job?.running) void loadJob().then(() => load());
      }, 1500);
    return () => clearTimeout(timer.current);
  }, [snap, job, aid]);

  const rows = useMemo(() => flattenLots(snap), [snap]);
  const titles = useMemo(() => titleByOffer(rows), [rows]);
  const shown = useMemo(() => filterLots(rows, { query, state: lotState, node }), [rows, query, lotState, node]);
  const nodes = useMemo(() => (snap?.groups ?? []).map((g: Json) => g as Json), [snap]);
  const toggleSel = (k: string) => {
    const s = new Set(selected);
    s.has(k) ? s.delete(k) : s.add(k);
    setSelected(s);
  };
  const accounts: Json[] = state?.settings?.accounts ?? [];

  if (!accounts.length) return <div class="view"><h2>Лоты</h2><Empty>Сначала добавьте аккаунт — лоты читаются с FunPay от его имени.</Empty></div>;
  return (
    <div class="view lots">
      <div class="row between">
        <h2>Лоты</h2>
        <div class="row">
          <AccountPicker value={aid} onChange={setAid} />
          <Act run={() => load(1)}>Обновить с FunPay</Act>
          <Act run={async () => setCreating(true)} kind="primary" disabled={!snap}>
            Новый лот
          </Act>
        </div>
      </div>
      <ErrorBox text={err} />
      {snap?.sweep?.running && (
        <Progress value={snap.sweep.done} total={snap.sweep.total || 1} label={`Читаю категории: ${snap.sweep.done} из ${snap.sweep.total || '…'}`} />
      )}
      {job && (job.running || job.total > 0) && <JobStatus job={job} aid={aid} onChange={loadJob} titles={titles} />}
      {job?.mass_off?.length > 0 && !job.running && (
        <div class="card row between">
          <span>Выключено массово и не включено обратно: {job.mass_off.length}</span>
          <Act
            run={async () => setJob(await post(`/api/accounts/${aid}/lots/bulk`, { kind: 'on', items: bulkItems(job.mass_off) }))}
            done="Включаю обратно"
          >
            Включить обратно
          </Act>
        </div>
      )}
      {loading && !snap && <Loading what="Читаю лоты с FunPay…" />}
      {snap && (
        <>
          <div class="row wrap toolbar">
            <input
              class="grow"
              placeholder="Поиск по названию, номеру, игре"
              value={query}
              onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
              data-testid="lot-search"
            />
            <select value={lotState} onChange={(e) => setLotState((e.target as HTMLSelectElement).value as any)}>
              <option value="all">Все</option>
              <option value="on">Включённые</option>
              <option value="off">Выключенные</option>
            </select>
            <select value={node} onChange={(e) => setNode((e.target as HTMLSelectElement).value)}>
              <option value="">Все категории</option>
              {nodes.map((g: Json) => (
                <option key={g.node_id} value={g.node_id}>
                  {g.game ? `${g.game} · ` : ''}
                  {g.title}
                </option>
              ))}
            </select>
            {node && <Act run={() => load(0, node)}>Перечитать категорию</Act>}
          </div>
          <div class="row wrap toolbar">
            <span class="muted">
              Всего {snap.total}, включено {snap.active}, выключено {snap.inactive}. Выбрано: <b data-testid="selected-count">{selected.size}</b>
            </span>
            <button class="btn ghost" onClick={() => setSelected(new Set(shown.map((r) => r.key)))}>
              Выбрать показанные
            </button>
            <button class="btn ghost" onClick={() => setSelected(new Set())}>
              Снять выбор
            </button>
            {Object.entries(BULK_NAMES).map(([k, v]) => (
              <button key={k} class={'btn' + (k === 'delete' ? ' danger' : '')} disabled={!selected.size || job?.running} onClick={() => setBulk(k)} data-testid={`bulk-${k}`}>
                {v}
              </button>
            ))}
          </div>
          {!rows.length ? (
            <Empty>На этом аккаунте лотов нет. Нажмите «Новый лот», чтобы выставить первый.</Empty>
          ) : (
            <VirtualList
              items={shown}
              rowHeight={40}
              testid="lots-list"
              class="table"
              render={(r: LotRow) => (
                <div key={r.key} class={'trow' + (r.active ? '' : ' off')} data-testid="lot-row">
                  <input type="checkbox" checked={selected.has(r.key)} onChange={() => toggleSel(r.key)} aria-label="выбрать" />
                  <span class="grow ellipsis" title={r.title}>
                    {r.title}
                  </span>
                  <span class="muted small ellipsis w160">
                    {r.game} · {r.category}
                  </span>
                  <span class="w90 right">{money(r.price, r.currency || '₽')}</span>
                  <LotActive aid={aid} r={r} onDone={() => load(0, r.node)} />
                  <button class="btn ghost" onClick={() => setEdit({ node: r.node, offer: r.offer, title: r.title })}>
                    Изменить
                  </button>
                </div>
              )}
            />
          )}
        </>
      )}
      {edit && <LotEditor aid={aid} node={edit.node} offer={edit.offer} onClose={() => setEdit(null)} onSaved={() => load(0, edit.node)} />}
      {creating && <NewLot aid={aid} onClose={() => setCreating(false)} onSaved={(n) => load(0, n)} />}
      {bulk && (
        <BulkDialog
          aid={aid}
          kind={bulk}
          rows={bulkPreview(rows, selected, bulk)}
          onClose={() => setBulk('')}
          onStarted={(j) => {
            setJob(j);
            setBulk('');
            setSelected(new Set());
          }}
        />
      )}
    </div>
  );
}

function LotActive(props: { aid: string; r: LotRow; onDone: () => void }) {
  return (
    <Act
      run={async () => {
        const res = await post(`/api/accounts/${props.aid}/lots/active`, { node: props.r.node, offer: props.r.offer, active: !props.r.active });
        if (res && res.ok === false) throw new Error(saveError(res));
        props.onDone();
      }}
      kind="ghost"
      title={props.r.active ? 'Выключить' : 'Включить'}
    >
      {props.r.active ? 'вкл' : 'выкл'}
    </Act>
  );
}

function saveError(res: Json): string {
  const errs = Object.values(res?.errors ?? {}).join('; ');
  return 'FunPay не сохранил лот: ' + (errs || res?.msg || 'причина не названа');
}

function JobStatus(props: { job: Json; aid: string; onChange: () => void; titles: Map<string, string> }) {
  const j = props.job;
  const failed = (j.results ?? []).filter((r: Json) => !r.ok);
  return (
    <div class="card" data-testid="bulk-job">
      <div class="row between">
        <b>
          {BULK_NAMES[j.kind] ?? j.kind}: {j.done} из {j.total} {j.running ? '' : '— готово'}
        </b>
        {j.running && (
          <Act run={() => post(`/api/accounts/${props.aid}/lots/bulk/cancel`).then(props.onChange)} kind="danger">
            Остановить
          </Act>
        )}
      </div>
      <Progress value={j.done} total={j.total} />
      {failed.length > 0 && (
        <details>
          <summary>Не вышло: {failed.length}</summary>
          {failed.slice(0, 50).map((r: Json, i: number) => (
            <div key={i} class="small">
              {r.title || props.titles.get(String(r.offer)) || r.offer}: {r.error}
            </div>
          ))}
        </details>
      )}
    </div>
  );
}

function BulkDialog(props: { aid: string; kind: string; rows: LotRow[]; onClose: () => void; onStarted: (j: Json) => void }) {
  const [find, setFind] = useState('');
  const [replace, setReplace] = useState('');
  const [ignoreCase, setIgnoreCase] = useState(true);
  const [preview, setPreview] = useState<Json[] | null>(null);
  const items = bulkItems(props.rows);
  const replacement = { find, replace, ignore_case: ignoreCase };
  return (
    <Modal title={`${BULK_NAMES[props.kind]}: предпросмотр`} onClose={props.onClose} wide>
      {props.kind === 'replace' ? (
        <>
          <div class="row wrap">
            <Field label="Найти">
              <input value={find} onInput={(e) => setFind((e.target as HTMLInputElement).value)} />
            </Field>
            <Field label="Заменить на">
              <input value={replace} onInput={(e) => setReplace((e.target as HTMLInputElement).value)} />
            </Field>
            <Toggle checked={ignoreCase} onChange={setIgnoreCase} label="Без учёта регистра" />
            <Act run={async () => setPreview((await post(`/api/accounts/${props.aid}/lots/replace/preview`, { items, ...replacement })).items ?? [])}>
              Показать изменения
            </Act>
          </div>
          {preview && (
            <div class="preview">
              {!preview.length && <Empty>Ни один лот не изменится.</Empty>}
              {preview.map((p, i) => (
                <div key={i} class="card small">
                  <b>{p.title || p.offer}</b>
                  {p.ok === false ? (
                    <div class="warn-text">{p.error}</div>
                  ) : (
                    (p.changes ?? []).map((c: Json, k: number) => (
                      <div key={k}>
                        <span class="muted">{c.field}:</span> <s>{c.before}</s> → {c.after}
                      </div>
                    ))
                  )}
                </div>
              ))}
            </div>
          )}
        </>
      ) : (
        <>
          <p data-testid="bulk-preview-count">
            Лотов затронет: <b>{props.rows.length}</b>
            {props.kind === 'off' && ' (уже выключенные пропущены)'}
            {props.kind === 'on' && ' (уже включённые пропущены)'}
          </p>
          <div class="preview">
            {props.rows.slice(0, 200).map((r) => (
              <div key={r.key} class="small">
                {r.title} <span class="muted">· {money(r.price, r.currency || '₽')}</span>
              </div>
            ))}
            {props.rows.length > 200 && <div class="muted">…и ещё {props.rows.length - 200}</div>}
          </div>
        </>
      )}
      <div class="row end">
        <button class="btn" onClick={props.onClose}>
          Отмена
        </button>
        <Act
          kind={props.kind === 'delete' ? 'danger' : 'primary'}
          disabled={!items.length || (props.kind === 'replace' && !find)}
          run={async () => props.onStarted(await post(`/api/accounts/${props.aid}/lots/bulk`, { kind: props.kind, items, ...(props.kind === 'replace' ? replacement : {}) }))}
          done="Задание запущено"
          testid="bulk-start"
        >
          {BULK_NAMES[props.kind]} ({items.length})
        </Act>
      </div>
    </Modal>
  );
}

function NewLot(props: { aid: string; onClose: () => void; onSaved: (node: string) => void }) {
  const [games, setGames] = useState<Json[] | null>(null);
  const [q, setQ] = useState('');
  const [node, setNode] = useState('');
  useEffect(() => {
    get('/api/games').then((g) => setGames(g.items ?? []), (e) => toast(errorText(e), true));
  }, []);
  if (node) return <LotEditor aid={props.aid} node={node} offer="" onClose={props.onClose} onSaved={() => props.onSaved(node)} />;
  const shown = (games ?? []).filter((g) => !q || `${g.game} ${g.title}`.toLowerCase().includes(q.toLowerCase())).slice(0, 100);
  return (
    <Modal title="Новый лот: выберите категорию" onClose={props.onClose}>
      {!games ? (
        <Loading />
      ) : (
        <>
          <input placeholder="Игра или категория" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
          <div class="preview">
            {shown.map((g) => (
              <button key={g.node_id} class="btn ghost block" onClick={() => setNode(g.node_id)}>
                {g.game} · {g.title}
              </button>
            ))}
          </div>
        </>
      )}
    </Modal>
  );
}

export function LotEditor(props: { aid: string; node: string; offer: string; onClose: () => void; onSaved: () => void }) {
  const { state } = useModel();
  const [form, setForm] = useState<Json>(null);
  const [values, setValues] = useState<Record<string, Json>>({});
  const [err, setErr] = useState('');
  const [all, setAll] = useState(false);
  const [copyTo, setCopyTo] = useState('');
  const [brief, setBrief] = useState('');
  useEffect(() => {
    get(`/api/accounts/${props.aid}/lots/form?node=${encodeURIComponent(props.node)}&offer=${encodeURIComponent(props.offer)}`).then(
      (f) => {
        setForm(f);
        setValues(formValues(f));
        if (!f.ok) setErr('FunPay не показал форму лота');
      },
      (e) => setErr(errorText(e)),
    );
  }, []);
  const set = (k: string, v: Json) => setValues({ ...values, [k]: v });
  const save = async () => {
    const res = await post(`/api/accounts/${props.aid}/lots/save`, { node: props.node, offer: props.offer, values });
    if (res && res.ok === false) throw new Error(saveError(res));
    props.onSaved();
    props.onClose();
  };
  const others: Json[] = (state?.settings?.accounts ?? []).filter((a: Json) => a.id !== props.aid);
  const fields = form ? visibleFields(form, values, all) : [];
  return (
    <Modal title={props.offer ? `Лот ${props.offer}` : 'Новый лот'} onClose={props.onClose} wide>
      <ErrorBox text={err} />
      {!form && !err && <Loading what="Читаю форму лота…" />}
      {form?.ok && (
        <>
          <div class="form-grid">
            {fields.map((f: Json) => (
              <Field key={f.name} label={f.label || f.name} hint={f.hint}>
                {f.type === 'checkbox' ? (
                  <input type="checkbox" checked={!!values[f.name]} onChange={(e) => set(f.name, (e.target as HTMLInputElement).checked)} />
                ) : f.type === 'select' ? (
                  <select value={values[f.name]} onChange={(e) => set(f.name, (e.target as HTMLSelectElement).value)}>
                    {(f.options ?? []).map((o: Json) => (
                      <option key={o.value} value={o.value}>
                        {o.label}
                      </option>
                    ))}
                  </select>
                ) : f.type === 'textarea' ? (
                  <textarea rows={4} value={values[f.name]} placeholder={f.placeholder} onInput={(e) => set(f.name, (e.target as HTMLTextAreaElement).value)} />
                ) : (
                  <input value={values[f.name]} placeholder={f.placeholder} onInput={(e) => set(f.name, (e.target as HTMLInputElement).value)} data-field={f.name} />
                )}
              </Field>
            ))}
          </div>
          <Toggle checked={all} onChange={setAll} label="Показать все поля (включая скрытые условиями)" />
          <details class="card">
            <summary>Тексты от ИИ</summary>
            <Field label="Коротко о лоте">
              <textarea rows={2} value={brief} onInput={(e) => setBrief((e.target as HTMLTextAreaElement).value)} />
            </Field>
            <Act
              run={async () => {
                const g = (state?.combine?.accounts ?? []).flatMap((a: Json) => a.categories ?? []).find((c: Json) => c.node_id === props.node);
                const r = await post('/api/lots/assist', {
                  brief,
                  game: g?.game ?? '',
                  category: g?.title ?? '',
                  fields: (form.fields ?? []).map((f: Json) => f.label).slice(0, 12),
                });
                const patch: Record<string, Json> = {};
                for (const [k, name] of [
                  ['title_ru', 'fields[summary][ru]'],
                  ['title_en', 'fields[summary][en]'],
                  ['desc_ru', 'fields[desc][ru]'],
                  ['desc_en', 'fields[desc][en]'],
                ])
                  if (typeof r?.[k] === 'string' && name in values) patch[name] = r[k];
                if (!Object.keys(patch).length) throw new Error('ИИ не предложил текстов');
                setValues({ ...values, ...patch });
              }}
              done="Тексты подставлены — проверьте и сохраните"
            >
              Предложить тексты
            </Act>
          </details>
          <div class="row between">
            <div class="row">
              {props.offer && others.length > 0 && (
                <>
                  <select value={copyTo} onChange={(e) => setCopyTo((e.target as HTMLSelectElement).value)}>
                    <option value="">Копировать на аккаунт…</option>
                    {others.map((a) => (
                      <option key={a.id} value={a.id}>
                        {a.name}
                      </option>
                    ))}
                  </select>
                  <Act
                    disabled={!copyTo}
                    run={async () => {
                      const r = await post(`/api/accounts/${props.aid}/lots/copy`, { to: copyTo, node: props.node, offer: props.offer });
                      if (r && r.ok === false) throw new Error(saveError(r));
                    }}
                    done="Лот скопирован"
                  >
                    Копировать
                  </Act>
                </>
              )}
              {props.offer && (
                <Act
                  kind="danger"
                  confirm="Удалить лот с FunPay?"
                  run={async () => {
                    const r = await post(`/api/accounts/${props.aid}/lots/delete`, { node: props.node, offer: props.offer });
                    if (r && r.ok === false) throw new Error(saveError(r));
                    props.onSaved();
                    props.onClose();
                  }}
                  done="Лот удалён"
                >
                  Удалить
                </Act>
              )}
            </div>
            <Act run={save} kind="primary" done="Лот сохранён" testid="lot-save">
              Сохранить
            </Act>
          </div>
        </>
      )}
    </Modal>
  );
}
