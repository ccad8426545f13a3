import { describe, expect, it } from 'vitest';
import { ApiError, parseAnswer, tokenFrom, unavailable } from './api';
import {
  ago,
  bulkPreview,
  checkAnswers,
  filterJournal,
  filterLots,
  flattenLots,
  formValues,
  health,
  joinAccounts,
  mergeJournal,
  mergeLight,
  needsFullState,
  proxyValid,
  raiseText,
  revsOf,
  seriesData,
  settingsChanges,
  stockLines,
  visibleFields,
  windowRange,
} from './logic';

const entry = (seq: number, kind = 'info', text = `e${seq}`) => ({ seq, at: seq, kind, text, account: 'A' });

describe('event stream', () => {
  const full = { settings_rev: 3, manifest_rev: 1, combine: { pending_rev: 7, pending: [{ order: { id: 'x' } }] }, settings: { a: 1 }, manifest: { m: 1 } };
  it.each([
    ['nothing moved', { settings_rev: 3, manifest_rev: 1, combine: { pending_rev: 7 } }, false],
    ['settings saved', { settings_rev: 4, manifest_rev: 1, combine: { pending_rev: 7 } }, true],
    ['manifest loaded', { settings_rev: 3, manifest_rev: 2, combine: { pending_rev: 7 } }, true],
    ['pending changed', { settings_rev: 3, manifest_rev: 1, combine: { pending_rev: 8 } }, true],
  ])('%s → full state read again: %s', (_n, light, want) => {
    expect(needsFullState(revsOf(full), light)).toBe(want);
  });
  it('reads the full state when it has none', () => expect(needsFullState(null, full)).toBe(true));
  it('keeps the full members that the light form leaves out', () => {
    const light = { settings_rev: 3, settings: null, manifest: null, combine: { accounts: [{ id: 'a' }], pending: null, pending_rev: 7 }, stats: { raised: 5 } };
    const m = mergeLight(full, light);
    expect(m.settings).toEqual({ a: 1 });
    expect(m.manifest).toEqual({ m: 1 });
    expect(m.combine.pending).toHaveLength(1);
    expect(m.combine.accounts).toEqual([{ id: 'a' }]);
    expect(m.stats.raised).toBe(5);
  });
  it('appends journal entries once, in order, bounded', () => {
    const have = [entry(1), entry(2)];
    expect(mergeJournal(have, [entry(2), entry(4), entry(3)]).map((e) => e.seq)).toEqual([1, 2, 3, 4]);
    expect(mergeJournal(have, [entry(1)])).toBe(have);
    expect(mergeJournal([entry(1)], [entry(2), entry(3)], 2).map((e) => e.seq)).toEqual([2, 3]);
  });
  it('filters the journal by kind and text', () => {
    const items = [entry(1, 'raise', 'Подняли Ключи'), entry(2, 'order', 'Новый заказ'), entry(3, 'raise', 'Подняли Аккаунты')];
    expect(filterJournal(items, new Set(['raise']), '').map((e) => e.seq)).toEqual([1, 3]);
    expect(filterJournal(items, new Set(), 'ключи').map((e) => e.seq)).toEqual([1]);
    expect(filterJournal(items, new Set(['order']), 'ключи')).toEqual([]);
  });
});

describe('api answers', () => {
  it('gives the body of a success', () => expect(parseAnswer(200, '{"ok":true}')).toEqual({ ok: true }));
  it.each([
    [409, '{"error":{"code":"account_down","message":"Аккаунт не запущен"}}', 'account_down', 'Аккаунт не запущен'],
    [403, '{"error":{"code":"forbidden","message":"нет токена"}}', 'forbidden', 'нет токена'],
    [422, 'Unprocessable', 'bad_request', 'Программа не приняла запрос'],
    [500, '', 'http_500', 'Программа ответила ошибкой 500'],
  ])('status %i becomes an error with the seller message', async (status, text, code, message) => {
    await expect(parseAnswer(status, text)).rejects.toMatchObject({ status, code, message });
  });
  it('tells a route this build lacks from a missing object', () => {
    expect(unavailable(new ApiError(404, 'not_found', 'нет такого адреса'))).toBe(true);
    expect(unavailable(new ApiError(404, 'not_found', 'Карточка не найдена'))).toBe(false);
    expect(unavailable(new ApiError(404, 'no_product', 'Товар не найден'))).toBe(false);
  });
  it('reads the token from the address', () => {
    expect(tokenFrom('?t=abc_-1')).toBe('abc_-1');
    expect(tokenFrom('?c=xyz')).toBe('');
  });
});

