// End-to-end run of the interface in headless Chromium against the real program and the sandbox marketplace.
//   node e2e/run.mjs      (ZF_PROGRAM, ZF_SANDBOX, ZF_CHROMIUM override the binaries; ZF_E2E_KEEP keeps the data)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { run, startWorld, UI_DIR, until } from './harness.mjs';

if (!fs.existsSync(path.join(UI_DIR, 'dist/index.html'))) {
  console.error('ui/dist is missing: run `npm run build` in ui/ first');
  process.exit(1);
}
const SHOTS = path.join(UI_DIR, 'e2e/screenshots');
fs.mkdirSync(SHOTS, { recursive: true });

// A pack delivered by a link, with one lot template: the hub's catalogue is read once, at the program's start.
const LINK_PACK = {
  slug: 'vpn-link',
  title: 'VPN на 30 дней',
  version: 1,
  connectors: ['link', 'manual'],
  eta: '5 минут',
  need: 'ничего',
  delivery_text: 'Спасибо, {buyer}! Ваш доступ:',
  buyer_form: [],
  lots: [{ title_ru: 'VPN ключ · 30 дней', title_en: 'VPN key, 30 days', desc_ru: 'Выдача за $eta.', desc_en: 'Delivery within $eta.', price: 150, amount: 5, fields: {} }],
  autoreplies: [{ keywords: ['vpn', 'впн'], reply: 'Доступ придёт за $eta.' }],
};

const w = await startWorld({
  hubSession: true,
  beforeProgram: async (control) => {
    const m = await control('hub/manifest');
    await control('hub/manifest', { ...m, packs: [...(m.packs ?? []), LINK_PACK] });
  },
});
const uid = w.seller.user_id;
const page = await w.page();
const shot = (name, p = page) => p.screenshot({ path: path.join(SHOTS, `${name}.png`) });
const nav = async (section) => {
  await page.getByTestId(`nav-${section}`).click();
  await page.waitForTimeout(300);
};
const journalRows = (kind) => page.locator(`[data-testid=journal-row].k-${kind}`);
const showKind = async (kind) => {
  // One kind at a time: switch every chip off, then the one wanted on.
  for (const chip of await page.locator('.chip.on').all()) await chip.click();
  await page.getByTestId(`kind-${kind}`).click();
};
const SECTIONS = ['overview', 'accounts', 'lots', 'products', 'deliveries', 'rules', 'pending', 'chat', 'journal', 'stats', 'dumping', 'packs', 'remote', 'settings', 'backup', 'update'];

