import { describe, expect, it } from 'vitest';
import {
  accountPatch,
  bulkItems,
  cardinalOptions,
  fileSize,
  flattenLots,
  followStored,
  hubItems,
  newPackChoice,
  numberValue,
  PackChoice,
  packInstallBody,
  parseLotValues,
  pictureUrl,
  productsByAsset,
  rebaseEdits,
  settingsChanges,
} from './logic';

describe('bulk request', () => {
  const title = 'Ключ Steam · Hades II · мгновенная выдача · регион весь мир '.repeat(2);
  const snap = { groups: [{ node_id: '1086', items: Array.from({ length: 5000 }, (_, i) => ({ offer_id: String(40000000 + i), title, price: 899 })) }] };
  const items = bulkItems(flattenLots(snap));
  it('names each lot by its category and offer only', () => {
    expect(items[0]).toEqual({ node: '1086', offer: '40000000' });
    expect(items.every((x) => Object.keys(x).join() === 'node,offer')).toBe(true);
  });
  it('keeps "select all" of 5000 lots small', () => {
    const bytes = new TextEncoder().encode(JSON.stringify({ kind: 'off', items })).length;
    expect(bytes).toBeLessThan(200_000);
  });
  it('takes the switched-off list of a job as ids too', () => {
    expect(bulkItems([{ node: 7, offer: 9, title: 'x', ok: true } as any])).toEqual([{ node: '7', offer: '9' }]);
  });
});

describe('account form', () => {
  const withProxy = { id: 'a', name: 'Старое', has_proxy: true };
  const noProxy = { id: 'b', name: 'Старое', has_proxy: false };
  const edit = (e: Partial<{ name: string; key: string; proxy: string; dropProxy: boolean }>) => ({ name: 'Старое', key: '', proxy: '', dropProxy: false, ...e });
  it.each([
    ['a rename keeps the proxy', withProxy, edit({ name: 'Новое' }), { name: 'Новое' }],
    ['nothing changed sends nothing', withProxy, edit({}), {}],
    ['a blank name is not a rename', withProxy, edit({ name: '  ' }), {}],
    ['a new key', noProxy, edit({ key: ' k'.padEnd(40, 'x') + ' ' }), { golden_key: 'k'.padEnd(39, 'x') }],
    ['a new proxy', withProxy, edit({ proxy: ' socks5://h:1 ' }), { proxy: 'socks5://h:1' }],
    ['removing the proxy on request', withProxy, edit({ dropProxy: true }), { proxy: '' }],
    ['no proxy to remove', noProxy, edit({ dropProxy: true }), {}],
    ['a typed proxy wins over removal', withProxy, edit({ proxy: 'http://h:1', dropProxy: true }), { proxy: 'http://h:1' }],
  ])('%s', (_n, a, e, want) => expect(accountPatch(a, e)).toEqual(want));
});

describe('settings and list editors', () => {
  it.each([
    ['', null],
    ['   ', null],
    ['7', 7],
    ['2,5', 2.5],
    ['0', 0],
    ['abc', null],
  ])('number field %j → %j', (text, want) => expect(numberValue(text)).toBe(want));
  it('sends an emptied number as null so the program applies its default', () => {
    expect(JSON.stringify(settingsChanges({ poll_seconds: 10 }, { poll_seconds: numberValue('') }))).toBe('{"poll_seconds":null}');
  });
  it('keeps unsaved setting edits when the settings move', () => {
    const before = { a: 1, b: 2, c: 'x' };
    const edited = { a: 5, b: 2, c: 'x' };
    expect(rebaseEdits(before, edited, { a: 1, b: 3, c: 'y' })).toEqual({ a: 5, b: 3, c: 'y' });
  });
  const stored = [{ name: 'old' }];
  const moved = [{ name: 'old' }, { name: 'guard', reason: 'плохой отзыв' }];
  it.each([
    ['an untouched list follows the store', { list: stored, base: stored }, { list: moved, base: moved }],
    ['an edited list keeps its edits', { list: [{ name: 'old' }, { name: 'мой' }], base: stored }, { list: [{ name: 'old' }, { name: 'мой' }], base: stored }],
    ['an edit undone by hand follows again', { list: [{ name: 'old' }], base: stored }, { list: moved, base: moved }],
  ])('%s', (_n, draft, want) => expect(followStored(draft, moved)).toEqual(want));
});

