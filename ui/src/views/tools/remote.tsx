// The Telegram remote: the link with the bot and what it reports, when.
import { get, post } from '../../api';
import { clock, Json } from '../../logic';
import { refreshState, useModel } from '../../store';
import { Act, ErrorBox, Field, Loading, Toggle, Unavailable, useLoad } from '../../ui';

export const PULT_SETTINGS = ['pult_on', 'pult_summary', 'pult_kinds', 'pult_quiet_from', 'pult_quiet_to'];

const PULT_KINDS: Record<string, string> = {
  order: 'новый заказ',
  message: 'сообщение покупателя',
  question: 'вопрос',
  pending: 'ждут вас',
  delivered: 'выдано',
  review: 'отзыв',
  confirmed: 'подтверждение',
  wake: 'вызов продавца',
  trouble: 'проблема с аккаунтом',
  sras: 'ограничения рейтинга',
  stock_empty: 'склад пуст',
};

export function Remote() {
  const { state } = useModel();
  const { data, error, missing, loading, reload } = useLoad(() => get('/api/pult'), []);
  const s = state?.settings ?? {};
  const save = (body: Json) => post('/api/settings', body).then(refreshState);
  const kinds = s.pult_kinds ?? {};
  return (
    <div class="view">
      <h2>Telegram-пульт</h2>
      {missing ? (
        <Unavailable />
      ) : (
        <>
          <ErrorBox text={error} />
          {loading && !data && <Loading />}
          {data && (
            <div class="card">
              <div>Связь с ботом: {data.linked ? 'чат привязан' : data.linked === false ? 'чат не привязан — откройте бота Zelvar в Telegram' : 'ещё не проверена'}</div>
              <div class="small muted">
                {data.last_ok ? `последний обмен ${clock(data.last_ok)}` : 'обменов ещё не было'} · в очереди {data.queued ?? 0} · {data.running ? 'работает' : 'остановлен'}
              </div>
              {data.last_error && <div class="warn-text small">{data.last_error}</div>}
              <Act run={async () => (await post('/api/pult/test'), reload())} done="Проверочное сообщение поставлено в очередь">
                Отправить проверку
              </Act>
            </div>
          )}
          <div class="card">
            <Toggle checked={!!s.pult_on} onChange={(v) => save({ pult_on: v })} label="Пульт включён" />
            <Toggle checked={s.pult_summary !== false} onChange={(v) => save({ pult_summary: v })} label="Сводка за день" />
            <h4>О чём сообщать</h4>
            <div class="row wrap">
              {Object.entries(PULT_KINDS).map(([k, v]) => (
                <Toggle key={k} checked={kinds[k] ?? ['order', 'question', 'pending', 'review', 'wake', 'trouble', 'sras', 'stock_empty'].includes(k)} onChange={(x) => save({ pult_kinds: { ...kinds, [k]: x } })} label={v} />
              ))}
            </div>
            <div class="row">
              <Field label="Тихие часы с">
                <input type="number" min={0} max={23} value={s.pult_quiet_from ?? 0} onChange={(e) => save({ pult_quiet_from: Number((e.target as HTMLInputElement).value) })} />
              </Field>
              <Field label="до">
                <input type="number" min={0} max={23} value={s.pult_quiet_to ?? 0} onChange={(e) => save({ pult_quiet_to: Number((e.target as HTMLInputElement).value) })} />
              </Field>
            </div>
          </div>
        </>
      )}
    </div>
  );
}