describe('accounts', () => {
  it('joins stored accounts with running workers, stopped ones too', () => {
    const j = joinAccounts([{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }], [{ id: 'b', status: 'running' }]);
    expect(j.map((a) => [a.id, a.worker?.status ?? null])).toEqual([
      ['a', null],
      ['b', 'running'],
    ]);
  });
  it.each([
    ['no health fields', { status: 'running' }, 'none'],
    ['fresh poll, no errors', { status: 'running', last_poll_ok: 990, last_raise_ok: 500, errors_hour: 0 }, 'ok'],
    ['a few errors', { status: 'running', last_poll_ok: 990, errors_hour: 2 }, 'warn'],
    ['stale poll', { status: 'running', last_poll_ok: 100, errors_hour: 0 }, 'warn'],
    ['never polled', { status: 'running', last_poll_ok: null }, 'warn'],
    ['many errors', { status: 'running', last_poll_ok: 990, errors_hour: 12 }, 'bad'],
    ['paused by a challenge', { status: 'challenge', last_poll_ok: 990, errors_hour: 0 }, 'bad'],
  ])('health: %s', (_n, w, level) => expect(health(w, 1000).level).toBe(level));
  it('says when a poll last worked', () => expect(health({ last_poll_ok: 1000 - 300 }, 1000).text[0]).toBe('опрос: 5 мин назад'));
  it.each([
    ['', true],
    ['http://u:p@h:1', true],
    ['SOCKS5h://h:1', true],
    ['ftp://h', false],
    ['h:1', false],
  ])('proxy %s valid: %s', (p, ok) => expect(proxyValid(p)).toBe(ok));
  it.each([
    [0, 5, 'Нечего поднимать — аккаунты не запущены'],
    [1, 0, 'Все категории уже подняты — следующее поднятие, когда FunPay разрешит'],
    [2, 3, 'Поднимаю категорий: 3'],
  ])('raise now with %d running accounts and %d categories', (running, n, text) => expect(raiseText(running, n)).toBe(text));
  it.each([
    [0, 'никогда'],
    [999, 'только что'],
    [1000 - 7200, '2 ч назад'],
  ])('age of %d', (t, s) => expect(ago(t, 1000)).toBe(s));
});

describe('lots', () => {
  const snap = {
    groups: [
      { node_id: '1', title: 'Ключи', game: 'Steam', items: [{ offer_id: '10', title: 'Hades', price: 900, active: true }, { offer_id: '11', title: 'Terraria', price: 199, active: false }] },
      { node_id: '2', title: 'Аккаунты', game: 'Genshin', items: [{ offer_id: '20', node_id: '2', title: 'AR 55', price: 1490, active: true }] },
    ],
  };
  const rows = flattenLots(snap);
  it('flattens the groups with their category', () => {
    expect(rows.map((r) => [r.key, r.node, r.game])).toEqual([
      ['1:10', '1', 'Steam'],
      ['1:11', '1', 'Steam'],
      ['2:20', '2', 'Genshin'],
    ]);
  });
  it.each([
    [{ query: '', state: 'all', node: '' }, ['10', '11', '20']],
    [{ query: 'hades', state: 'all', node: '' }, ['10']],
    [{ query: '', state: 'off', node: '' }, ['11']],
    [{ query: '', state: 'on', node: '2' }, ['20']],
    [{ query: 'genshin', state: 'all', node: '' }, ['20']],
  ])('filter %j', (f, want) => expect(filterLots(rows, f as any).map((r) => r.offer)).toEqual(want));
  it.each([
    ['off', ['10', '20']],
    ['on', ['11']],
    ['delete', ['10', '11', '20']],
  ])('a bulk "%s" previews only the lots it changes', (kind, want) => {
    expect(bulkPreview(rows, new Set(['1:10', '1:11', '2:20']), kind).map((r) => r.offer)).toEqual(want);
  });
  const form = {
    fields: [
      { name: 'price', id: 'price', type: 'text', value: '10' },
      { name: 'active', id: 'active', type: 'checkbox', checked: true },
      { name: 'fields[type]', id: 'type', type: 'select', value: 'a' },
      { name: 'fields[server]', id: 'server', type: 'select', value: '', hidden: true },
      { name: 'fields[summary][en]', id: 'summary', type: 'text', value: '', hidden: true },
    ],
    conditions: [{ id: 'server', type: 1, conditions: [{ id: 'type', values: ['b'] }] }],
  };
  it('takes checkboxes by flag and other fields by value', () => {
    expect(formValues(form)).toEqual({ price: '10', active: true, 'fields[type]': 'a', 'fields[server]': '', 'fields[summary][en]': '' });
  });
  it.each([
    ['condition false', { 'fields[type]': 'a' }, false, ['price', 'active', 'fields[type]']],
    ['condition true', { 'fields[type]': 'b' }, false, ['price', 'active', 'fields[type]', 'fields[server]']],
    ['all asked for', { 'fields[type]': 'a' }, true, ['price', 'active', 'fields[type]', 'fields[server]', 'fields[summary][en]']],
  ])('hidden fields: %s', (_n, values, all, want) => expect(visibleFields(form, values, all).map((f) => f.name)).toEqual(want));
});

