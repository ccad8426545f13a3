// The interface: one page, sections chosen by the address's hash, fed by the event stream.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { getToken } from './api';
import { Json } from './logic';
import { runEvents, useModel } from './store';
import { Loading, Toasts } from './ui';
import { Accounts, Overview } from './views/accounts';
import { Chat } from './views/chat';
import { Deliveries } from './views/deliveries';
import { JournalView } from './views/journal';
import { Lots } from './views/lots';
import { Pending } from './views/pending';
import { Products } from './views/products';
import { Rules } from './views/rules';
import { Settings } from './views/settings';
import { Stats } from './views/stats';
import { Backup, Dumping, Packs, Remote, Update } from './views/tools';
import './style.css';

export const SECTIONS: [string, string][] = [
  ['overview', 'Обзор'],
  ['accounts', 'Аккаунты'],
  ['lots', 'Лоты'],
  ['products', 'Товары'],
  ['deliveries', 'Выдачи файлов'],
  ['rules', 'Правила'],
  ['pending', 'Ждут вас'],
  ['chat', 'Чат'],
  ['journal', 'Журнал'],
  ['stats', 'Статистика'],
  ['dumping', 'Демпинг'],
  ['packs', 'Наборы'],
  ['remote', 'Telegram'],
  ['settings', 'Настройки'],
  ['backup', 'Копии и импорт'],
  ['update', 'Обновление'],
];

const sectionOf = () => {
  const h = location.hash.replace(/^#\/?/, '');
  return SECTIONS.some(([k]) => k === h) ? h : 'overview';
};

function App() {
  const { state, online, error } = useModel();
  const [view, setView] = useState(sectionOf());
  const [arg, setArg] = useState<Json>(null);
  useEffect(() => {
    const on = () => setView(sectionOf());
    addEventListener('hashchange', on);
    return () => removeEventListener('hashchange', on);
  }, []);
  const go = (v: string, a?: Json) => {
    setArg(a ?? null);
    location.hash = '/' + v;
    setView(v);
  };
  if (!getToken())
    return (
      <div class="boot">
        <h1>Zelvar FunPay</h1>
        <p>Откройте интерфейс по ссылке, которую даёт программа: запустите её ещё раз или возьмите адрес с токеном из instance.json.</p>
      </div>
    );
  if (!state)
    return <div class="boot">{error ? <p class="warn-text">{error}</p> : <Loading what="Подключаюсь к программе…" />}</div>;
  const pending = state.combine?.pending_count ?? 0;
  const trouble = (state.combine?.accounts ?? []).some((a: Json) => a.status === 'challenge' || a.status === 'expired');
  return (
    <div class="app">
      <nav class="side">
        <div class="brand">
          <img src="/logo.png" alt="" width={28} height={28} />
          <span>Zelvar FunPay</span>
        </div>
        {SECTIONS.map(([k, v]) => (
          <a key={k} href={`#/${k}`} class={'nav' + (view === k ? ' on' : '')} onClick={() => setArg(null)} data-testid={`nav-${k}`}>
            {v}
            {k === 'pending' && pending > 0 && <span class="count">{pending}</span>}
            {k === 'overview' && trouble && <span class="count bad">!</span>}
          </a>
        ))}
        <div class={'conn' + (online ? ' on' : '')}>{online ? 'на связи' : 'нет связи с программой'}</div>
        <div class="muted small ver">версия {state.app?.version}</div>
      </nav>
      <main>
        {view === 'overview' && <Overview go={go} />}
        {view === 'accounts' && <Accounts />}
        {view === 'lots' && <Lots />}
        {view === 'products' && <Products />}
        {view === 'deliveries' && <Deliveries />}
        {view === 'rules' && <Rules />}
        {view === 'pending' && <Pending go={go} />}
        {view === 'chat' && <Chat arg={arg} key={JSON.stringify(arg)} />}
        {view === 'journal' && <JournalView />}
        {view === 'stats' && <Stats />}
        {view === 'dumping' && <Dumping />}
        {view === 'packs' && <Packs />}
        {view === 'remote' && <Remote />}
        {view === 'settings' && <Settings />}
        {view === 'backup' && <Backup />}
        {view === 'update' && <Update />}
      </main>
      <Toasts />
    </div>
  );
}

render(<App />, document.getElementById('app')!);
if (getToken()) void runEvents();
