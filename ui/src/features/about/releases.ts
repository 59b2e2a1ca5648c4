// The release history shown in the About dialog, newest first.

export interface Release {
  version: string;
  // ISO date (YYYY-MM-DD) of the release.
  date: string;
  headline: string;
  notes: string[];
}

export const RELEASE_HISTORY: readonly Release[] = [
  {
    version: '1.3.4',
    date: '2026-04-29',
    headline: 'Fixes portrait JPEG orientation handling.',
    notes: [
      'Portrait shots whose camera JPEG is stored sideways with an EXIF rotation now line up with the RAW rendering.',
      'The gain map follows the same orientation as the camera JPEG, so HDR highlights land where they belong.',
    ],
  },
  {
    version: '1.3.3',
    date: '2026-04-19',
    headline: 'Recommended Apple RAW build with compatibility fallback available.',
    notes: [
      'RAW files are decoded through Apple RAW by default on Macs that support it.',
      'A compatibility build that decodes with LibRaw is offered for Macs where Apple RAW is unavailable.',
      'Apple RAW decode failures now explain what to try instead of showing only the helper output.',
    ],
  },
  {
    version: '1.3.2',
    date: '2026-04-04',
    headline: 'Compatibility build with restored app icon.',
    notes: [
      'The application icon shows again in the Dock and in Finder.',
      'The compatibility build ships with the same pipeline as the main build.',
    ],
  },
  {
    version: '1.3.0',
    date: '2026-03-20',
    headline: 'Reliability and quality improvements.',
    notes: [
      'The Web HDR export target writes smaller HDR JPEGs for websites and portfolios.',
      'Alignment between the RAW rendering and the camera JPEG is more robust on cropped and rotated shots.',
      'Runs of up to 150 pairs can be cancelled at any time, and failed pairs can be retried on their own.',
    ],
  },
  {
    version: '1.1.0-rc.1',
    date: '2026-03-19',
    headline: 'Release candidate for the RAF merge and reliability work.',
    notes: [
      'Direct Fujifilm RAF support arrives as a beta next to Adobe DNG.',
      'Processing runs at a lower priority so the Mac stays responsive during long batches.',
    ],
  },
  {
    version: '1.0.5',
    date: '2026-03-18',
    headline: 'Bug fix release for ExifTool packaging.',
    notes: [
      'The bundled ExifTool is found again when the app runs from a read-only disk image.',
      'Camera metadata is carried into every output, including lens and exposure details.',
    ],
  },
  {
    version: '1.0.4',
    date: '2026-03-18',
    headline: 'Bug fixes and reliability improvements.',
    notes: [
      'Temporary files of a run are removed when the run fails or is cancelled.',
      'Pairs whose output already matches the chosen HDR flavor are skipped reliably.',
    ],
  },
  {
    version: '1.0.3',
    date: '2026-03-18',
    headline: 'Bug fix release for packaged app reliability.',
    notes: [
      'The packaged HDR pipeline is unpacked once per version instead of at every run.',
      'A damaged pipeline archive is reported clearly instead of failing silently.',
    ],
  },
  {
    version: '1.0.2',
    date: '2026-03-17',
    headline: 'Safer tone defaults and a clearer release experience.',
    notes: [
      'The default HDR strength keeps shadows closer to the camera JPEG.',
      'The About dialog shows the installed version, the release history and the legal texts.',
    ],
  },
  {
    version: '1.0.1',
    date: '2026-03-17',
    headline: 'In-app update check.',
    notes: [
      'Check For Updates in the About dialog asks the Glintrove website whether a newer release exists.',
      'The check runs only when you ask for it and sends nothing about your photos.',
    ],
  },
  {
    version: '1.0.0',
    date: '2026-03-16',
    headline: 'First public Glintrove desktop release.',
    notes: [
      'Turns RAW + camera JPEG pairs into Ultra HDR JPEGs that keep the camera JPEG as their base image.',
      'Scans a shoot folder, matches pairs by file name and processes one pair, a selection or the whole shoot.',
    ],
  },
];
