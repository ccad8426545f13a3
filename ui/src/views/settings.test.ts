import { describe, expect, it } from 'vitest';
import { SETTING_ENDPOINT_KEYS } from '../generated/settings';
import { SETTING_KEYS } from './settings';
import { PULT_SETTINGS } from './tools';

// Every key that the settings endpoint accepts (the module generated from the program's settings table) has a
// control: the settings page or the Telegram page.
describe('settings controls', () => {
  it('cover every key of the settings endpoint exactly once', () => {
    const shown = [...SETTING_KEYS, ...PULT_SETTINGS];
    expect([...shown].sort()).toEqual([...SETTING_ENDPOINT_KEYS].sort());
    expect(new Set(shown).size).toBe(shown.length);
  });
});
