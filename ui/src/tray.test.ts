// @vitest-environment happy-dom
// The tray menu page drawn against a stubbed window bridge, as the menu window runs it: the status record the program
// answers lists the accounts row by row, and a record of another shape never stops the page from drawing.
import { afterEach, describe, expect, it, vi } from 'vitest';

async function drawTray(status: unknown): Promise<HTMLElement> {
  document.body.innerHTML = '<div id="app"></div>';
  (window as any).zfTray = {
    tray_status: vi.fn(async () => status),
    tray_fit: vi.fn(async () => ({ ok: true })),
    tray_close: vi.fn(async () => ({ ok: true })),
  };
  vi.resetModules();
  await import('./tray');
  const app = document.getElementById('app')!;
  await vi.waitFor(() => expect(app.textContent).toContain('Открыть'));
  await vi.waitFor(() => expect(app.textContent).not.toContain('…'));
  return app;
}

describe('tray page', () => {
  afterEach(() => {
    vi.clearAllTimers();
    delete (window as any).zfTray;
  });

  it('lists the accounts of the status record with their state and the orders waiting', async () => {
    const app = await drawTray({
      version: '2.1.0',
      accounts: [
        { id: 'a1', name: 'Главный', status: 'running' },
        { id: 'a2', name: 'Второй', status: 'expired' },
      ],
      running: 1,
      errors: 1,
      raised: 0,
      replied: 0,
      delivered: 0,
      pending: 3,
    });
    const rows = [...app.querySelectorAll('.row.between')].map((r) => r.textContent);
    expect(rows).toEqual(['Главныйработает', 'Второйключ устарел']);
    expect(app.textContent).toContain('Ждут вас: 3');
    expect(app.textContent).not.toContain('Аккаунтов в работе нет');
  });

  it.each([
    ['no accounts', { accounts: [], pending: 0 }],
    ['a count where the list belongs', { accounts: 2, running: 2, pending: 0 }],
  ])('draws the menu for %s', async (_name, status) => {
    const app = await drawTray(status);
    expect(app.textContent).toContain('Аккаунтов в работе нет');
    expect(app.textContent).toContain('Выход');
  });
});
