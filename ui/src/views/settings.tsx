// Every setting of the settings endpoint, grouped as the seller thinks of them.
import { useEffect, useState } from 'preact/hooks';
import { post } from '../api';
import { Json, numberValue, rebaseEdits, settingsChanges } from '../logic';
import { getModel, refreshState, useModel } from '../store';
import { Act, Field, Toggle } from '../ui';

type Item = [key: string, label: string, type: 'bool' | 'int' | 'num' | 'text' | 'area' | 'mode' | 'stars', hint?: string];

const GROUPS: [string, Item[]][] = [
  [
    'Общее',
    [
      ['notify', 'Уведомления на рабочем столе', 'bool'],
      ['sound', 'Со звуком', 'bool'],
      ['autostart', 'Запускать вместе с системой', 'bool'],
      ['poll_seconds', 'Опрос чатов, секунд (3–60)', 'int'],
      ['raise_interval_min', 'Интервал поднятия, минут', 'int'],
      ['service_msgs', 'Служебные фразы программы в чатах', 'bool'],
      ['deliver_mode', 'Как отдавать файлы', 'mode'],
      ['signature', 'Подпись под выдачей', 'text'],
      ['status_text', 'Ваш статус ($status)', 'area'],
    ],
  ],
  [
    'Ответы',
    [
      ['ai_reply', 'Отвечать ИИ, если правило не подошло', 'bool'],
      ['ai_notes', 'Заметки для ИИ', 'area'],
      ['greeting_on', 'Приветствовать новых покупателей', 'bool'],
      ['greeting_text', 'Текст приветствия', 'area'],
      ['greeting_only_new', 'Только в новых чатах', 'bool'],
      ['greeting_cooldown_days', 'Повторное приветствие через, дней', 'int'],
      ['wake_keyword', 'Команда вызова продавца', 'text'],
      ['wake_min_price', 'Вызов только от покупателей с заказом от, ₽', 'num'],
      ['questionnaire_in_chat', 'Спрашивать анкету в чате', 'bool'],
    ],
  ],
  [
    'Заказы и отзывы',
    [
      ['confirm_reply_on', 'Благодарить за подтверждение заказа', 'bool'],
      ['confirm_reply_text', 'Текст благодарности', 'area'],
      ['confirm_remind_hours', 'Напомнить подтвердить через, часов (0 — нет)', 'int'],
      ['confirm_remind_text', 'Текст напоминания', 'area'],
      ['review_reply_on', 'Отвечать на отзывы', 'bool'],
      ['review_reply_ai', 'Ответы на отзывы пишет ИИ', 'bool'],
      ['review_reply_texts', 'Ответы по числу звёзд', 'stars'],
      ['review_chat_on', 'Благодарить за отзыв в чате', 'bool'],
      ['review_chat_text', 'Текст благодарности за отзыв', 'area'],
      ['review_chat_min_stars', 'Благодарить от, звёзд', 'int'],
    ],
  ],
  [
    'Защита от плохих отзывов',
    [
      ['review_guard_on', 'Защита включена', 'bool'],
      ['review_guard_stars', 'Реагировать на оценку до, звёзд', 'int'],
      ['review_guard_max_price', 'Только заказы до, ₽ (0 — любые)', 'num'],
      ['review_guard_refund', 'Возвращать деньги', 'bool'],
      ['review_guard_blacklist', 'Добавлять в чёрный список', 'bool'],
      ['review_guard_skip_abusers', 'Не возвращать тем, кому уже возвращали', 'bool'],
    ],
  ],
  [
    'Лоты',
    [
      ['dumping_on', 'Демпинг цен', 'bool'],
      ['stock_amount_sync', 'Количество в лоте = остаток склада', 'bool'],
      ['restore_after_sale', 'Включать лот обратно после продажи', 'bool'],
    ],
  ],
];

export const SETTING_KEYS = GROUPS.flatMap(([, items]) => items.map((i) => i[0]));

// Keys that a first start does not write: shown with the value the program uses when they are absent.
const ABSENT: Record<string, Json> = { service_msgs: true, deliver_mode: 'code' };

export function Settings() {
  const { state } = useModel();
  const stored = state?.settings ?? {};
  const pick = (from: Json = stored) => Object.fromEntries(SETTING_KEYS.map((k) => [k, from?.[k] ?? ABSENT[k]]));
  const [edited, setEdited] = useState<Json>(pick);
  const [base, setBase] = useState<Json>(pick);
  // Settings saved elsewhere (or by the program) come in under the seller's unsaved changes, which stay.
  useEffect(() => {
    const now = pick();
    setEdited((e: Json) => rebaseEdits(base, e, now));
    setBase(now);
  }, [state?.settings_rev]);
  const set = (k: string, v: Json) => setEdited({ ...edited, [k]: v });
  const changes = settingsChanges(pick(), edited);
  const n = Object.keys(changes).length;
  return (
    <div class="view settings">
      <div class="row between sticky">
        <h2>Настройки</h2>
        <Act
          run={async () => {
            await post('/api/settings', changes);
            await refreshState();
            // What the program stored (an emptied number becomes its default) replaces the edits just saved.
            const now = pick(getModel().state?.settings);
            setEdited(now);
            setBase(now);
          }}
          kind="primary"
          disabled={!n}
          done="Настройки сохранены"
          testid="settings-save"
        >
          Сохранить{n ? ` (${n})` : ''}
        </Act>
      </div>
      {GROUPS.map(([title, items]) => (
        <div key={title} class="card">
          <h3>{title}</h3>
          <div class="form-grid">
            {items.map(([k, label, type]) => (
              <SettingInput key={k} k={k} label={label} type={type} value={edited[k]} set={set} />
            ))}
          </div>
        </div>
      ))}
    </div>
  );
}

function SettingInput(props: { k: string; label: string; type: Item[2]; value: Json; set: (k: string, v: Json) => void }) {
  const { k, label, type, value, set } = props;
  if (type === 'bool') return <Toggle checked={!!value} onChange={(v) => set(k, v)} label={label} testid={`set-${k}`} />;
  if (type === 'int' || type === 'num')
    return (
      <Field label={label}>
        <input type="number" step={type === 'int' ? 1 : 0.01} value={value ?? ''} onInput={(e) => set(k, numberValue((e.target as HTMLInputElement).value))} data-testid={`set-${k}`} />
      </Field>
    );
  if (type === 'mode')
    return (
      <Field label={label}>
        <select value={value ?? 'code'} onChange={(e) => set(k, (e.target as HTMLSelectElement).value)}>
          <option value="code">код для получения</option>
          <option value="link">ссылка</option>
          <option value="both">код и ссылка</option>
        </select>
      </Field>
    );
  if (type === 'stars')
    return (
      <div class="stars">
        <span class="field-label">{label}</span>
        {['5', '4', '3', '2', '1'].map((s) => (
          <Field key={s} label={`${s} ★`}>
            <textarea rows={2} value={value?.[s] ?? ''} onInput={(e) => set(k, { ...(value ?? {}), [s]: (e.target as HTMLTextAreaElement).value })} />
          </Field>
        ))}
      </div>
    );
  return (
    <Field label={label}>
      {type === 'area' ? (
        <textarea rows={3} value={value ?? ''} onInput={(e) => set(k, (e.target as HTMLTextAreaElement).value)} data-testid={`set-${k}`} />
      ) : (
        <input value={value ?? ''} onInput={(e) => set(k, (e.target as HTMLInputElement).value)} data-testid={`set-${k}`} />
      )}
    </Field>
  );
}
