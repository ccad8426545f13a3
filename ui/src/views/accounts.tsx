// Overview and accounts: who works, how healthy the sessions are, the money of today, and adding a key.
import { useState } from 'preact/hooks';
import { del, get, post } from '../api';
import { accountPatch, health, joinAccounts, Json, money, proxyValid, raiseText, STATUS_NAMES, until } from '../logic';
import { refreshState, useModel } from '../store';
import { Act, Empty, Field, now, Toggle, toast } from '../ui';

export function AddAccount(props: { compact?: boolean }) {
  const [key, setKey] = useState('');
  const [name, setName] = useState('');
  const [start, setStart] = useState(true);
  const add = async () => {
    if (key.trim().length < 16) throw new Error('golden_key слишком короткий — скопируйте значение cookie целиком.');
    await post('/api/accounts', { golden_key: key.trim(), name: name.trim() || 'Аккаунт', start });
    setKey('');
    setName('');
    await refreshState();
  };
  return (
    <div class="card add-account">
      <h3>Добавить аккаунт</h3>
      <div class="row wrap">
        <Field label="golden_key">
          <input
            type="password"
            value={key}
            placeholder="32 символа из cookie golden_key"
            onInput={(e) => setKey((e.target as HTMLInputElement).value)}
            data-testid="add-key"
          />
        </Field>
        <Field label="Название">
          <input
            value={name}
            placeholder="Аккаунт"
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
            data-testid="add-name"
          />
        </Field>
        {!props.compact && <Toggle checked={start} onChange={setStart} label="Сразу запустить" />}
        <Act run={add} kind="primary" done="Аккаунт добавлен" testid="add-account">
          Добавить
        </Act>
      </div>
    </div>
  );
}

function StatusBadge(props: { w: Json }) {
  const st = props.w?.status ?? 'stopped';
  return (
    <span class={'badge st-' + st} data-testid="status">
      {STATUS_NAMES[st] ?? st}
    </span>
  );
}

function HealthLine(props: { w: Json }) {
  const h = health(props.w, now());
  if (h.level === 'none') return null;
  return (
    <div class={'health h-' + h.level} data-testid="health">
      <span class="dot" />
      {h.text.join(' · ')}
    </div>
  );
}

export function Overview(props: { go: (v: string) => void }) {
  const { state } = useModel();
  if (!state) return null;
  const accounts = joinAccounts(state.settings?.accounts, state.combine?.accounts);
  const st = state.stats ?? {};
  const pending = state.combine?.pending_count ?? st.pending ?? 0;
  if (!accounts.length)
    return (
      <div class="view">
        <h2>Добро пожаловать в Zelvar FunPay</h2>
        <div class="card intro">
          <p>
            Программа работает от имени вашего аккаунта FunPay по ключу <b>golden_key</b> — это cookie, которую FunPay
            ставит после входа, она заменяет логин и пароль.
          </p>
          <p>
            Найти её просто: войдите на funpay.com в браузере, откройте инструменты разработчика (F12) → «Application» /
            «Хранилище» → Cookies → funpay.com и скопируйте значение <b>golden_key</b>.
          </p>
        </div>
        <AddAccount compact />
      </div>
    );
  const m = st.money;
  return (
    <div class="view">
      <h2>Обзор</h2>
      <div class="tiles">
        <Tile label="Поднято" value={st.raised} />
        <Tile label="Ответов" value={st.replied} />
        <Tile label="Заказов" value={st.orders} />
        <Tile label="Выдано" value={st.delivered} />
        <Tile label="Ошибок" value={st.errors} />
        <button class={'tile link' + (pending ? ' hot' : '')} onClick={() => props.go('pending')} data-testid="tile-pending">
          <span class="tile-v">{pending}</span>
          <span class="tile-l">ждут вас</span>
        </button>
      </div>
      {m && (
        <div class="tiles">
          <Tile label="Сегодня" value={money(m.today?.sum)} sub={`${m.today?.count ?? 0} заказов, чистыми ${money(m.today?.net)}`} />
          <Tile label="Вчера" value={money(m.yesterday?.sum)} sub={`${m.yesterday?.count ?? 0} заказов, чистыми ${money(m.yesterday?.net)}`} />
          <Tile label="Баланс" value={money(m.balance_rub)} />
        </div>
      )}
      <h3>Аккаунты</h3>
      <div class="cards">
        {accounts.map((a) => (
          <AccountCard key={a.id} a={a} />
        ))}
      </div>
    </div>
  );
}

function Tile(props: { label: string; value: unknown; sub?: string }) {
  return (
    <div class="tile">
      <span class="tile-v">{String(props.value ?? 0)}</span>
      <span class="tile-l">{props.label}</span>
      {props.sub && <span class="tile-s">{props.sub}</span>}
    </div>
  );
}

function AccountCard(props: { a: Json }) {
  const w = props.a.worker;
  const t = now();
  const nextRaise = (w?.categories ?? []).map((c: Json) => c.next_raise).filter((x: number) => x > 0);
  return (
    <div class="card account" data-testid={`account-${props.a.id}`}>
      <div class="row between">
        <b>{props.a.name}</b>
        <StatusBadge w={w} />
      </div>
      <div class="muted">{w ? w.detail : 'не запущен'}</div>
      <HealthLine w={w} />
      {nextRaise.length > 0 && <div class="muted small">следующее поднятие {until(Math.min(...nextRaise), t)}</div>}
      {w?.status === 'challenge' && (
        <div class="challenge">
          <p>FunPay попросил подтвердить, что вы человек. Откройте funpay.com в браузере, пройдите проверку и нажмите «Продолжить».</p>
          <Act run={() => post('/api/open', { url: 'https://funpay.com/' })} kind="ghost">
            Открыть FunPay
          </Act>
          <Act run={() => post(`/api/accounts/${props.a.id}/resume`).then(refreshState)} kind="primary" done="Продолжаем" testid="resume">
            Продолжить
          </Act>
        </div>
      )}
      {w?.status === 'expired' && <p class="warn-text">Ключ устарел — вставьте новый golden_key во вкладке «Аккаунты».</p>}
    </div>
  );
}

