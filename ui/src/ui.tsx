// Shared pieces: buttons that show their progress and error, notices, fields, the virtual list.
import { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, unavailable } from './api';
import { windowRange } from './logic';

type Toast = { id: number; text: string; bad: boolean };
let toasts: Toast[] = [];
let toastSeq = 0;
const toastListeners = new Set<() => void>();

export function toast(text: string, bad = false) {
  const t = { id: ++toastSeq, text, bad };
  toasts = [...toasts.slice(-4), t];
  toastListeners.forEach((l) => l());
  setTimeout(() => {
    toasts = toasts.filter((x) => x !== t);
    toastListeners.forEach((l) => l());
  }, bad ? 8000 : 4000);
}

export function Toasts() {
  const [, tick] = useState(0);
  useEffect(() => {
    const l = () => tick((n) => n + 1);
    toastListeners.add(l);
    return () => void toastListeners.delete(l);
  }, []);
  return (
    <div class="toasts" role="status">
      {toasts.map((t) => (
        <div key={t.id} class={'toast' + (t.bad ? ' bad' : '')}>
          {t.text}
        </div>
      ))}
    </div>
  );
}

/** A button that runs an async action, shows that it works, and says in the seller's words what went wrong. */
export function Act(props: {
  run: () => Promise<unknown> | unknown;
  children: ComponentChildren;
  done?: string;
  kind?: 'primary' | 'danger' | 'ghost';
  disabled?: boolean;
  title?: string;
  confirm?: string;
  testid?: string;
}) {
  const [busy, setBusy] = useState(false);
  const click = async () => {
    if (props.confirm && !window.confirm(props.confirm)) return;
    setBusy(true);
    try {
      await props.run();
      if (props.done) toast(props.done);
    } catch (e) {
      toast(unavailable(e) ? UNAVAILABLE : errorText(e), true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <button
      class={'btn ' + (props.kind ?? '') + (busy ? ' busy' : '')}
      disabled={busy || props.disabled}
      title={props.title}
      onClick={click}
      data-testid={props.testid}
    >
      {busy && <span class="spin" />}
      {props.children}
    </button>
  );
}

export function Empty(props: { children: ComponentChildren }) {
  return <div class="empty">{props.children}</div>;
}

const UNAVAILABLE = 'Эта функция недоступна в этой сборке программы.';

export function Unavailable() {
  return <div class="empty">{UNAVAILABLE}</div>;
}

/** Loads data for an area: loading, the error in the seller's words, or "not in this build" for a missing route. */
export function useLoad<T>(load: () => Promise<T>, deps: unknown[]) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState('');
  const [missing, setMissing] = useState(false);
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  // Only the latest request counts: an answer to an earlier one that arrives after it is dropped. `loadWith` asks once
  // with other parameters (a forced refresh, one category) under the same rule.
  const loadWith = async (next: () => Promise<T>) => {
    const my = ++seq.current;
    setLoading(true);
    try {
      const d = await next();
      if (my === seq.current) {
        setData(d);
        setError('');
        setMissing(false);
      }
    } catch (e) {
      if (my === seq.current) {
        setMissing(unavailable(e));
        setError(errorText(e));
      }
    } finally {
      if (my === seq.current) setLoading(false);
    }
  };
  const reload = () => loadWith(load);
  useEffect(() => void reload(), deps);
  return { data, error, missing, loading, reload, loadWith, setData };
}

export function Loading(props: { what?: string }) {
  return (
    <div class="loading">
      <span class="spin" /> {props.what ?? 'Загружаю…'}
    </div>
  );
}

export function ErrorBox(props: { text: string }) {
  return props.text ? <div class="error-box">{props.text}</div> : null;
}

export function Field(props: { label: string; hint?: string; children: ComponentChildren }) {
  return (
    <label class="field">
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint && <span class="hint">{props.hint}</span>}
    </label>
  );
}

export function Toggle(props: { checked: boolean; onChange: (v: boolean) => void; label: string; testid?: string }) {
  return (
    <label class="toggle">
      <input
        type="checkbox"
        checked={props.checked}
        onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)}
        data-testid={props.testid}
      />
      <span>{props.label}</span>
    </label>
  );
}

export function Progress(props: { value: number; total?: number; label?: string }) {
  const pct = props.total ? (props.value / Math.max(1, props.total)) * 100 : props.value;
  return (
    <div class="progress" role="progressbar" aria-valuenow={Math.round(pct)}>
      <div class="bar" style={{ width: `${Math.min(100, Math.max(0, pct))}%` }} />
      {props.label && <span class="progress-label">{props.label}</span>}
    </div>
  );
}

/** Draws only the rows in view: thousands of lots or journal entries stay quick. */
export function VirtualList<T>(props: {
  items: T[];
  rowHeight: number;
  render: (item: T, i: number) => ComponentChildren;
  class?: string;
  testid?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState(0);
  const [height, setHeight] = useState(600);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    setHeight(el.clientHeight);
    return () => ro.disconnect();
  }, []);
  const r = windowRange(scroll, height, props.rowHeight, props.items.length);
  const rows: ComponentChildren[] = [];
  for (let i = r.first; i < r.last; i++) rows.push(props.render(props.items[i], i));
  return (
    <div
      ref={ref}
      class={'vlist ' + (props.class ?? '')}
      data-testid={props.testid}
      onScroll={(e) => setScroll((e.target as HTMLDivElement).scrollTop)}
    >
      <div style={{ height: `${r.total}px`, position: 'relative' }}>
        <div style={{ position: 'absolute', top: `${r.top}px`, left: 0, right: 0 }}>{rows}</div>
      </div>
    </div>
  );
}

export function Modal(props: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  return (
    <div class="modal-back" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class={'modal' + (props.wide ? ' wide' : '')} role="dialog" aria-label={props.title}>
        <div class="modal-head">
          <h3>{props.title}</h3>
          <button class="btn ghost" onClick={props.onClose} aria-label="Закрыть">
            ✕
          </button>
        </div>
        <div class="modal-body">{props.children}</div>
      </div>
    </div>
  );
}

export function copy(text: string) {
  const done = () => toast('Скопировано');
  if (navigator.clipboard?.writeText) return navigator.clipboard.writeText(text).then(done, () => fallbackCopy(text));
  fallbackCopy(text);
}

function fallbackCopy(text: string) {
  const ta = document.createElement('textarea');
  ta.value = text;
  document.body.appendChild(ta);
  ta.select();
  document.execCommand('copy');
  ta.remove();
  toast('Скопировано');
}

export const now = () => Date.now() / 1000;
