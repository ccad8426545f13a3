// Data logic of the interface, free of the DOM so that it is tested on its own.

export type Json = any;

// ---------- the event stream ----------

export interface Revs {
  settings_rev: number;
  manifest_rev: number;
  pending_rev: number;
}

export function revsOf(state: Json): Revs {
  return {
    settings_rev: Number(state?.settings_rev ?? 0),
    manifest_rev: Number(state?.manifest_rev ?? 0),
    pending_rev: Number(state?.combine?.pending_rev ?? 0),
  };
}

/** The full state is read again only when a revision that the light form leaves out has moved. */
export function needsFullState(have: Revs | null, light: Json): boolean {
  if (!have) return true;
  const now = revsOf(light);
  return (
    now.settings_rev !== have.settings_rev || now.manifest_rev !== have.manifest_rev || now.pending_rev !== have.pending_rev
  );
}

/** Lays a light state over the full one: the members the light form leaves out (null) keep their full values. */
export function mergeLight(full: Json, light: Json): Json {
  if (!full) return light;
  const out = { ...full, ...light };
  out.settings = full.settings;
  out.manifest = full.manifest;
  out.combine = { ...(light.combine ?? {}), pending: full.combine?.pending ?? [] };
  return out;
}

export interface Entry {
  seq: number;
  at: number;
  kind: string;
  text: string;
  account: string;
  [k: string]: Json;
}

/** Appends new journal entries in `seq` order without duplicates, keeping the newest `max`. */
export function mergeJournal(have: Entry[], items: Entry[], max = 2000): Entry[] {
  const last = have.length ? have[have.length - 1].seq : 0;
  const fresh = items.filter((e) => e.seq > last).sort((a, b) => a.seq - b.seq);
  if (!fresh.length) return have;
  const all = have.concat(fresh);
  return all.length > max ? all.slice(all.length - max) : all;
}

export const KIND_NAMES: Record<string, string> = {
  info: 'инфо',
  warn: 'внимание',
  error: 'ошибка',
  raise: 'поднятие',
  raise_wait: 'ожидание поднятия',
  msg: 'сообщение',
  reply: 'ответ',
  ask: 'зовут вас',
  order: 'заказ',
  deliver: 'выдача',
  review: 'отзыв',
  pending: 'ждут вас',
  lot: 'лоты',
  stock: 'склад',
};

export function filterJournal(items: Entry[], kinds: Set<string>, query: string): Entry[] {
  const q = query.trim().toLowerCase();
  return items.filter(
    (e) =>
      (kinds.size === 0 || kinds.has(e.kind)) &&
      (!q || e.text.toLowerCase().includes(q) || (e.account ?? '').toLowerCase().includes(q)),
  );
}

// ---------- formatting ----------

export function money(v: unknown, cur = '₽'): string {
  const n = Number(v);
  if (v === null || v === undefined || !Number.isFinite(n)) return '—';
  return n.toLocaleString('ru-RU', { minimumFractionDigits: 0, maximumFractionDigits: 2 }) + ' ' + cur;
}

/** "5 мин назад" style: the age of an epoch time against now (both in seconds). */
export function ago(t: number | null | undefined, now: number): string {
  if (!t) return 'никогда';
  const d = Math.max(0, Math.round(now - t));
  if (d < 60) return 'только что';
  if (d < 3600) return `${Math.floor(d / 60)} мин назад`;
  if (d < 86400) return `${Math.floor(d / 3600)} ч назад`;
  return `${Math.floor(d / 86400)} дн назад`;
}

export function until(t: number, now: number): string {
  if (!t || t <= now) return 'сейчас';
  const d = Math.round(t - now);
  if (d < 3600) return `через ${Math.max(1, Math.floor(d / 60))} мин`;
  return `через ${Math.floor(d / 3600)} ч ${Math.floor((d % 3600) / 60)} мин`;
}

