// @vitest-environment happy-dom
// Views against a stubbed API whose answers the test releases in any order: a view shows what its latest request
// answered, never an older answer that arrived after it (an earlier account, a refresh overtaken by a reread, the
// picture list read before the last upload).
import { h, render } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Call = { path: string; answer: (v: unknown) => void; fail: (e: unknown) => void };
const calls: Call[] = [];

vi.mock('../api', async (orig) => {
  const real: any = await orig();
  const hold = (path: string) => new Promise((answer, fail) => calls.push({ path, answer, fail }));
  return { ...real, get: vi.fn(hold), post: vi.fn(hold) };
});

const { setModel } = await import('../store');
const { Lots } = await import('./lots');
const { useVars } = await import('./rules');

// A snapshot of one category holding one lot, with the total the page prints under the toolbar.
const snapshot = (title: string, total: number) => ({
  total,
  active: total,
  inactive: 0,
  groups: [{ node_id: '501', game: 'Игра', title: 'Ключи', items: [{ offer_id: 1, title, price: 10 }] }],
});

let app: HTMLElement;
const text = () => app.textContent ?? '';
const settle = () => new Promise((r) => setTimeout(r, 0));

// Waits for the page's request for `path` (the latest one asked for it) and hands it back to be answered later.
async function asked(path: string): Promise<Call> {
  let call: Call | undefined;
  await vi.waitFor(() => {
    call = calls.filter((c) => c.path === path).pop();
    expect(call, `request ${path}; asked: ${calls.map((c) => c.path).join(', ')}`).toBeDefined();
  });
  return call!;
}

const choose = (select: HTMLSelectElement, value: string) => {
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
};
const button = (name: string) => [...app.querySelectorAll('button')].find((b) => b.textContent?.trim() === name)!;

beforeEach(() => {
  calls.length = 0;
  document.body.innerHTML = '<div id="app"></div>';
  app = document.getElementById('app')!;
});

afterEach(() => render(null, app));

describe('lots page under answers out of order', () => {
  beforeEach(() => {
    setModel({
      state: {
        settings: { accounts: [{ id: 'a1', name: 'Первый' }, { id: 'a2', name: 'Второй' }] },
        combine: { accounts: [] },
      },
    });
    render(h(Lots, {}), app);
  });

  it('keeps the lots of the account chosen last when the earlier account answers after it', async () => {
    const first = await asked('/api/accounts/a1/lots?force=0');
    const firstJob = await asked('/api/accounts/a1/lots/bulk');
    choose(app.querySelector('[data-testid=account-picker]') as HTMLSelectElement, 'a2');
    const second = await asked('/api/accounts/a2/lots?force=0');
    const secondJob = await asked('/api/accounts/a2/lots/bulk');

    second.answer(snapshot('Лот второго', 3));
    secondJob.answer({ running: false, total: 0, done: 0 });
    await vi.waitFor(() => expect(text()).toContain('Лот второго'));
    first.answer(snapshot('Лот первого', 7));
    firstJob.answer({ kind: 'off', running: false, total: 5, done: 5, mass_off: [{ node: '501', offer: '1' }] });
    await settle();
    await settle();
    expect(text()).toContain('Лот второго');
    expect(text()).toContain('Всего 3');
    expect(text()).not.toContain('Лот первого');
    // Nor the bulk job of the first account, with its offer to switch its lots back on.
    expect(app.querySelector('[data-testid=bulk-job]')).toBeNull();
    expect(text()).not.toContain('Включить обратно');
  });

  it('keeps the reread category when a refresh from FunPay asked before it answers later', async () => {
    (await asked('/api/accounts/a1/lots?force=0')).answer(snapshot('Старый', 1));
    await vi.waitFor(() => expect(text()).toContain('Старый'));

    button('Обновить с FunPay').click();
    const refresh = await asked('/api/accounts/a1/lots?force=1');
    const category = [...app.querySelectorAll('select')].find((s) => s.querySelector('option[value="501"]'))!;
    choose(category, '501');
    await vi.waitFor(() => expect(button('Перечитать категорию')).toBeDefined());
    button('Перечитать категорию').click();
    const reread = await asked('/api/accounts/a1/lots?force=0&node=501');

    reread.answer(snapshot('Перечитанный', 2));
    await vi.waitFor(() => expect(text()).toContain('Перечитанный'));
    refresh.answer(snapshot('Из полного обновления', 9));
    await settle();
    await settle();
    expect(text()).toContain('Перечитанный');
    expect(text()).not.toContain('Из полного обновления');
  });

  it('drops the lots of an account whose later answer is an error, and says why', async () => {
    (await asked('/api/accounts/a1/lots?force=0')).answer(snapshot('Лот первого', 1));
    await vi.waitFor(() => expect(text()).toContain('Лот первого'));
    const { ApiError } = await import('../api');
    choose(app.querySelector('[data-testid=account-picker]') as HTMLSelectElement, 'a2');
    (await asked('/api/accounts/a2/lots?force=0')).fail(new ApiError(409, 'account_down', 'down'));
    await vi.waitFor(() => expect(text()).toContain('Аккаунт не запущен — запустите его, чтобы работать с лотами.'));
    expect(text()).not.toContain('Лот первого');
  });
});

describe('picture list under answers out of order', () => {
  it('shows the list read last when the read before it answers later', async () => {
    let reload: () => Promise<void> = async () => {};
    const Pictures = () => {
      const v = useVars();
      reload = v.reload;
      return h('ul', {}, v.images.map((im: any) => h('li', { key: im.name }, im.name)));
    };
    render(h(Pictures, {}), app);
    (await asked('/api/images')).answer({ items: [{ name: 'a.png' }, { name: 'b.png' }] });
    await vi.waitFor(() => expect(text()).toBe('a.pngb.png'));

    void reload(); // after deleting a.png
    const afterFirst = await asked('/api/images');
    void reload(); // after deleting b.png too
    const afterSecond = calls[calls.length - 1];
    expect(afterSecond).not.toBe(afterFirst);

    afterSecond.answer({ items: [] });
    await vi.waitFor(() => expect(text()).toBe(''));
    afterFirst.answer({ items: [{ name: 'b.png' }] });
    await settle();
    await settle();
    expect(text()).toBe('');
  });
});
