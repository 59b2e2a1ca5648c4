// The legal documents shown in the About dialog, one per tab. The third-party notices are generated from
// the components this build ships (scripts/third-party-notices.mjs); the other two are written here.
import { DOWNLOAD_PAGE_URL, INSTALLED_VERSION, SUPPORT_EMAIL, WEBSITE_URL, displayAddress } from './config';
import type { ThirdPartyNotices } from './noticeTypes';
import { THIRD_PARTY_NOTICES } from './notices.generated';

export type LegalTab = 'notices' | 'privacy' | 'terms';

interface LegalDocumentBase {
  tab: LegalTab;
  label: string;
  title: string;
}

// A document of plain text below its title, or the third-party notices, which the tab lays out in
// sections.
export type LegalDocument =
  | (LegalDocumentBase & { kind: 'text'; text: string })
  | (LegalDocumentBase & { kind: 'notices'; notices: ThirdPartyNotices });

const PRIVACY_SUMMARY = `Applies to Glintrove ${INSTALLED_VERSION}, a desktop program by Fernway Studio.

In short: Glintrove works on your computer. Your photos, their metadata and the HDR JPEGs it writes never
leave this machine through Glintrove. There is no account, no analytics, no advertising and no crash
reporting.

1. Your photos are processed locally
   Glintrove reads the RAW files and camera JPEGs in the folder you choose and writes the HDR JPEGs to
   the output folder you choose, or next to the originals. All decoding, alignment, tone work, gain-map
   encoding and checking happens on this computer, in Glintrove's own programs and in the image tools it
   ships with (such as ExifTool). No photo, preview, file name or piece of image metadata is uploaded
   for HDR conversion or for any other purpose.

2. What Glintrove stores on this computer
   - Your settings (source folder, output folder, output type, HDR strength, whether existing outputs
     are skipped, whether the performance warning is shown) are kept in the local storage of the program
     window, on this device only. Deleting the program's data removes them.
   - While a pair is processed, working files are written to a temporary folder in the program's data
     directory and deleted when the run ends, also when it fails or is cancelled.
   - The HDR pipeline that ships inside the program is unpacked once into the program's data directory.
   Glintrove keeps no log file and no history of what you processed beyond the folders in your settings.

3. The update check
   Glintrove checks for a newer release only when you press "Check For Updates" in the About dialog. It
   never checks on its own, at start-up or in the background. The check is one HTTPS request for a small
   release manifest on the Glintrove website. Apart from what every web request carries (your network
   address and the name of the HTTP client), the request sends nothing: no version details, identifiers,
   settings, file names or photo content. The answer is used to tell you whether a newer version exists
   and is not stored.

4. Web pages you open
   "Open Download Page" and similar buttons open a page, such as ${DOWNLOAD_PAGE_URL}, in your default
   web browser. What the website receives from your browser is covered by the website's own policy, not
   by this summary.

5. Contacting support
   If you write to ${SUPPORT_EMAIL}, Fernway Studio receives what you choose to send, such as your
   e-mail address, your message and any files you attach, and uses it only to answer you.

6. Changes
   If a later version of Glintrove handles data differently, this summary will change with it, and the
   version that ships with the program is the one that applies to it.

Questions: ${SUPPORT_EMAIL} - ${displayAddress(WEBSITE_URL)}
`;

const TERMS_OF_SERVICE = `Applies to Glintrove ${INSTALLED_VERSION}, a desktop program by Fernway Studio ("we"). By installing or
using Glintrove you agree to these terms. If you do not agree, do not use the program.

1. Licence to use Glintrove
   Fernway Studio grants you a personal, non-exclusive, non-transferable licence to install and use
   Glintrove on computers that you own or control, for personal and commercial photographic work. You
   may not sell, rent or redistribute Glintrove itself, or remove its notices. Components by other
   authors that ship with Glintrove are licensed under their own terms, listed under "Open Source";
   nothing in these terms limits the rights those licences give you.

2. Your photos and the files Glintrove writes
   Your photos remain yours. Glintrove processes them on your computer only (see the Privacy Summary) and
   claims no rights in them or in the HDR JPEGs it writes for you. You are responsible for having the
   rights to the images you process and for how you use the results.

3. Your files on disk
   Glintrove reads your RAW files and camera JPEGs and does not change them. It writes new files to the
   output folder you choose or next to your originals, and it may replace an earlier Glintrove output of
   the same name when you process a pair again. Keep backups of your work; we are not responsible for files
   lost through hardware faults, storage problems or the program's behaviour.

4. Updates
   Glintrove looks for a newer release only when you ask it to. Newer releases are downloaded by you,
   from our website, when you choose to.

5. No warranty
   Glintrove is provided "as is", without warranty of any kind, express or implied, including the
   warranties of merchantability, fitness for a particular purpose and non-infringement. HDR rendering
   depends on the display, operating system, browser or app used to view the result, and we do not
   promise that every viewer will show the gain map.

6. Limitation of liability
   To the extent the law allows, Fernway Studio is not liable for indirect, incidental, special or
   consequential damages, or for loss of data, profits or business, arising from the use of or the
   inability to use Glintrove, even if it was told such damage was possible. Where liability cannot be
   excluded, it is limited to the amount you paid for Glintrove.

7. Trademarks
   Glintrove and Fernway Studio are names of Fernway Studio. Glintrove is an independent product and is
   not affiliated with or endorsed by the makers of cameras, operating systems or photo software whose
   names appear in it; those names belong to their respective owners.

8. Ending these terms
   You may stop using Glintrove at any time by removing it. The licence ends if you break these terms;
   sections 5 to 7 continue to apply.

9. Changes and contact
   A later release may come with changed terms, which apply to that release. Questions about these terms:
   ${SUPPORT_EMAIL} - ${displayAddress(WEBSITE_URL)}
`;

export const LEGAL_DOCUMENTS: readonly LegalDocument[] = [
  {
    tab: 'notices',
    label: 'Open Source',
    title: 'Glintrove Third-Party Notices',
    kind: 'notices',
    notices: THIRD_PARTY_NOTICES,
  },
  { tab: 'privacy', label: 'Privacy', title: 'Glintrove Privacy Summary', kind: 'text', text: PRIVACY_SUMMARY },
  { tab: 'terms', label: 'Terms', title: 'Glintrove Terms of Service', kind: 'text', text: TERMS_OF_SERVICE },
];
