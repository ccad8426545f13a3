// The live model of the program: the state document and the journal, kept fresh by one /api/events long poll.
import { useEffect, useState } from 'preact/hooks';
import { get } from './api';
import { Entry, Json, mergeJournal, mergeLight, needsFullState, Revs, revsOf } from './logic';

export interface Model {
  state: Json | null;
  journal: Entry[];
  online: boolean;
  error: string;
}

let model: Model = { state: null, journal: [], online: false, error: '' };
const listeners = new Set<() => void>();

export function getModel() {
  return model;
}

export function setModel(patch: Partial<Model>) {
  model = { ...model, ...patch };
  listeners.forEach((l) => l());
}

export function useModel(): Model {
  const [, tick] = useState(0);
  useEffect(() => {
    const l = () => tick((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return model;
}

let revs: Revs | null = null;

export async function refreshState() {
  const s = await get('/api/state');
  revs = revsOf(s);
  setModel({ state: s, online: true, error: '' });
}

/** One long poll at a time, for the life of the page; a failure waits a little and tries again. */
export async function runEvents(stop: { stopped: boolean } = { stopped: false }) {
  try {
    await refreshState();
    const j = await get('/api/journal?limit=2000');
    setModel({ journal: mergeJournal([], j.items ?? []) });
  } catch (e: any) {
    setModel({ online: false, error: e?.message ?? String(e) });
  }
  while (!stop.stopped) {
    const since = model.journal.length ? model.journal[model.journal.length - 1].seq : 0;
    try {
      const ev = await get(`/api/events?since=${since}`);
      const patch: Partial<Model> = { online: true, error: '' };
      if (ev.items?.length) patch.journal = mergeJournal(model.journal, ev.items);
      if (needsFullState(revs, ev.state)) {
        setModel(patch);
        await refreshState();
      } else {
        patch.state = mergeLight(model.state, ev.state);
        setModel(patch);
      }
    } catch (e: any) {
      setModel({ online: false, error: e?.message ?? String(e) });
      await new Promise((r) => setTimeout(r, 2000));
    }
  }
}