describe('products and the questionnaire', () => {
  it('counts stock lines as the server stores them', () => expect(stockLines('a\n\n  b  \r\nc\n')).toEqual(['a', 'b', 'c']));
  const fields = [
    { key: 'email', label: 'Почта', required: true },
    { key: 'qty', type: 'number', min: 1, max: 5 },
    { key: 'region', type: 'select', options: ['eu', ['us', 'США']] },
    { key: 'agree', type: 'checkbox', required: true },
    { key: 'note', max_len: 3 },
  ];
  it.each([
    ['all good', { email: ' a@b ', qty: '2', region: 'us', agree: true, note: 'abcdef' }, {}],
    ['missing required', { qty: '2', agree: true }, { email: 'Обязательное поле' }],
    ['number out of range', { email: 'x', qty: '9', agree: true }, { qty: 'Не больше 5' }],
    ['not a number', { email: 'x', qty: 'два', agree: true }, { qty: 'Нужно число' }],
    ['unknown option', { email: 'x', region: 'ru', agree: true }, { region: 'Выберите из списка' }],
    ['unticked required box', { email: 'x' }, { agree: 'Отметьте это поле' }],
  ])('answers: %s', (_n, raw, errors) => expect(checkAnswers(fields, raw as any).errors).toEqual(errors));
  it('cleans the answers', () => {
    const a = checkAnswers(fields, { email: ' a@b ', qty: '2,5', region: 'us', agree: 1, note: 'abcdef' }).answers;
    expect(a).toEqual({ email: 'a@b', qty: 2.5, region: 'us', agree: true, note: 'abc' });
  });
});

describe('settings, statistics, lists', () => {
  it('sends only the changed settings', () => {
    expect(settingsChanges({ a: 1, b: 'x', c: { 1: 'q' } }, { a: 1, b: 'y', c: { 1: 'q' } })).toEqual({ b: 'y' });
    expect(settingsChanges({ c: { 1: 'q' } }, { c: { 1: 'r' } })).toEqual({ c: { 1: 'r' } });
  });
  it('turns the daily series into chart columns', () => {
    expect(seriesData([{ day: '2026-01-02', sum: 10, count: 1 }, { day: '2026-01-03', sum: 0, count: 0 }])).toEqual([
      [Date.UTC(2026, 0, 2) / 1000, Date.UTC(2026, 0, 3) / 1000],
      [10, 0],
      [1, 0],
    ]);
  });
  it.each([
    [0, 400, 40, 5000, { first: 0, last: 18, top: 0 }],
    [4000, 400, 40, 5000, { first: 92, last: 118, top: 3680 }],
    [199000, 800, 40, 5000, { first: 4967, last: 5000, top: 198680 }],
  ])('virtual window at %d', (scroll, h, rowH, n, want) => expect(windowRange(scroll, h, rowH, n)).toMatchObject(want));
});
