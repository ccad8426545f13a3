// Backups of the settings and the move from FunPay Cardinal.
import { useState } from 'preact/hooks';
import { post, upload } from '../../api';
import { CARDINAL_PARTS, cardinalOptions, Json } from '../../logic';
import { refreshState } from '../../store';
import { Act, Field, Progress, Toggle, toast, Unavailable } from '../../ui';

export function Backup() {
  const [missing, setMissing] = useState(false);
  const [report, setReport] = useState<Json>(null);
  const [merge, setMerge] = useState(true);
  const [path, setPath] = useState('');
  const [preview, setPreview] = useState<Json>(null);
  const [options, setOptions] = useState<Record<string, boolean>>({});
  const [pct, setPct] = useState<number | null>(null);
  const [takeKey, setTakeKey] = useState(false);
  const [accountName, setAccountName] = useState('');
  const [imported, setImported] = useState<Json>(null);
  const guard = async <T,>(p: Promise<T>) => {
    try {
      return await p;
    } catch (e: any) {
      if (e?.status === 404 && e?.message === 'нет такого адреса') setMissing(true);
      throw e;
    }
  };
  if (missing) return <div class="view"><h2>Копии и импорт</h2><Unavailable /></div>;
  return (
    <div class="view">
      <h2>Копии и импорт</h2>
      <div class="card">
        <h3>Копия настроек</h3>
        <p class="muted">Правила, товары со складом, сопоставления, чёрный список и шаблоны — в один файл. Ключи аккаунтов в копию не попадают.</p>
        <div class="row wrap">
          <Act
            run={async () => {
              const r = await guard(post('/api/backup'));
              toast(`Копия сохранена: ${r.path}`);
              await post('/api/reveal', { path: r.path }).catch(() => {});
            }}
            kind="primary"
          >
            Сохранить копию
          </Act>
          <Toggle checked={merge} onChange={setMerge} label="Объединить с текущими (иначе заменить списки)" />
          <input
            type="file"
            accept=".json"
            onChange={async (e) => {
              const f = (e.target as HTMLInputElement).files?.[0];
              if (!f) return;
              try {
                const r = await guard(upload(`/api/backup/restore?merge=${merge ? 1 : 0}`, f));
                setReport(r);
                await refreshState();
              } catch (x: any) {
                toast(x.message, true);
              }
            }}
          />
        </div>
        {report && (
          <div class="quote small">
            Восстановлено: правил {report.autoreplies}, товаров {report.products}, сопоставлений {report.mappings}, ЧС {report.blacklist}, шаблонов {report.templates}, настроек {report.keys}
          </div>
        )}
      </div>
      <div class="card">
        <h3>Перенос из FunPay Cardinal</h3>
        <div class="row wrap">
          <Field label="Папка Cardinal или архив">
            <input value={path} placeholder="C:\FunPayCardinal" onInput={(e) => setPath((e.target as HTMLInputElement).value)} data-testid="cardinal-path" />
          </Field>
          <input
            type="file"
            accept=".zip"
            onChange={async (e) => {
              const f = (e.target as HTMLInputElement).files?.[0];
              if (!f) return;
              try {
                setPct(0);
                const r = await guard(upload('/api/cardinal/upload', f, setPct));
                setPath(r.path);
              } catch (x: any) {
                toast(x.message, true);
              } finally {
                setPct(null);
              }
            }}
          />
          <Act disabled={!path} run={async () => (setImported(null), setPreview(await guard(post('/api/cardinal/preview', { path }))))} testid="cardinal-preview-btn">
            Посмотреть, что перенесётся
          </Act>
        </div>
        {pct !== null && <Progress value={pct * 100} label={`Загрузка ${Math.round(pct * 100)}%`} />}
        {preview && (
          <div class="col-gap" data-testid="cardinal-preview">
            {CARDINAL_PARTS.map(([k, label]) => (
              <Toggle
                key={k}
                checked={options[k] !== false}
                onChange={(v) => setOptions({ ...options, [k]: v })}
                label={`${label}: ${found(preview[k])}`}
              />
            ))}
            {preview.golden_key && (
              <div class="row wrap">
                <Toggle checked={takeKey} onChange={setTakeKey} label="Добавить найденный golden_key как новый аккаунт" testid="cardinal-account" />
                {takeKey && (
                  <Field label="Название аккаунта">
                    <input value={accountName} placeholder="Перенесённый" onInput={(e) => setAccountName((e.target as HTMLInputElement).value)} data-testid="cardinal-account-name" />
                  </Field>
                )}
              </div>
            )}
            {(preview.notes ?? []).map((n: string, i: number) => (
              <div key={i} class="warn-text small">
                {n}
              </div>
            ))}
            <Act
              kind="primary"
              testid="cardinal-import"
              run={async () => {
                const r = await guard(post('/api/cardinal/import', { path, options: cardinalOptions(preview, options, takeKey, accountName) }));
                setImported(r);
                await refreshState();
              }}
              done="Перенос закончен"
            >
              Перенести
            </Act>
            {imported && (
              <div class="quote small" data-testid="cardinal-report">
                Перенесено: настроек {imported.settings ?? 0}, автоответов {imported.autoreplies ?? 0}, товаров {imported.products ?? 0}, правил выдачи{' '}
                {imported.mappings ?? 0}, в чёрный список {imported.blacklist ?? 0}
                {imported.account ? `, добавлен аккаунт «${imported.account.name}»` : ''}.
                {(imported.skipped ?? []).length > 0 && <div class="muted">Пропущено как уже существующее: {imported.skipped.length}</div>}
              </div>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

// How much of a part the preview found: a list's length, the keys of a record.
const found = (v: Json) => (Array.isArray(v) ? v.length : v && typeof v === 'object' ? Object.keys(v).length : 0);
