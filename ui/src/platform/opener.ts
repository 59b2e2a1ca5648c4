// Opens a web page in the desktop's default browser. Kept apart so that it loads only when first used.
import { OPENER_OPEN_URL, post } from './bridge';

export async function openUrl(url: string): Promise<void> {
  await post(OPENER_OPEN_URL, { url });
}
