// Dates as the About dialog and the update notice show them.

export const DATE_UNAVAILABLE = 'Date unavailable';

const DISPLAY: Intl.DateTimeFormatOptions = { year: 'numeric', month: 'short', day: 'numeric' };

const CALENDAR_DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const ISO_DATE_TIME = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$/i;

export interface DateTextOptions {
  // Default: the user's locale and time zone.
  locale?: string;
  timeZone?: string;
}

// "Date unavailable" for an empty or absent value, the value itself when it is not an ISO 8601 date or
// date and time, otherwise the date in the user's locale ("Apr 29, 2026"). A plain calendar date
// ("2026-04-29") names a day, not an instant, so it shows as that day in every time zone; a date with a
// time is shown in the user's zone.
export function dateText(value: string | null | undefined, options: DateTextOptions = {}): string {
  if (value === null || value === undefined) return DATE_UNAVAILABLE;
  const text = value.trim();
  if (text === '') return DATE_UNAVAILABLE;

  const calendar = CALENDAR_DATE.exec(text);
  if (calendar) {
    const [year, month, day] = calendar.slice(1).map(Number);
    const instant = new Date(Date.UTC(year, month - 1, day));
    // Reject days that do not exist (2026-02-30) rather than showing the day they roll over to.
    if (instant.getUTCFullYear() !== year || instant.getUTCMonth() !== month - 1 || instant.getUTCDate() !== day) {
      return value;
    }
    return instant.toLocaleDateString(options.locale, { ...DISPLAY, timeZone: 'UTC' });
  }

  // Only ISO 8601 counts as a date: the engine's own reader also takes "1" for 2001 and "Version 2026" for
  // the first of January, which would show a made-up release date.
  if (!ISO_DATE_TIME.test(text)) return value;
  const instant = new Date(text);
  if (Number.isNaN(instant.getTime())) return value;
  return instant.toLocaleDateString(options.locale, { ...DISPLAY, timeZone: options.timeZone });
}
