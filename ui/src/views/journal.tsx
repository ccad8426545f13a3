// The journal, live: every event of the program, filtered by kind and text.
import { useMemo, useState } from 'preact/hooks';
import { clock, Entry, filterJournal, KIND_NAMES } from '../logic';
import { useModel } from '../store';
import { Empty, VirtualList } from '../ui';

export function JournalView() {
  const { journal } = useModel();
  const [kinds, setKinds] = useState<Set<string>>(new Set());
  const [q, setQ] = useState('');
  const shown = useMemo(() => filterJournal(journal, kinds, q).slice().reverse(), [journal, kinds, q]);
  const flip = (k: string) => {
    const s = new Set(kinds);
    s.has(k) ? s.delete(k) : s.add(k);
    setKinds(s);
  };
  return (
    <div class="view journal">
      <h2>Журнал</h2>
      <div class="row wrap toolbar">
        <input class="grow" placeholder="Поиск" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} data-testid="journal-search" />
        {Object.entries(KIND_NAMES).map(([k, v]) => (
          <button key={k} class={'chip k-' + k + (kinds.has(k) ? ' on' : '')} onClick={() => flip(k)} data-testid={`kind-${k}`}>
            {v}
          </button>
        ))}
      </div>
      {!journal.length ? (
        <Empty>Журнал пуст. Добавьте аккаунт — здесь появятся поднятия, сообщения, заказы и выдачи.</Empty>
      ) : (
        <VirtualList
          items={shown}
          rowHeight={30}
          testid="journal-list"
          class="table"
          render={(e: Entry) => (
            <div key={e.seq} class={'jrow k-' + e.kind + (e.level === 'err' ? ' err' : '')} data-testid="journal-row">
              <span class="muted w130">{clock(e.at)}</span>
              <span class={'kind k-' + e.kind}>{KIND_NAMES[e.kind] ?? e.kind}</span>
              <span class="muted w110 ellipsis">{e.account}</span>
              <span class="grow ellipsis" title={e.text}>
                {e.text}
              </span>
            </div>
          )}
        />
      )}
    </div>
  );
}