describe('pack install', () => {
  const pack = { slug: 'p', lots: [{ title_ru: 'Ключ A', price: 49 }, { title_ru: 'Ключ B', price: 99 }] };
  const choice = (c: Partial<PackChoice>): PackChoice => ({ ...newPackChoice(pack, 'manual', 'acc'), ...c });
  it.each([
    ['link', choice({ connector: 'link', url: ' https://x.example/k ', text: 'Ваша ссылка' }), { slug: 'p', connector: 'link', faq: true, url: 'https://x.example/k', text: 'Ваша ссылка' }],
    ['stock', choice({ connector: 'stock', stock_text: 'A\nB', faq: false }), { slug: 'p', connector: 'stock', faq: false, stock_text: 'A\nB' }],
    ['manual texts', choice({ ack_text: 'Взял', done_text: 'Готово', text: 'ignored' }), { slug: 'p', connector: 'manual', faq: true, ack_text: 'Взял', done_text: 'Готово' }],
    [
      'prices, lots and lot values',
      choice({
        connector: 'text',
        lots: [
          { create: true, account: 'acc', node: ' 1086 ', price: '59,5' },
          { create: false, account: 'acc', node: '', price: '120' },
        ],
        lot_values: 'fields[server]=EU\n\n fields[method] = почта ',
      }),
      {
        slug: 'p',
        connector: 'text',
        faq: true,
        prices: { '0': '59.5', '1': '120' },
        lots: [{ index: 0, account: 'acc', node: '1086', create: true }],
        lot_values: { 'fields[server]': 'EU', 'fields[method]': 'почта' },
      },
    ],
  ])('%s', (_n, c, want) => expect(packInstallBody(pack, c)).toEqual({ body: want, error: '' }));
  it.each([
    ['a link without scheme', choice({ connector: 'link', url: 'x.example' }), 'https://'],
    ['a lot without category', choice({ lots: [{ create: true, account: 'acc', node: '', price: '' }, { create: false, account: '', node: '', price: '' }] }), 'Ключ A'],
    ['a lot without account', choice({ lots: [{ create: true, account: '', node: '1', price: '' }, { create: false, account: '', node: '', price: '' }] }), 'аккаунт'],
    ['a price that is no number', choice({ lots: [{ create: false, account: 'acc', node: '', price: 'дёшево' }, { create: false, account: '', node: '', price: '' }] }), 'цена'],
    ['a lot value line without "="', choice({ lot_values: 'fields[server]' }), 'поле=значение'],
  ])('refuses %s', (_n, c, part) => expect(packInstallBody(pack, c).error).toContain(part));
  it('reads lot value lines', () => expect(parseLotValues('a=1=2\n=x\nb=')).toEqual({ values: { a: '1=2', b: '' }, bad: ['=x'] }));
});

describe('import from FunPay Cardinal', () => {
  it.each([
    ['the key on request, with its name', { golden_key: true }, true, ' Старый ', { account: true, account_name: 'Старый' }],
    ['the key on request, default name', { golden_key: true }, true, '', { account: true }],
    ['no key found', { golden_key: false }, true, 'x', { account: false }],
    ['key not asked for', { golden_key: true }, false, 'x', { account: false }],
  ])('%s', (_n, preview, take, name, want) =>
    expect(cardinalOptions(preview, { blacklist: false }, take, name)).toEqual({ settings: true, autoreplies: true, products: true, blacklist: false, ...want }),
  );
});

describe('hosted files and pictures', () => {
  it.each([
    [{ items: [{ id: 1 }] }, [{ id: 1 }]],
    [[{ id: 2 }], [{ id: 2 }]],
    [{ items: null }, []],
    [null, []],
  ])('hub list %j', (answer, want) => expect(hubItems(answer)).toEqual(want));
  it('names the products that deliver each file', () => {
    const m = productsByAsset([{ title: 'A', asset_id: 3 }, { title: 'B', asset_id: '3' }, { title: 'C', asset_id: null }, { title: 'D' }]);
    expect([...m.entries()]).toEqual([['3', ['A', 'B']]]);
  });
  it('loads a picture with the token in its address', () => expect(pictureUrl('мой кот.png', 'a+b')).toBe('/api/images/%D0%BC%D0%BE%D0%B9%20%D0%BA%D0%BE%D1%82.png?t=a%2Bb'));
  it.each([
    [512, '512 Б'],
    [2048, '2.0 КБ'],
    [5 * 1024 * 1024, '5.0 МБ'],
    [undefined, '—'],
  ])('size %j', (n, s) => expect(fileSize(n)).toBe(s));
});
