// Measures the built interface against a stand-in API that serves large documents, so the figures are the
// interface's own: no marketplace pacing, no program in between.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const DIST = path.join(ROOT, 'ui/dist');
const { chromium } = createRequire(path.join(ROOT, 'ui/package.json'))('playwright-core');
const LOTS = Number(process.env.ZF_BENCH_UI_LOTS ?? 5000);
const ENTRIES = 2000;
const TOKEN = 'bench';

// ---- bundle size ----
let appJs = 0;
let appCss = 0;
for (const f of fs.readdirSync(path.join(DIST, 'assets'))) {
  const gz = zlib.gzipSync(fs.readFileSync(path.join(DIST, 'assets', f)), { level: 9 }).length;
  if (f.endsWith('.js')) appJs += gz;
  else if (f.endsWith('.css')) appCss += gz;
}

// ---- stand-in API ----
const now = Date.now() / 1000;
const kinds = ['info', 'raise', 'msg', 'reply', 'order', 'deliver', 'lot', 'warn'];
const journal = Array.from({ length: ENTRIES }, (_, i) => ({
  seq: i + 1, at: now - (ENTRIES - i) * 30, kind: kinds[i % kinds.length], account: 'Демо',
  text: `${i % 3 ? 'Подняли «Ключи»' : 'Новый заказ'} — запись номер ${i + 1}`,
}));
const groups = Array.from({ length: 50 }, (_, g) => ({
  node_id: String(1000 + g), title: `Категория ${g}`, game: `Игра ${g % 7}`, game_id: String(g % 7), at: now, full: true,
  items: Array.from({ length: LOTS / 50 }, (_, i) => ({
    offer_id: String(100000 + g * 1000 + i), node_id: String(1000 + g), title: `Лот ${g}-${i} ${i % 5 ? 'аккаунт' : 'ключ'} с длинным названием`,
    price: 100 + i, currency: '₽', server: '', amount: '', active: i % 4 !== 0,
  })),
}));
const state = {
  update: { current: '2.1.0', phase: 'idle', pct: 0, final: false, text: '', error: '' },
  app: { name: 'Zelvar FunPay', version: '2.1.0', frozen: false },
  settings: { accounts: [{ id: 'a1', name: 'Демо', enabled: true }], products_local: [], mappings: [], autoreplies: [] },
  settings_rev: 1, hub: {}, manifest: null, manifest_rev: 0,
  combine: { accounts: [{ id: 'a1', name: 'Демо', status: 'running', detail: 'категорий: 50', stats: {}, categories: [], flags: {}, last_poll_ok: now, last_raise_ok: now, errors_hour: 0 }], pending: [], pending_rev: 0, pending_count: 0 },
  stats: { raised: 1, replied: 2, orders: 3, delivered: 3, errors: 0, accounts: 1, pending: 0, money: { today: { sum: 1000, count: 2, net: 970 }, yesterday: { sum: 0, count: 0, net: 0 }, balance_rub: 5000 } },
  journal_seq: ENTRIES,
};
const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.png': 'image/png' };
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const json = (b) => (res.writeHead(200, { 'Content-Type': 'application/json' }), res.end(JSON.stringify(b)));
  const p = url.pathname;
  if (p === '/api/state') return json(state);
  if (p === '/api/journal') return json({ items: journal });
  if (p === '/api/events') return setTimeout(() => json({ items: [], state: { ...state, settings: null, manifest: null } }), 25000);
  if (p === '/api/accounts/a1/lots') return json({ at: now, groups, total: LOTS, active: LOTS * 0.75, inactive: LOTS / 4, sweep: { running: false, done: 50, total: 50 } });
  if (p === '/api/accounts/a1/lots/bulk') return json({ running: false, done: 0, total: 0, results: [], kind: '', mass_off: [] });
  const file = p === '/' ? 'index.html' : p.replace(/^\/ui\//, '').replace(/^\//, '');
  const full = path.join(DIST, path.normalize(file));
  if (!full.startsWith(DIST) || !fs.existsSync(full)) return (res.writeHead(404), res.end());
  res.writeHead(200, { 'Content-Type': types[path.extname(full)] ?? 'application/octet-stream' });
  fs.createReadStream(full).pipe(res);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({ executablePath: process.env.ZF_CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] });
const page = await browser.newPage({ viewport: { width: 1180, height: 760 } });

// First useful paint: from navigation to the overview showing the account and its status.
const paints = [];
for (let i = 0; i < 6; i++) {
  await page.goto('about:blank');
  const t = Date.now();
  await page.goto(`${origin}/?t=${TOKEN}#/overview`);
  await page.locator('[data-testid=status]').first().waitFor();
  if (i > 0) paints.push(Date.now() - t); // the first load also starts the browser's caches
}

/** Time in the page from an action until the next frame has been painted. */
const timed = (fn) =>
  page.evaluate(
    (src) =>
      new Promise((resolve) => {
        const t = performance.now();
        new Function(src)();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t), 0));
      }),
    fn,
  );
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const worst = (a) => Math.max(...a);

async function scrollFigures(testid) {
  const el = `document.querySelector('[data-testid=${testid}]')`;
  const times = [];
  for (let i = 1; i <= 40; i++) times.push(await timed(`${el}.scrollTop = ${el}.scrollHeight * ${i / 40}; ${el}.dispatchEvent(new Event('scroll'));`));
  const rows = await page.locator(`[data-testid=${testid}] [data-testid$=-row]`).count();
  return { median: median(times), worst: worst(times), rows };
}

async function filterFigure(inputTestid, text, rowSel) {
  const input = page.getByTestId(inputTestid);
  await input.fill('');
  const t = Date.now();
  await input.fill(text);
  await page.waitForFunction(([sel]) => document.querySelectorAll(sel).length > 0, [rowSel]);
  return Date.now() - t;
}

await page.getByTestId('nav-lots').click();
let t = Date.now();
await page.getByTestId('lot-row').first().waitFor();
const lotsOpen = Date.now() - t;
const lotsScroll = await scrollFigures('lots-list');
const lotsFilter = await filterFigure('lot-search', 'ключ', '[data-testid=lot-row]');

await page.getByTestId('nav-journal').click();
t = Date.now();
await page.getByTestId('journal-row').first().waitFor();
const journalOpen = Date.now() - t;
const journalScroll = await scrollFigures('journal-list');
const journalFilter = await filterFigure('journal-search', 'заказ', '[data-testid=journal-row]');

await browser.close();
server.close();

const kb = (n) => (n / 1024).toFixed(1) + ' KB';
const ms = (n) => n.toFixed(1) + ' ms';
console.log(`bundle (gzip): application JS ${kb(appJs)}, CSS ${kb(appCss)} (target: JS under 150 KB)`);
console.log(`first useful paint (overview with account status): median ${median(paints)} ms, worst ${worst(paints)} ms over ${paints.length} loads`);
console.log(`lots (${LOTS}): open ${lotsOpen} ms; scroll to next frame median ${ms(lotsScroll.median)}, worst ${ms(lotsScroll.worst)}, ${lotsScroll.rows} rows in the DOM; filter ${lotsFilter} ms`);
console.log(`journal (${ENTRIES}): open ${journalOpen} ms; scroll to next frame median ${ms(journalScroll.median)}, worst ${ms(journalScroll.worst)}, ${journalScroll.rows} rows in the DOM; filter ${journalFilter} ms`);
if (appJs > 150 * 1024) {
  console.log('bundle above 150 KB gzipped');
  process.exit(1);
}
