// Small builders of pairs and events for the tests of runs and of the screen.
import type { FilePair, ProcessProgressEvent } from '../../api/types';

export function pair(stem: string, ext = 'dng', folder = '/shoot'): FilePair {
  return { stem, dng: `${folder}/${stem}.${ext}`, jpeg: `${folder}/${stem}.jpg`, status: 'Pending' };
}

export function pairs(count: number): FilePair[] {
  return Array.from({ length: count }, (_, at) => pair(`IMG_${String(at + 1).padStart(4, '0')}`));
}

export function progressEvent(fields: Partial<ProcessProgressEvent> & { jobId: string; stem: string }): ProcessProgressEvent {
  return {
    dngPath: `/shoot/${fields.stem}.dng`,
    jpegPath: `/shoot/${fields.stem}.jpg`,
    index: 1,
    total: 1,
    stage: 'decode_started',
    status: 'Processing',
    message: 'Decoding',
    resultJpgPath: null,
    warnings: [],
    error: null,
    report: null,
    ...fields,
  };
}

// An event about `of`, naming it by its paths as the backend does.
export function eventOf(of: FilePair, fields: Partial<ProcessProgressEvent> & { jobId: string }): ProcessProgressEvent {
  return progressEvent({ stem: of.stem, dngPath: of.dng, jpegPath: of.jpeg, ...fields });
}
