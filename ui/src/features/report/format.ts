// How the report panel turns the pipeline's report object into texts. The report reaches the page as
// untyped JSON, so every reader here accepts anything and answers "n/a" for a member that is absent or
// of the wrong type instead of throwing.
import type { PipelineReport } from '../../api/types';

export const NOT_AVAILABLE = 'n/a';

export function numberMember(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

export function textMember(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

export function objectMember(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

// The label of an output flavor as the pipeline writes it ("web-hdr") or as the page names it ("webHdr").
export function flavorLabel(flavor: unknown): string {
  switch (flavor) {
    case 'web-hdr':
    case 'webHdr':
    case 'WebHdr':
      return 'Web HDR';
    case 'apple-native':
      return 'Internal Apple Native Research';
    case 'apple-friendly':
      return 'Internal Apple MPF Research';
    default:
      return 'Ultra HDR Master';
  }
}

export const GAIN_MAP_IMAGE_TYPE = 'Gain Map Image';
export const LARGE_THUMBNAIL_TYPE = 'Large Thumbnail (full HD equivalent)';

export type Verdict = 'Pass' | 'Fail';

// Whether the output checked out, judged by the probe that fits its flavor.
export function validationVerdict(report: PipelineReport): Verdict {
  const validation = objectMember(report.validation);
  switch (report.output_flavor) {
    case 'apple-native':
      return validation.apple_native_probe_ok === true ? 'Pass' : 'Fail';
    case 'apple-friendly': {
      const images = numberMember(validation.number_of_images) ?? 0;
      const gainMapRight = validation.gainmap_mp_image_type === GAIN_MAP_IMAGE_TYPE;
      const previewRight = validation.preview_mp_image_type === LARGE_THUMBNAIL_TYPE;
      return gainMapRight && (images === 2 || (images >= 3 && previewRight)) ? 'Pass' : 'Fail';
    }
    default:
      return validation.decode_probe_ok === true ? 'Pass' : 'Fail';
  }
}

// Rounds to one decimal with halves going away from zero. The value is first brought to 12 significant
// digits so that a decimal half such as 1.45, stored as 1.4499999..., still rounds up as written.
function roundToTenths(value: number): number {
  const tenths = Number((Math.abs(value) * 10).toPrecision(12));
  return (Math.sign(value) * Math.floor(tenths + 0.5)) / 10;
}

// "Off" for no boost, else the boost rounded to one decimal: "+0.6 EV", "+1 EV".
export function appleGainBoostText(value: unknown): string {
  const boost = numberMember(value) ?? 0;
  if (Math.abs(boost) < 0.001) return 'Off';
  const rounded = roundToTenths(boost);
  const digits = Number.isInteger(rounded) ? 0 : 1;
  // A negative boost keeps its own sign; "+" is only written in front of a value that is not negative.
  const sign = rounded < 0 ? '-' : '+';
  return `${sign}${Math.abs(rounded).toFixed(digits)} EV`;
}

export function fixed(value: unknown, digits: number): string {
  const number = numberMember(value);
  return number === null ? NOT_AVAILABLE : number.toFixed(digits);
}

export function plain(value: unknown): string {
  const number = numberMember(value);
  if (number !== null) return String(number);
  const text = textMember(value);
  return text === null || text === '' ? NOT_AVAILABLE : text;
}

export function strengthText(value: unknown): string {
  return fixed(value, 2);
}

export function evOffsetText(value: unknown): string {
  return fixed(value, 3);
}

export function boostCapText(value: unknown): string {
  const number = numberMember(value);
  return number === null ? NOT_AVAILABLE : `${number.toFixed(1)}x`;
}

export function targetDisplayText(value: unknown): string {
  const number = numberMember(value);
  return number === null ? NOT_AVAILABLE : `${number.toFixed(0)} nits`;
}

export function webPresetText(longEdge: unknown): string {
  const number = numberMember(longEdge);
  return number === null || number === 0 ? 'Fixed' : `${number}px long edge`;
}

// "6000x4000"; "n/a" unless both sides are known.
export function sizeText(width: unknown, height: unknown): string {
  const w = numberMember(width);
  const h = numberMember(height);
  return w === null || h === null ? NOT_AVAILABLE : `${w}x${h}`;
}

export function cropOffsetText(left: unknown, top: unknown): string {
  const l = numberMember(left);
  const t = numberMember(top);
  return l === null || t === null ? NOT_AVAILABLE : `${l}, ${t}`;
}

// The final HDR JPEG of a report: `output_jpg_path`, else `result_jpg_path`, else none.
export function outputPath(report: PipelineReport | null | undefined): string | null {
  if (!report) return null;
  const output = textMember(report.output_jpg_path);
  if (output) return output;
  const result = textMember(report.result_jpg_path);
  return result ? result : null;
}

export function warningsOf(report: PipelineReport): string[] {
  return Array.isArray(report.warnings) ? report.warnings.filter((w): w is string => typeof w === 'string') : [];
}

export interface Metric {
  label: string;
  value: string;
}

// The three grids that a report fills, in the order the panel shows them.
export function reportGrids(report: PipelineReport): Metric[][] {
  const flavor = report.output_flavor;
  const validation = objectMember(report.validation);

  const tuning: Metric[] = [
    { label: 'Profile', value: plain(report.profile_name) },
    { label: 'Strength', value: strengthText(report.strength) },
    { label: 'HDR EV offset', value: evOffsetText(report.hdr_ev_offset) },
  ];
  if (flavor === 'web-hdr') {
    tuning.push({ label: 'Web preset', value: webPresetText(report.web_long_edge) });
    tuning.push({ label: 'Web JPEG quality', value: plain(report.web_jpeg_quality) });
  }
  if (flavor === 'apple-native') {
    tuning.push({ label: 'Apple gain boost', value: appleGainBoostText(report.apple_gain_boost_ev) });
  }
  tuning.push({ label: 'Boost cap', value: boostCapText(report.max_content_boost) });

  const geometry: Metric[] = [
    { label: 'JPEG raster', value: sizeText(report.width, report.height) },
    { label: 'RAW decode', value: sizeText(report.raw_decode_width, report.raw_decode_height) },
    { label: 'Alignment', value: plain(report.alignment_method) },
    { label: 'Crop offset', value: cropOffsetText(report.alignment_crop_left, report.alignment_crop_top) },
  ];

  const checks: Metric[] = [
    { label: 'Target display', value: targetDisplayText(report.target_display_nits) },
    { label: 'Probe capacity max', value: fixed(validation.probe_hdr_capacity_max, 3) },
    { label: 'MPF images', value: plain(validation.number_of_images) },
    { label: 'Preview type', value: plain(validation.preview_mp_image_type) },
    { label: 'Gain map type', value: plain(validation.gainmap_mp_image_type) },
    { label: 'Validation', value: validationVerdict(report) },
  ];

  return [tuning, geometry, checks];
}
