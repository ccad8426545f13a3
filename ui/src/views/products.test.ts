import { describe, expect, it } from 'vitest';
import { productBody } from './products';

describe('product save body', () => {
  const opened = { id: 'p1', kind: 'stock', title: 'Ключи', stock: ['K-1', 'K-2'], stock_rev: 'r1', fields: [], totp_secret: true, imap: { host: 'h', password: true } };
  const loaded = 'K-1\nK-2';

  it('sends the stock with its revision only when the seller changed it', () => {
    const cases: [string, string, Json | undefined, string | undefined][] = [
      ['untouched: the stored stock stays', loaded, undefined, undefined],
      ['a line added', loaded + '\nK-3', loaded + '\nK-3', 'r1'],
      ['emptied', '', '', 'r1'],
    ];
    for (const [what, text, stockText, rev] of cases) {
      const body = productBody(opened, text, loaded);
      expect(body.stock_text, what).toEqual(stockText);
      expect(body.stock_rev, what).toEqual(rev);
      expect(body.stock, what).toBeUndefined();  // never the list it loaded
    }
  });

  it('never sends a stock for other kinds, nor the flags in place of secrets', () => {
    const body = productBody({ ...opened, kind: 'code' }, loaded + '\nK-3', loaded);
    expect(body.stock_text).toBeUndefined();
    expect(body.stock).toBeUndefined();
    expect(body.totp_secret).toBe('');
    expect(body.imap).toEqual({ host: 'h', password: '' });
    expect(body.fields).toBeUndefined();
  });
});

type Json = any;
