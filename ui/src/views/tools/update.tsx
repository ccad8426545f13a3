// Updates: the installed and the latest version, and the update with its progress.
import { post } from '../../api';
import { useModel } from '../../store';
import { Act, Progress } from '../../ui';

export function Update() {
  const { state } = useModel();
  const u = state?.update ?? {};
  const work = u.phase === 'work';
  return (
    <div class="view">
      <h2>Обновление</h2>
      <div class="card">
        <div>
          Установлена версия <b>{state?.app?.version}</b>
          {u.latest ? `, последняя — ${u.latest}` : ''}
        </div>
        {u.update_available && <div class="ok-text">Доступна новая версия.</div>}
        {u.force_update && <div class="warn-text">Эта версия больше не поддерживается — обновитесь, чтобы аккаунты заработали.</div>}
        {u.notes && <div class="quote small">{u.notes}</div>}
        {work && <Progress value={u.pct ?? 0} label={u.text || `${u.pct}%`} />}
        {!work && u.text && <div class="small">{u.text}</div>}
        {u.error && <div class="warn-text">{u.error}</div>}
        <div class="row">
          <Act
            kind="primary"
            disabled={work || !u.update_available}
            run={async () => {
              const r = await post('/api/update/start', {});
              if (!r.ok)
                throw new Error(
                  { not_frozen: 'Обновление работает только в установленной программе', already: 'Обновление уже идёт', no_url: 'Сервер не дал адрес обновления', unavailable: 'Обновление недоступно в этой сборке' }[
                    r.error as string
                  ] ?? r.error,
                );
            }}
          >
            Обновить
          </Act>
          {work && !u.final && (
            <Act run={() => post('/api/update/cancel')} kind="danger" done="Обновление отменено">
              Отменить
            </Act>
          )}
        </div>
      </div>
    </div>
  );
}
