// Settings fixed when the page is built.
import { version } from '../../../package.json';

// The installed version, the same as the desktop program's: both come from the one release number of the
// build (the page's package version).
export const INSTALLED_VERSION: string = version;

export const SUPPORT_EMAIL = 'support@fernwaystudio.com';
export const WEBSITE_URL = 'https://fernwaystudio.com';
export const DOWNLOAD_PAGE_URL = 'https://glintrove.fernwaystudio.com/#download';

// The website as it is shown: without its scheme.
export function displayAddress(url: string): string {
  return url.replace(/^https:\/\//, '');
}
