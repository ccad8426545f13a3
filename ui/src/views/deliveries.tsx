// Files delivered through the makers' server: the recent deliveries with a fresh link on request, and the hosted files.
import { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { get, post } from '../api';
import { clock, fileSize, hubItems, Json, productsByAsset } from '../logic';
import { useModel } from '../store';
import { Act, copy, Empty, ErrorBox, Loading, Unavailable, useLoad } from '../ui';

type Loaded = { data: Json; error: string; loading: boolean; reload: () => Promise<void> };

// One list read from the makers' server: its title with a refresh, the error, loading, or what an empty list means.
function HubCard(props: { title: string; testid: string; load: Loaded; empty: string | false; children: ComponentChildren }) {
  const l = props.load;
  return (
    <div class="card" data-testid={props.testid}>
      <div class="row between">
        <h3>{props.title}</h3>
        <Act run={l.reload} kind="ghost">
          Обновить
        </Act>
      </div>
      <ErrorBox text={l.error} />
      {l.loading && !l.data && <Loading />}
      {l.data && props.empty && <Empty>{props.empty}</Empty>}
      {props.children}
    </div>
  );
}

export function Deliveries() {
  const recent = useLoad(() => get('/api/recent'), []);
  const assets = useLoad(() => get('/api/assets'), []);
  if (recent.missing && assets.missing)
    return (
      <div class="view">
        <h2>Выдачи файлов</h2>
        <Unavailable />
      </div>
    );
  return (
    <div class="view">
      <h2>Выдачи файлов</h2>
      <p class="muted">
        Файлы товаров лежат на сервере Zelvar; покупатель получает ссылку и код. Если покупатель потерял ссылку или она истекла — выдайте её
        заново.
      </p>
      <Recent {...recent} />
      <Assets {...assets} />
    </div>
  );
}

function Recent(props: Loaded) {
  const items = hubItems(props.data);
  const [again, setAgain] = useState<Record<string, Json>>({});
  return (
    <HubCard title="Последние выдачи" testid="recent" load={props} empty={!items.length && 'Файлов ещё не выдавали.'}>
      {items.length > 0 && (
        <div class="table">
          {items.map((f) => {
            const id = String(f.id ?? f.fulfillment_id ?? '');
            const d = again[id];
            return (
              <div key={id} class="trow tall" data-testid="recent-row">
                <span class="w160 ellipsis">заказ {f.order_id ?? '—'}</span>
                <span class="grow ellipsis" title={f.name}>
                  {f.name || `файл ${f.asset_id ?? ''}`}
                </span>
                <span class="muted small w90">выдан {f.issued ?? 1}×</span>
                <span class="muted small w130">{f.at ? clock(Number(f.at)) : ''}</span>
                <Act
                  disabled={!id}
                  run={async () => {
                    const r = await post('/api/reissue', { fulfillment_id: Number(id) });
                    setAgain({ ...again, [id]: r });
                    await props.reload();
                  }}
                  testid="reissue"
                >
                  Выдать заново
                </Act>
                {d && <Reissued d={d} />}
              </div>
            );
          })}
        </div>
      )}
    </HubCard>
  );
}

// A fresh delivery: the text and links to pass on to the buyer.
function Reissued(props: { d: Json }) {
  const del = props.d?.deliverable ?? {};
  const files: Json[] = del.files ?? [];
  const text = [del.text, ...files.map((f) => `${f.name}: ${f.url}${f.code ? ` (код ${f.code})` : ''}`)].filter(Boolean).join('\n');
  return (
    <div class="quote small full" data-testid="reissued">
      {files.map((f, i) => (
        <div key={i}>
          <a href={f.url} target="_blank" rel="noreferrer">
            {f.name}
          </a>
          {f.code && <span class="muted"> · код {f.code}</span>}
        </div>
      ))}
      {!files.length && <div>{del.text || 'Сервер не вернул ссылку'}</div>}
      {text && (
        <button class="btn ghost" onClick={() => copy(text)}>
          Скопировать для покупателя
        </button>
      )}
    </div>
  );
}

function Assets(props: Loaded) {
  const { state } = useModel();
  const items = hubItems(props.data);
  const users = productsByAsset(state?.settings?.products_local);
  return (
    <HubCard title="Файлы на сервере" testid="assets" load={props} empty={!items.length && 'Файлов нет. Загрузите файл в товар вида «Файл» во вкладке «Товары».'}>
      {items.length > 0 && (
        <div class="table">
          {items.map((a) => (
            <div key={a.id} class="trow" data-testid="asset-row">
              <span class="grow ellipsis" title={a.name}>
                {a.name}
              </span>
              <span class="muted small w90 right">{fileSize(a.size)}</span>
              <span class="muted small w160 ellipsis">{users.get(String(a.id))?.join(', ') || 'не в товаре'}</span>
              <span class="muted small w130">{a.at ? clock(Number(a.at)) : ''}</span>
            </div>
          ))}
        </div>
      )}
    </HubCard>
  );
}
