// The tray menu page: status, open, go to a section, raise now, quit. It talks to the window's script bridge when
// there is one, otherwise to the local API.
import { render } from 'preact';
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { get, post } from './api';
import { Json, raiseText, STATUS_NAMES } from './logic';
import './style.css';

type Bridge = Record<string, (...a: any[]) => Promise<any> | any>;

function bridge(): Bridge | null {
  const w = window as any;
  return w.pywebview?.api ?? w.zfTray ?? null;
}

async function call(name: string, ...args: any[]): Promise<any> {
  const b = bridge();
  if (b && typeof b[name] === 'function') return await b[name](...args);
  return null;
}

const GOTO: [string, string][] = [
  ['pending', 'Ждут вас'],
  ['lots', 'Лоты'],
  ['journal', 'Журнал'],
  ['stats', 'Статистика'],
  ['settings', 'Настройки'],
];

function Tray() {
  const [status, setStatus] = useState<Json>(null);
  const [note, setNote] = useState('');
  const load = async () => {
    let s = await call('tray_status').catch(() => null);
    if (!s || !Object.keys(s).length) {
      // No bridge (a browser tab): the same picture from the API.
      const st = await get('/api/state').catch(() => null);
      s = st && { accounts: st.combine?.accounts ?? [], pending: st.combine?.pending_count ?? 0, version: st.app?.version };
    }
    setStatus(s ?? {});
  };
  useEffect(() => {
    void load();
    const t = setInterval(load, 5000);
    const blur = () => void call('tray_close');
    addEventListener('blur', blur);
    return () => (clearInterval(t), removeEventListener('blur', blur));
  }, []);
  useLayoutEffect(() => {
    void call('tray_fit', document.getElementById('tray')?.scrollHeight ?? document.body.scrollHeight);
  }, [status, note]);
  const open = async (view?: string) => {
    if (bridge()) return view ? call('tray_goto', view) : call('tray_open');
    window.open('/' + location.search + (view ? `#/${view}` : ''), '_blank');
  };
  const raise = async () => {
    let n = 0;
    let running = 0;
    if (bridge()) {
      n = (await call('tray_raise'))?.categories ?? 0;
      running = accounts.length;
    } else
      for (const a of accounts) {
        const r: Json = await post(`/api/accounts/${a.id}/raise`).catch(() => ({}));
        if (r.ok) running++;
        n += r.categories ?? 0;
      }
    setNote(raiseText(running, n));
  };
  // A record from an older program may carry a count here: no rows then, rather than a page that fails to draw.
  const accounts: Json[] = Array.isArray(status?.accounts) ? status.accounts : [];
  return (
    <div id="tray" class="tray">
      <div class="brand">
        <img src="/logo.png" alt="" width={24} height={24} />
        <span>Zelvar FunPay</span>
      </div>
      {!status ? (
        <div class="muted small">…</div>
      ) : (
        <>
          {accounts.length === 0 && <div class="muted small">Аккаунтов в работе нет</div>}
          {accounts.map((a) => (
            <div key={a.id ?? a.name} class="row between small">
              <span>{a.name}</span>
              <span class={'badge st-' + a.status}>{STATUS_NAMES[a.status] ?? a.status}</span>
            </div>
          ))}
          {status.pending > 0 && (
            <button class="btn block" onClick={() => open('pending')}>
              Ждут вас: {status.pending}
            </button>
          )}
        </>
      )}
      <button class="btn primary block" onClick={() => open()}>
        Открыть
      </button>
      {GOTO.map(([k, v]) => (
        <button key={k} class="btn ghost block" onClick={() => open(k)}>
          {v}
        </button>
      ))}
      <button class="btn block" onClick={raise}>
        Поднять сейчас
      </button>
      {note && <div class="small muted">{note}</div>}
      <button class="btn danger block" onClick={() => (bridge() ? call('tray_quit') : post('/api/quit'))}>
        Выход
      </button>
    </div>
  );
}

render(<Tray />, document.getElementById('app')!);