export function Accounts() {
  const { state } = useModel();
  if (!state) return null;
  const accounts = joinAccounts(state.settings?.accounts, state.combine?.accounts);
  return (
    <div class="view">
      <div class="row between">
        <h2>Аккаунты</h2>
        <div class="row">
          <Act run={() => post('/api/start').then(refreshState)} done="Запускаю все">
            Запустить все
          </Act>
          <Act run={() => post('/api/stop').then(refreshState)} done="Все остановлены">
            Остановить все
          </Act>
        </div>
      </div>
      <AddAccount />
      {!accounts.length && <Empty>Аккаунтов нет. Вставьте golden_key выше — и программа начнёт работу.</Empty>}
      {accounts.map((a) => (
        <AccountEditor key={a.id} a={a} />
      ))}
    </div>
  );
}

function AccountEditor(props: { a: Json }) {
  const a = props.a;
  const w = a.worker;
  const [name, setName] = useState(a.name ?? '');
  const [key, setKey] = useState('');
  const [proxy, setProxy] = useState('');
  const [dropProxy, setDropProxy] = useState(false);
  const upd = (body: Json) => post(`/api/accounts/${a.id}`, body).then(refreshState);
  const flag = (k: string) => a[k] !== false;
  const patch = accountPatch(a, { name, key, proxy, dropProxy });
  return (
    <div class="card account-edit" data-testid={`acc-${a.id}`}>
      <div class="row between">
        <b>{a.name}</b>
        <span class="row">
          <StatusBadge w={w} />
          <span class="muted small">{w?.detail}</span>
        </span>
      </div>
      <HealthLine w={w} />
      <div class="row wrap">
        <Toggle checked={flag('enabled')} onChange={(v) => upd({ enabled: v })} label="Включён" />
        <Toggle checked={flag('raise_on')} onChange={(v) => upd({ raise_on: v })} label="Поднятие" />
        <Toggle checked={flag('reply_on')} onChange={(v) => upd({ reply_on: v })} label="Ответы" />
        <Toggle checked={flag('orders_on')} onChange={(v) => upd({ orders_on: v })} label="Заказы и выдача" />
      </div>
      <div class="row wrap">
        <Field label="Название">
          <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} data-testid="acc-name" />
        </Field>
        <Field label="Новый golden_key" hint="пусто — оставить прежний">
          <input type="password" value={key} onInput={(e) => setKey((e.target as HTMLInputElement).value)} />
        </Field>
        <Field
          label="Прокси"
          hint={a.has_proxy ? `задан${a.proxy_host ? `: ${a.proxy_host}` : ''}; пусто — прежний` : 'http://логин:пароль@хост:порт или socks5://…'}
        >
          <input value={proxy} onInput={(e) => setProxy((e.target as HTMLInputElement).value)} data-testid="acc-proxy" />
        </Field>
        {a.has_proxy && !proxy.trim() && <Toggle checked={dropProxy} onChange={setDropProxy} label="Убрать прокси" testid="acc-drop-proxy" />}
        <Act
          disabled={!Object.keys(patch).length}
          run={async () => {
            if (!proxyValid(proxy)) throw new Error('Прокси вида http://логин:пароль@хост:порт или socks5://…');
            await upd(patch);
            setKey('');
            setProxy('');
            setDropProxy(false);
          }}
          done="Сохранено"
          testid="acc-save"
        >
          Сохранить
        </Act>
      </div>
      <div class="row wrap">
        {w ? (
          <Act run={() => post(`/api/accounts/${a.id}/stop`).then(refreshState)} done="Остановлен">
            Остановить
          </Act>
        ) : (
          <Act run={() => post(`/api/accounts/${a.id}/start`).then(refreshState)} done="Запускаю" kind="primary">
            Запустить
          </Act>
        )}
        <Act
          run={async () => {
            const r = await post(`/api/accounts/${a.id}/raise`);
            toast(raiseText(r.ok ? 1 : 0, r.categories ?? 0), !r.ok);
          }}
          disabled={!w}
          testid="raise-now"
        >
          Поднять сейчас
        </Act>
        {w?.status === 'challenge' && (
          <Act run={() => post(`/api/accounts/${a.id}/resume`).then(refreshState)} kind="primary">
            Продолжить
          </Act>
        )}
        <Act
          run={async () => {
            const r = await get(`/api/accounts/${a.id}/proxy/check`);
            toast(r.ok ? `Прокси работает: вошли как ${r.user} (${r.user_id})` : `Прокси: ${r.message}`, !r.ok);
          }}
        >
          Проверить прокси
        </Act>
        <Act
          run={() => del(`/api/accounts/${a.id}`).then(refreshState)}
          kind="danger"
          confirm={`Удалить аккаунт «${a.name}»? Программа перестанет с ним работать.`}
          done="Аккаунт удалён"
        >
          Удалить
        </Act>
      </div>
    </div>
  );
}
