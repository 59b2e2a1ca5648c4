// Settings fixed when the page is built.
// The installed version, the same as the desktop program's: both come from the one release number of the
// project (project(VERSION) in the root CMakeLists.txt, which the page's build puts here).
declare const __GLINTROVE_VERSION__: string;
export const INSTALLED_VERSION: string = __GLINTROVE_VERSION__;

export const SUPPORT_EMAIL = 'support@fernwaystudio.com';
export const WEBSITE_URL = 'https://fernwaystudio.com';
export const DOWNLOAD_PAGE_URL = 'https://glintrove.fernwaystudio.com/#download';

// The website as it is shown: without its scheme.
export function displayAddress(url: string): string {
  return url.replace(/^https:\/\//, '');
}
