// Where a pair's RAW file lies, for telling apart the rows of pairs whose stems read the same: a folder
// scan walks subfolders, so day1/DSCF0001.RAF and day2/DSCF0001.RAF are two pairs with one stem.
import type { FilePair } from '../../api/types';

// `path` relative to `folder` when it lies below it, otherwise `path` itself. The scan builds its paths as
// the scanned folder's text joined with the file's relative path, so a plain prefix test is enough.
export function pathBelow(folder: string, path: string): string {
  const root = folder.replace(/\/+$/, '');
  if (folder === '' || !path.startsWith(root) || path.charAt(root.length) !== '/') return path;
  return path.slice(root.length).replace(/^\/+/, '') || path;
}

// For every pair that shares its stem with another pair of the scan, keyed by its RAW path: that path
// relative to the scanned folder (it holds the file's name, so two RAWs of one folder differ too). Pairs
// whose stem is their own have no entry and are shown by their stem alone.
export function repeatedStemPlaces(pairs: readonly FilePair[], folder: string): ReadonlyMap<string, string> {
  const counts = new Map<string, number>();
  for (const pair of pairs) counts.set(pair.stem, (counts.get(pair.stem) ?? 0) + 1);
  const places = new Map<string, string>();
  for (const pair of pairs) {
    if ((counts.get(pair.stem) ?? 0) > 1) places.set(pair.dng, pathBelow(folder, pair.dng));
  }
  return places;
}