export function clock(t: number): string {
  const d = new Date(t * 1000);
  return d.toLocaleString('ru-RU', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

// ---------- accounts ----------

export const STATUS_NAMES: Record<string, string> = {
  starting: 'запускается',
  running: 'работает',
  challenge: 'нужна проверка',
  network: 'нет связи',
  error: 'ошибка',
  expired: 'ключ устарел',
  stopped: 'остановлен',
};

/** Accounts of the settings joined with the snapshots of their started workers. */
export function joinAccounts(settingsAccounts: Json[] | undefined, workers: Json[] | undefined): Json[] {
  const byId = new Map<string, Json>((workers ?? []).map((w) => [w.id, w]));
  const out = (settingsAccounts ?? []).map((a) => ({ ...a, worker: byId.get(a.id) ?? null }));
  for (const w of workers ?? []) if (!out.some((a) => a.id === w.id)) out.push({ id: w.id, name: w.name, worker: w });
  return out;
}

export type Health = { level: 'ok' | 'warn' | 'bad' | 'none'; text: string[] };

/** Session health from the optional snapshot fields; absent fields say nothing. */
export function health(w: Json, now: number): Health {
  if (!w) return { level: 'none', text: [] };
  const text: string[] = [];
  let level: Health['level'] = 'ok';
  if ('last_poll_ok' in w) {
    text.push(`опрос: ${ago(w.last_poll_ok, now)}`);
    if (!w.last_poll_ok || now - w.last_poll_ok > 300) level = 'warn';
  }
  if ('last_raise_ok' in w) text.push(`поднятие: ${ago(w.last_raise_ok, now)}`);
  if ('errors_hour' in w) {
    const n = Number(w.errors_hour) || 0;
    text.push(`ошибок за час: ${n}`);
    if (n >= 10) level = 'bad';
    else if (n > 0 && level === 'ok') level = 'warn';
  }
  if (!text.length) return { level: 'none', text };
  if (w.status && w.status !== 'running' && w.status !== 'starting') level = 'bad';
  return { level, text };
}

export function proxyValid(p: string): boolean {
  const s = p.trim().toLowerCase();
  return !s || ['http://', 'https://', 'socks5://', 'socks5h://'].some((x) => s.startsWith(x));
}

export type AccountEdit = { name: string; key: string; proxy: string; dropProxy: boolean };

/**
 * What an account form sends: only what the seller changed. A proxy goes only when a new one is typed or the seller
 * asked to remove it, since any `proxy` member restarts the account on that (or no) proxy.
 */
export function accountPatch(a: Json, e: AccountEdit): Json {
  const out: Json = {};
  const name = e.name.trim();
  if (name && name !== (a?.name ?? '')) out.name = name;
  if (e.key.trim()) out.golden_key = e.key.trim();
  if (e.proxy.trim()) out.proxy = e.proxy.trim();
  else if (e.dropProxy && a?.has_proxy) out.proxy = '';
  return out;
}

// ---------- lots ----------

export interface LotRow {
  key: string;
  offer: string;
  node: string;
  title: string;
  price: number;
  currency: string;
  active: boolean;
  game: string;
  category: string;
  amount: string;
}

export function flattenLots(snap: Json): LotRow[] {
  const out: LotRow[] = [];
  for (const g of snap?.groups ?? [])
    for (const it of g.items ?? [])
      out.push({
        key: `${it.node_id || g.node_id}:${it.offer_id}`,
        offer: String(it.offer_id),
        node: String(it.node_id || g.node_id),
        title: it.title ?? '',
        price: Number(it.price) || 0,
        currency: it.currency ?? '',
        active: it.active !== false,
        game: g.game ?? '',
        category: g.title ?? '',
        amount: it.amount ?? '',
      });
  return out;
}

export type LotFilter = { query: string; state: 'all' | 'on' | 'off'; node: string };

export function filterLots(rows: LotRow[], f: LotFilter): LotRow[] {
  const q = f.query.trim().toLowerCase();
  return rows.filter(
    (r) =>
      (f.state === 'all' || (f.state === 'on') === r.active) &&
      (!f.node || r.node === f.node) &&
      (!q || r.title.toLowerCase().includes(q) || r.offer.includes(q) || r.game.toLowerCase().includes(q)),
  );
}

/** What a bulk job would touch: only the selected lots whose state it changes ("on"/"off"), or all of them. */
export function bulkPreview(rows: LotRow[], selected: Set<string>, kind: string): LotRow[] {
  const sel = rows.filter((r) => selected.has(r.key));
  if (kind === 'on') return sel.filter((r) => !r.active);
  if (kind === 'off') return sel.filter((r) => r.active);
  return sel;
}

/** The lots of a bulk job as the route takes them: only the category and offer ids (thousands of titles are weight). */
export function bulkItems(rows: { node: unknown; offer: unknown }[]): { node: string; offer: string }[] {
  return rows.map((r) => ({ node: String(r.node ?? ''), offer: String(r.offer ?? '') }));
}

/** A lot's title by its offer id, for the job's results, which come back without titles. */
export function titleByOffer(rows: LotRow[]): Map<string, string> {
  return new Map(rows.map((r) => [r.offer, r.title]));
}

/** Values to post from a lot form: checkboxes by their flag, every other field by its value. */
export function formValues(form: Json): Record<string, string | boolean> {
  const v: Record<string, string | boolean> = {};
  for (const f of form?.fields ?? []) v[f.name] = f.type === 'checkbox' ? !!f.checked : (f.value ?? '');
  return v;
}

function condHolds(c: Json, values: Record<string, Json>, byId: Map<string, string>): boolean {
  if (!c || typeof c !== 'object') return true;
  const ref = String(c.field ?? c.id ?? c.field_id ?? '');
  const name = byId.get(ref) ?? ref;
  const cur = values[name];
  const want = c.values ?? c.value ?? c.in;
  if (want === undefined) return cur !== undefined && cur !== '' && cur !== false;
  const list = Array.isArray(want) ? want.map(String) : [String(want)];
  return list.includes(String(cur));
}

/**
 * Which fields of a lot form to show. A field the page marks hidden is shown when a condition entry that names it
 * holds for the current values (every condition of the entry), or when the seller asks for all fields.
 */
export function visibleFields(form: Json, values: Record<string, Json>, showAll: boolean): Json[] {
  const fields: Json[] = form?.fields ?? [];
  if (showAll) return fields;
  const byId = new Map<string, string>(fields.map((f) => [String(f.id), String(f.name)]));
  const conds: Json[] = Array.isArray(form?.conditions) ? form.conditions : [];
  return fields.filter((f) => {
    if (!f.hidden) return true;
    const entries = conds.filter((c) => c && String(c.id) === String(f.id) && Array.isArray(c.conditions));
    return entries.some((e) => e.conditions.length > 0 && e.conditions.every((c: Json) => condHolds(c, values, byId)));
  });
}

// ---------- products and the questionnaire ----------

export const KINDS: Record<string, string> = {
  text: 'Текст',
  stock: 'Склад строк',
  file: 'Файл',
  manual: 'Вручную',
  code: 'Коды',
};

export function stockLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
}

export function optionPairs(options: Json[] | undefined): { value: string; label: string }[] {
  return (options ?? []).map((o) => {
    if (Array.isArray(o)) return { value: String(o[0]), label: String(o[1] ?? o[0]) };
    if (o && typeof o === 'object') return { value: String(o.value), label: String(o.label ?? o.value) };
    return { value: String(o), label: String(o) };
  });
}

/** Checks the seller's answers for a product's questionnaire; gives the cleaned answers and errors by key. */
export function checkAnswers(fields: Json[], raw: Record<string, Json>) {
  const answers: Record<string, Json> = {};
  const errors: Record<string, string> = {};
  for (const f of fields ?? []) {
    if (!f?.key) continue;
    const type = f.type ?? 'text';
    const v = raw[f.key];
    if (type === 'checkbox') {
      answers[f.key] = !!v;
      if (f.required && !v) errors[f.key] = 'Отметьте это поле';
      continue;
    }
    const s = v === undefined || v === null ? '' : String(v).trim();
    if (!s) {
      if (f.required) errors[f.key] = 'Обязательное поле';
      answers[f.key] = '';
      continue;
    }
    if (type === 'number') {
      const n = Number(s.replace(',', '.'));
      if (!Number.isFinite(n)) errors[f.key] = 'Нужно число';
      else if (f.min !== undefined && f.min !== null && n < f.min) errors[f.key] = `Не меньше ${f.min}`;
      else if (f.max !== undefined && f.max !== null && n > f.max) errors[f.key] = `Не больше ${f.max}`;
      answers[f.key] = n;
    } else if (type === 'select') {
      if (!optionPairs(f.options).some((o) => o.value === s)) errors[f.key] = 'Выберите из списка';
      answers[f.key] = s;
    } else {
      answers[f.key] = s.slice(0, f.max_len || 300);
    }
  }
  return { answers, errors, ok: Object.keys(errors).length === 0 };
}

// ---------- rules ----------

export function splitKeywords(s: string): string[] {
  return s
    .split(/[,;\n]/)
    .map((k) => k.trim())
    .filter(Boolean);
}

// ---------- settings ----------

export const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/** Only the keys whose values differ from the stored ones go to the settings endpoint. */
export function settingsChanges(stored: Json, edited: Json): Json {
  const out: Json = {};
  for (const k of Object.keys(edited)) if (!sameJson(edited[k], stored?.[k])) out[k] = edited[k];
  return out;
}

/** The settings moved in the program while the seller edits: the new values, with the seller's own changes kept on top. */
export function rebaseEdits(oldStored: Json, edited: Json, newStored: Json): Json {
  return { ...newStored, ...settingsChanges(oldStored, edited) };
}

/**
 * A number field's value to send: an emptied field is null, so that the program applies its own default (0 would be
 * taken as a value and clamped).
 */
export function numberValue(text: string): number | null {
  const t = text.trim().replace(',', '.');
  if (!t) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

/** A list being edited (rules, mappings, blacklist) and the stored list it started from. */
export type ListDraft = { list: Json[]; base: Json[] };

/**
 * The stored list moved (another save, or the program itself, e.g. the review guard blacklisting a buyer): an
 * untouched list follows it, while a list with unsaved edits keeps them.
 */
export function followStored(d: ListDraft, stored: Json[]): ListDraft {
  return sameJson(d.list, d.base) ? { list: stored, base: stored } : d;
}

// ---------- statistics ----------

export function seriesData(series: Json[]): [number[], number[], number[]] {
  const xs: number[] = [];
  const sums: number[] = [];
  const counts: number[] = [];
  for (const p of series ?? []) {
    const [y, m, d] = String(p.day).split('-').map(Number);
    xs.push(Date.UTC(y, m - 1, d) / 1000);
    sums.push(Number(p.sum) || 0);
    counts.push(Number(p.count) || 0);
  }
  return [xs, sums, counts];
}

export const PERIODS: [string, string][] = [
  ['today', 'Сегодня'],
  ['yesterday', 'Вчера'],
  ['week', 'Неделя'],
  ['month', 'Месяц'],
  ['all', 'Всё время'],
];

// ---------- virtual lists ----------

/** The rows to draw for a scroll position: the visible ones plus a margin on each side. */
export function windowRange(scrollTop: number, height: number, rowH: number, count: number, margin = 8) {
  const first = Math.max(0, Math.floor(scrollTop / rowH) - margin);
  const last = Math.min(count, Math.ceil((scrollTop + height) / rowH) + margin);
  return { first, last, top: first * rowH, total: count * rowH };
}

/** What a "raise now" did, in the seller's words: how many categories were queued, across the running accounts. */
export function raiseText(running: number, categories: number): string {
  if (!running) return 'Нечего поднимать — аккаунты не запущены';
  if (!categories) return 'Все категории уже подняты — следующее поднятие, когда FunPay разрешит';
  return `Поднимаю категорий: ${categories}`;
}

// ---------- packs and the import ----------

export type PackLotChoice = { create: boolean; account: string; node: string; price: string };
export type PackChoice = {
  connector: string;
  stock_text: string;
  text: string;
  url: string;
  ack_text: string;
  done_text: string;
  faq: boolean;
  lots: PackLotChoice[];
  lot_values: string;
};

/** The install form's starting point: the pack's texts left to the pack, no lots to create yet. */
export function newPackChoice(pack: Json, connector: string, account: string): PackChoice {
  return {
    connector,
    stock_text: '',
    text: '',
    url: '',
    ack_text: '',
    done_text: '',
    faq: true,
    lots: (pack?.lots ?? []).map(() => ({ create: false, account, node: '', price: '' })),
    lot_values: '',
  };
}

/** "name=value" lines into the lot form values applied to every lot created; lines without "=" are returned as bad. */
export function parseLotValues(text: string): { values: Record<string, string>; bad: string[] } {
  const values: Record<string, string> = {};
  const bad: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const at = line.indexOf('=');
    const name = at > 0 ? line.slice(0, at).trim() : '';
    if (!name) bad.push(line);
    else values[name] = line.slice(at + 1).trim();
  }
  return { values, bad };
}

/** The install request of a pack from the seller's choices, or the first thing that is missing, in the seller's words. */
export function packInstallBody(pack: Json, c: PackChoice): { body: Json; error: string } {
  const body: Json = { slug: pack?.slug, connector: c.connector || 'manual', faq: c.faq };
  const fail = (error: string) => ({ body, error });
  if (c.connector === 'stock') body.stock_text = c.stock_text;
  if (c.connector === 'link') {
    const url = c.url.trim();
    if (!/^https?:\/\//i.test(url)) return fail('Ссылка для выдачи: нужен адрес вида https://…');
    body.url = url;
  }
  if (c.connector === 'manual') {
    if (c.ack_text.trim()) body.ack_text = c.ack_text;
    if (c.done_text.trim()) body.done_text = c.done_text;
  } else if (c.text.trim()) body.text = c.text;
  const prices: Record<string, string> = {};
  const lots: Json[] = [];
  c.lots.forEach((l, i) => {
    if (l.price.trim()) prices[String(i)] = l.price.trim().replace(',', '.');
    if (l.create) lots.push({ index: i, account: l.account, node: l.node.trim(), create: true });
  });
  const title = (i: number) => pack?.lots?.[i]?.title_ru || `№${i + 1}`;
  for (const l of lots) {
    if (!l.account) return fail(`Лот «${title(l.index)}»: выберите аккаунт`);
    if (!/^\d+$/.test(l.node)) return fail(`Лот «${title(l.index)}»: укажите номер категории FunPay (node)`);
  }
  for (const [i, p] of Object.entries(prices))
    if (!Number.isFinite(Number(p)) || Number(p) <= 0) return fail(`Лот «${title(Number(i))}»: цена должна быть числом больше 0`);
  if (Object.keys(prices).length) body.prices = prices;
  if (lots.length) body.lots = lots;
  const lv = parseLotValues(c.lot_values);
  if (lv.bad.length) return fail(`Поля лота: строка «${lv.bad[0]}» — нужно поле=значение`);
  if (Object.keys(lv.values).length) body.lot_values = lv.values;
  return { body, error: '' };
}

export const CARDINAL_PARTS: [string, string][] = [
  ['settings', 'Настройки (приветствие, ответы на отзывы, подпись)'],
  ['autoreplies', 'Автоответы'],
  ['products', 'Товары автовыдачи и их склад'],
  ['blacklist', 'Чёрный список'],
];

/**
 * What to import from a FunPay Cardinal folder: the parts the seller left on, and the found golden_key as a new
 * account only when the seller asked for it.
 */
export function cardinalOptions(preview: Json, parts: Record<string, boolean>, account: boolean, accountName: string): Json {
  const out: Json = {};
  for (const [k] of CARDINAL_PARTS) out[k] = parts[k] !== false;
  out.account = !!preview?.golden_key && account;
  if (out.account && accountName.trim()) out.account_name = accountName.trim();
  return out;
}

// ---------- hosted files and recent deliveries ----------

/** The hub's lists come as they are sent: a list, or a record holding one under `items`. */
export function hubItems(answer: Json): Json[] {
  if (Array.isArray(answer)) return answer;
  return Array.isArray(answer?.items) ? answer.items : [];
}

export function fileSize(bytes: unknown): string {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '—';
  if (n < 1024) return `${n} Б`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(n < 10240 ? 1 : 0)} КБ`;
  return `${(n / 1024 / 1024).toFixed(1)} МБ`;
}

/** The address of a picture for an <img>: it cannot send the token header, so the token goes in the query. */
export function pictureUrl(name: string, token: string): string {
  return `/api/images/${encodeURIComponent(name)}?t=${encodeURIComponent(token)}`;
}

/** The products that deliver a hosted file, by its id. */
export function productsByAsset(products: Json[] | undefined): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const p of products ?? []) {
    if (p?.asset_id === null || p?.asset_id === undefined || p.asset_id === '') continue;
    const k = String(p.asset_id);
    out.set(k, [...(out.get(k) ?? []), String(p.title ?? '')]);
  }
  return out;
}