let chatNode = '';
const steps = [
  [
    'a first start explains the golden_key and offers the add form',
    async () => {
      await page.goto(`${w.origin}/?t=${w.token}`);
      await page.getByText('golden_key', { exact: false }).first().waitFor();
      await page.getByText('F12', { exact: false }).waitFor();
      await page.getByTestId('add-key').waitFor();
      await shot('00-first-start');
    },
  ],
  [
    'an added account reaches "работает"',
    async () => {
      await page.getByTestId('add-key').fill(w.seller.golden_key);
      await page.getByTestId('add-name').fill('Демо');
      await page.getByTestId('add-account').click();
      await page.locator('[data-testid=status]', { hasText: 'работает' }).waitFor({ timeout: 30000 });
      // Session health: when the last poll and raise worked, and the errors of the last hour.
      await page.getByTestId('health').filter({ hasText: 'опрос: только что' }).filter({ hasText: 'ошибок за час: 0' }).waitFor({ timeout: 30000 });
      await shot('01-overview');
    },
  ],
  [
    'a raise shows in the journal',
    async () => {
      await nav('journal');
      await showKind('raise');
      await journalRows('raise').filter({ hasText: 'Подняли' }).first().waitFor({ timeout: 30000 });
    },
  ],
  [
    'a buyer message is answered and the answer appears live',
    async () => {
      await showKind('reply');
      const before = await journalRows('reply').count();
      chatNode = (await w.control('messages', { seller: uid, buyer: 'Покупатель_9', text: 'Привет! Как дела?' })).node;
      await until('a reply entry', async () => (await journalRows('reply').count()) > before, 40000);
      await shot('02-journal');
    },
  ],
  [
    'the seller writes into the chat by hand with a variable from the hint list',
    async () => {
      await nav('chat');
      await page.getByTestId('chat-node').fill(String(chatNode));
      await page.getByTestId('chat-buyer').fill('Покупатель_9');
      await page.getByTestId('chat-text').fill('Спасибо,');
      await page.getByRole('button', { name: /^\$username/ }).click();
      await page.getByTestId('chat-send').click();
      await nav('journal');
      await showKind('reply');
      await journalRows('reply').filter({ hasText: `Ответили вручную в чат ${chatNode}: Спасибо, Покупатель_9` }).waitFor({ timeout: 30000 });
    },
  ],
  [
    'a product is saved with its stock',
    async () => {
      await nav('products');
      await page.getByText('Товаров пока нет', { exact: false }).waitFor();
      await page.getByTestId('new-product').click();
      await page.getByTestId('product-title').fill('Ключ Hades II');
      await page.getByTestId('product-kind').selectOption('stock');
      await page.getByTestId('product-stock').fill('KEY-AAA\n\nKEY-BBB\nKEY-CCC\n');
      await page.getByTestId('product-save').click();
      await page.getByTestId('stock-left').filter({ hasText: 'В наличии: 3' }).waitFor();
    },
  ],
  [
    'a lot is mapped to the product after the pattern test',
    async () => {
      await nav('rules');
      await page.getByRole('button', { name: 'Лот → товар' }).click();
      await page.getByTestId('add-mapping').click();
      await page.getByTestId('mapping-pattern').fill('Hades II');
      await page.getByPlaceholder('Ключ Hades II (Steam)').fill('Ключ Hades II');
      await page.getByRole('button', { name: 'Проверить шаблоны' }).click();
      await page.getByText('подходит', { exact: true }).waitFor();
      await page.getByTestId('save-mappings').click();
      await until('the stored mapping', async () => (await w.api('/api/state')).settings.mappings.length === 1);
    },
  ],
  [
    'a pending card is worked off by delivering it',
    async () => {
      await nav('pending');
      const card = page.getByTestId('pending-card').filter({ hasText: 'Buyer42' });
      await card.waitFor();
      await shot('03-pending');
      await card.getByTestId('deliver').click();
      await page.getByTestId('deliver-go').click();
      await page.getByTestId('pending-card').filter({ hasText: 'Buyer42' }).waitFor({ state: 'detached', timeout: 30000 });
    },
  ],
  [
    'a paid order is delivered from stock',
    async () => {
      const order = await w.control('orders', { seller: uid, buyer: 'Buyer77', node_id: '1086', title: 'Ключ Hades II', price: 899.9, amount: 1 });
      await nav('journal');
      await showKind('deliver');
      await journalRows('deliver').filter({ hasText: `по заказу ${order.id}` }).first().waitFor({ timeout: 60000 });
      await nav('products');
      await page.getByTestId('stock-left').filter({ hasText: 'В наличии: 1' }).waitFor({ timeout: 10000 });
    },
  ],
  [
    'a lot is edited through its form and the list shows the new price',
    async () => {
      await nav('lots');
      const row = page.getByTestId('lot-row').filter({ hasText: 'Ключ Hades II' });
      await row.waitFor({ timeout: 30000 });
      await row.getByRole('button', { name: 'Изменить' }).click();
      const price = page.locator('[data-field="price"]');
      await price.waitFor({ timeout: 20000 });
      await price.fill('950');
      await shot('lot-editor');
      await page.getByTestId('lot-save').click();
      await page.getByTestId('lot-row').filter({ hasText: 'Ключ Hades II' }).filter({ hasText: '950' }).waitFor({ timeout: 30000 });
    },
  ],
  [
    'a bulk "off" shows its preview, runs with progress and offers the switch back',
    async () => {
      await nav('lots');
      await until('the lots', async () => (await page.getByTestId('lot-row').count()) >= 3, 30000);
      await page.getByRole('button', { name: 'Выбрать показанные' }).click();
      const active = await page.getByTestId('lot-row').filter({ hasNot: page.locator('.off') }).count();
      await page.getByTestId('bulk-off').click();
      const preview = page.getByTestId('bulk-preview-count');
      await preview.waitFor();
      const n = Number((await preview.locator('b').textContent()).trim());
      if (!(n >= 3)) throw new Error(`preview lists ${n} lots, want at least 3 (active rows ${active})`);
      await shot('04-bulk-preview');
      await page.getByTestId('bulk-start').click();
      await page.getByTestId('bulk-job').waitFor();
      await page.getByTestId('bulk-job').filter({ hasText: 'готово' }).waitFor({ timeout: 90000 });
      await page.getByRole('button', { name: 'Включить обратно' }).waitFor({ timeout: 10000 });
      await until('the lots shown as off', async () => (await page.locator('[data-testid=lot-row].off').count()) >= n, 15000);
      await shot('05-bulk-done');
    },
  ],
  [
    'a challenge pauses the account and "Продолжить" resumes it',
    async () => {
      await w.control('faults', { account: uid, kind: 'status', status: 403, cf: true, path: '/runner/', count: 1 });
      await nav('overview');
      await page.getByTestId('resume').waitFor({ timeout: 40000 });
      await page.locator('[data-testid=status]', { hasText: 'нужна проверка' }).waitFor();
      await shot('06-challenge');
      await page.getByTestId('resume').click();
      await page.locator('[data-testid=status]', { hasText: 'работает' }).waitFor({ timeout: 40000 });
    },
  ],
  [
    'a pack is installed with the link connector and puts up its lot with the price and form value entered',
    async () => {
      await nav('packs');
      const card = page.getByTestId('pack-vpn-link');
      await card.waitFor();
      await card.getByTestId('pack-open').click();
      await page.getByTestId('pack-connector').selectOption('link');
      await page.getByTestId('pack-url').fill('https://vpn.example/get?k=1');
      await page.getByTestId('pack-lot-price').fill('175');
      await page.getByTestId('pack-lot-create').check();
      await page.getByTestId('pack-lot-node').fill('501');
      await page.getByTestId('pack-lot-values').fill('fields[server]=asia');
      await shot('07-pack-install');
      await page.getByTestId('pack-install').click();
      await page.getByTestId('pack-report').filter({ hasText: 'лотов выставлено 1 из 1' }).waitFor({ timeout: 60000 });
      await shot('08-pack-installed');
      const s = await w.api('/api/state');
      const product = s.settings.products_local.find((p) => p.pack === 'vpn-link');
      if (product?.text !== 'Спасибо, {buyer}! Ваш доступ:\nhttps://vpn.example/get?k=1') throw new Error(`product text ${JSON.stringify(product?.text)}`);
      const rec = s.settings.packs_installed.find((r) => r.slug === 'vpn-link');
      if (rec?.connector !== 'link' || rec.lots.length !== 1) throw new Error(`installed record ${JSON.stringify(rec)}`);
      const { account, node, offer } = rec.lots[0];
      const form = await w.api(`/api/accounts/${account}/lots/form?node=${node}&offer=${offer}`);
      const value = (name) => form.fields.find((f) => f.name === name)?.value;
      if (Number(value('price')) !== 175 || value('fields[server]') !== 'asia' || value('fields[summary][ru]') !== 'VPN ключ · 30 дней')
        throw new Error(`lot ${offer}: price ${value('price')}, server ${value('fields[server]')}, title ${value('fields[summary][ru]')}`);
      await page.getByRole('dialog').getByRole('button', { name: 'Закрыть', exact: true }).last().click();
    },
  ],
  [
    'the golden_key found in a FunPay Cardinal folder is imported as an account on request',
    async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zf-fpc-src-'));
      fs.mkdirSync(path.join(dir, 'configs'));
      fs.writeFileSync(path.join(dir, 'configs/_main.cfg'), '[FunPay]\ngolden_key: 0123456789abcdef0123456789abcdef\nautoRaise: 1\n');
      await nav('backup');
      await page.getByTestId('cardinal-path').fill(dir);
      await page.getByTestId('cardinal-preview-btn').click();
      await page.getByTestId('cardinal-account').check();
      await page.getByTestId('cardinal-account-name').fill('Из Cardinal');
      await shot('09-cardinal');
      await page.getByTestId('cardinal-import').click();
      await page.getByTestId('cardinal-report').filter({ hasText: 'добавлен аккаунт «Из Cardinal»' }).waitFor({ timeout: 30000 });
      const acc = (await w.api('/api/state')).settings.accounts.find((a) => a.name === 'Из Cardinal');
      if (!acc?.has_key) throw new Error(`imported account ${JSON.stringify(acc)}`);
      await w.api(`/api/accounts/${acc.id}`, undefined, 'DELETE');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  ],
  [
    'renaming an account keeps its proxy',
    async () => {
      // A stopped account of its own: a proxy on the working one would cut it off from the sandbox.
      const { account } = await w.api('/api/accounts', { golden_key: 'fedcba9876543210fedcba9876543210', name: 'С прокси', start: false });
      await w.api(`/api/accounts/${account.id}`, { proxy: 'http://user:pw@127.0.0.1:9' });
      await nav('accounts');
      const card = page.getByTestId(`acc-${account.id}`);
      await card.locator('.hint', { hasText: 'задан: 127.0.0.1' }).waitFor();
      await card.getByTestId('acc-name').fill('Переименован');
      await card.getByTestId('acc-save').click();
      await card.locator('b', { hasText: 'Переименован' }).waitFor();
      const a = (await w.api('/api/state')).settings.accounts.find((x) => x.id === account.id);
      if (a?.name !== 'Переименован' || !a.has_proxy) throw new Error(`after the rename ${JSON.stringify(a)}`);
      await w.api(`/api/accounts/${account.id}`, undefined, 'DELETE');
    },
  ],
  [
    'an emptied chat poll interval is stored as the default',
    async () => {
      await w.api('/api/settings', { poll_seconds: 10 });
      await nav('overview');
      await nav('settings');
      const field = page.getByTestId('set-poll_seconds');
      await until('the stored interval shown', async () => (await field.inputValue()) === '10', 10000).catch(async (e) => {
        const stored = (await w.api('/api/state')).settings.poll_seconds;
        throw new Error(`${e.message} (field ${JSON.stringify(await field.inputValue())}, stored ${stored})`);
      });
      await field.fill('');
      await page.getByTestId('settings-save').click();
      await until('the default interval', async () => (await w.api('/api/state')).settings.poll_seconds === 4, 10000);
      await until('the default shown', async () => (await field.inputValue()) === '4', 10000);
    },
  ],
  [
    'an unsaved blacklist edit survives a blacklist change made by the program',
    async () => {
      await nav('rules');
      await page.getByRole('button', { name: 'Чёрный список' }).click();
      await page.getByRole('button', { name: '+ покупатель' }).click();
      await page.getByPlaceholder('ник').last().fill('МойНик');
      // What the review guard does: it writes the list while the seller edits it.
      await w.api('/api/blacklist', { items: [{ name: 'Grumpy', reason: 'плохой отзыв' }] });
      await page.getByTestId('list-moved').waitFor({ timeout: 15000 });
      if ((await page.getByPlaceholder('ник').last().inputValue()) !== 'МойНик') throw new Error('the edit was dropped');
      await page.getByRole('button', { name: 'Взять новый, без моих правок' }).click();
      const names = page.getByPlaceholder('ник');
      await until('the stored list shown', async () => (await names.count()) === 1 && (await names.first().inputValue()) === 'Grumpy', 10000);
    },
  ],
  [
    'a file delivery shows among the recent ones and is issued again',
    async () => {
      const { product } = await w.api('/api/products/local', { kind: 'file', title: 'Гайд по Hades', text: 'Ваш гайд' });
      const fd = new FormData();
      fd.append('file', new Blob(['%PDF гайд']), 'guide.pdf');
      const up = await fetch(`${w.origin}/api/products/local/${product.id}/file`, { method: 'POST', body: fd, headers: { 'X-ZF-Token': w.token } });
      if (!up.ok) throw new Error(`upload: ${up.status} ${await up.text()}`);
      const { settings } = await w.api('/api/state');
      await w.api('/api/mappings', { mappings: [{ pattern: 'Гайд по Hades', product_slug: `local:${product.id}`, auto: true }, ...settings.mappings] });
      const order = await w.control('orders', { seller: uid, buyer: 'Buyer88', node_id: '1086', title: 'Гайд по Hades', price: 99, amount: 1 });
      await nav('deliveries');
      const recent = page.getByTestId('recent');
      const row = recent.getByTestId('recent-row').filter({ hasText: String(order.id) });
      await until(
        'the delivery listed',
        async () => {
          await recent.getByRole('button', { name: 'Обновить' }).click();
          return (await row.count()) > 0;
        },
        60000,
        2000,
      );
      await page.getByTestId('assets').getByTestId('asset-row').filter({ hasText: 'guide.pdf' }).filter({ hasText: 'Гайд по Hades' }).waitFor();
      await row.getByTestId('reissue').click();
      await row.getByTestId('reissued').filter({ hasText: 'guide.pdf' }).waitFor({ timeout: 20000 });
      await shot('10-deliveries');
    },
  ],
  [
    'every area renders at 1180 × 760 without an error box',
    async () => {
      for (const s of SECTIONS) {
        await nav(s);
        await page.waitForTimeout(s === 'stats' || s === 'lots' ? 1500 : 500);
        await shot(`area-${s}`);
        const err = await page.locator('.error-box').allTextContents();
        if (err.length) throw new Error(`${s}: ${err.join('; ')}`);
      }
    },
  ],
  [
    'the smallest window (900 × 600) still shows the lots',
    async () => {
      await page.setViewportSize({ width: 900, height: 600 });
      await nav('lots');
      await page.getByTestId('lot-row').first().waitFor();
      await shot('min-lots');
      await page.setViewportSize({ width: 1180, height: 760 });
    },
  ],
  [
    'the tray page shows the status and its actions',
    async () => {
      const tray = await w.page(268, 620);
      await tray.goto(`${w.origin}/ui/tray.html?t=${w.token}`);
      await tray.getByText('Демо').waitFor();
      await tray.getByRole('button', { name: 'Открыть' }).waitFor();
      await tray.getByRole('button', { name: 'Поднять сейчас' }).click();
      await tray.getByText(/Поднимаю категорий|уже подняты/).waitFor();
      await shot('tray', tray);
      await tray.close();
    },
  ],
];

let failed = 1;
try {
  failed = await run('ui e2e', steps, w);
} finally {
  await w.stop();
}
process.exit(failed ? 1 : 0);
