import { describe, expect, it } from 'vitest';
import { SETTING_KEYS } from './settings';
import { PULT_SETTINGS } from './tools';

// Every key that the settings endpoint accepts has a control: the settings page or the Telegram page.
const ENDPOINT_KEYS = `sound notify autostart poll_seconds raise_interval_min deliver_mode service_msgs signature status_text ai_reply
ai_notes greeting_on greeting_text greeting_only_new greeting_cooldown_days wake_keyword wake_min_price questionnaire_in_chat
confirm_reply_on confirm_reply_text confirm_remind_hours confirm_remind_text review_reply_on review_reply_ai review_reply_texts
review_chat_on review_chat_text review_chat_min_stars review_guard_on review_guard_stars review_guard_max_price
review_guard_refund review_guard_blacklist review_guard_skip_abusers dumping_on stock_amount_sync restore_after_sale pult_on
pult_kinds pult_quiet_from pult_quiet_to pult_summary`.split(/\s+/);

describe('settings controls', () => {
  it('cover every key of the settings endpoint exactly once', () => {
    const shown = [...SETTING_KEYS, ...PULT_SETTINGS];
    expect([...shown].sort()).toEqual([...ENDPOINT_KEYS].sort());
    expect(new Set(shown).size).toBe(shown.length);
  });
});
