// The shape of the third-party notices that scripts/third-party-notices.mjs generates.

export interface NoticeComponent {
  name: string;
  // Bundled into the page's script (npm), or a Debian package that the desktop program links or runs.
  origin: 'npm' | 'debian';
  packageName: string;
  version: string | null;
  homepage: string | null;
  // What the component does in Glintrove.
  use: string;
  // The licence of the component as a whole.
  licence: string;
  // Further licences of individual files.
  otherLicences: string[];
  copyright: string[];
  // Where the copyright lines not shown are, when some are not.
  moreCopyright: string | null;
  note: string | null;
}

export interface NoticeLicence {
  name: string;
  // The components under this licence text, by name.
  usedBy: string[];
  text: string;
}

export interface ThirdPartyNotices {
  intro: string;
  components: NoticeComponent[];
  licences: NoticeLicence[];
}
