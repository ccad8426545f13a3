import { afterEach, describe, expect, it, vi } from 'vitest';
import { setToken } from './api';
import { getModel, runEvents, setModel } from './store';

// A stand-in for the program: the state document, the journal and a scripted series of event answers.
function fakeProgram(events: any[]) {
  const calls: string[] = [];
  let stateRev = 1;
  const stop = { stopped: false };
  const fetchMock = vi.fn(async (url: string, init: any) => {
    calls.push(url);
    expect(init.headers['X-ZF-Token']).toBe('tok');
    const body = (() => {
      if (url === '/api/state') return { settings_rev: stateRev, manifest_rev: 0, settings: { v: stateRev }, combine: { pending_rev: 0, pending: [], accounts: [] } };
      if (url.startsWith('/api/journal')) return { items: [{ seq: 1, at: 1, kind: 'info', text: 'старт', account: '' }] };
      const ev = events.shift();
      if (!events.length) stop.stopped = true;
      if (ev.settings_rev) stateRev = ev.settings_rev;
      return { items: ev.items, state: { settings_rev: ev.settings_rev ?? 1, manifest_rev: 0, settings: null, manifest: null, combine: { pending_rev: 0, pending: null, accounts: ev.accounts ?? [] } } };
    })();
    return { status: 200, text: async () => JSON.stringify(body) } as any;
  });
  vi.stubGlobal('fetch', fetchMock);
  return { calls, stop };
}

afterEach(() => {
  vi.unstubAllGlobals();
  setModel({ state: null, journal: [], online: false, error: '' });
});

describe('the event loop', () => {
  it('follows the journal and reads the full state only when a revision moved', async () => {
    setToken('tok');
    const p = fakeProgram([
      { items: [{ seq: 2, at: 2, kind: 'raise', text: 'Подняли', account: 'A' }], accounts: [{ id: 'a', status: 'running' }] },
      { items: [], settings_rev: 2 },
      { items: [{ seq: 3, at: 3, kind: 'order', text: 'Заказ', account: 'A' }], settings_rev: 2 },
    ]);
    await runEvents(p.stop);
    expect(p.calls).toEqual([
      '/api/state',
      '/api/journal?limit=2000',
      '/api/events?since=1',
      '/api/events?since=2',
      '/api/state',
      '/api/events?since=2',
    ]);
    const m = getModel();
    expect(m.journal.map((e) => e.seq)).toEqual([1, 2, 3]);
    expect(m.state.settings).toEqual({ v: 2 });
    expect(m.online).toBe(true);
  });
});
