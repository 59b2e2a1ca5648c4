import { dateText } from './dates';

describe('dateText', () => {
  it.each([
    [null, 'Date unavailable'],
    [undefined, 'Date unavailable'],
    ['', 'Date unavailable'],
    ['   ', 'Date unavailable'],
    ['soon', 'soon'],
    // The engine's own reader would take these for dates in 2001 and 2026.
    ['1', '1'],
    ['Version 2026', 'Version 2026'],
    // A day that does not exist is not rolled over into March.
    ['2026-02-30', '2026-02-30'],
    ['2026-04-29', 'Apr 29, 2026'],
    ['2026-03-01', 'Mar 1, 2026'],
    ['2026-04-29T10:15:00Z', 'Apr 29, 2026'],
  ])('%j -> %s', (value, text) => {
    expect(dateText(value, { locale: 'en-US', timeZone: 'UTC' })).toBe(text);
  });

  it('shows a calendar date as that day in every time zone', () => {
    for (const timeZone of ['America/Los_Angeles', 'Pacific/Kiritimati', 'UTC']) {
      expect(dateText('2026-04-29', { locale: 'en-US', timeZone })).toBe('Apr 29, 2026');
    }
  });

  it('shows a date with a time in the user time zone', () => {
    expect(dateText('2026-04-29T23:30:00Z', { locale: 'en-US', timeZone: 'Asia/Tokyo' })).toBe('Apr 30, 2026');
    expect(dateText('2026-04-29T23:30:00+02:00', { locale: 'en-US', timeZone: 'UTC' })).toBe('Apr 29, 2026');
  });

  it('follows the locale for month names and order', () => {
    expect(dateText('2026-04-29', { locale: 'de-DE' })).toBe('29. Apr. 2026');
  });
});
