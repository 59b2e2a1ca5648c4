import {
  appleGainBoostText,
  boostCapText,
  evOffsetText,
  flavorLabel,
  outputPath,
  reportGrids,
  strengthText,
  targetDisplayText,
  validationVerdict,
  webPresetText,
} from './format';

describe('flavorLabel', () => {
  it.each([
    ['web-hdr', 'Web HDR'],
    ['webHdr', 'Web HDR'],
    ['WebHdr', 'Web HDR'],
    ['apple-native', 'Internal Apple Native Research'],
    ['apple-friendly', 'Internal Apple MPF Research'],
    ['ultrahdr', 'Ultra HDR Master'],
    ['WEB-HDR', 'Ultra HDR Master'],
    [null, 'Ultra HDR Master'],
    [undefined, 'Ultra HDR Master'],
  ])('%s -> %s', (flavor, label) => {
    expect(flavorLabel(flavor)).toBe(label);
  });
});

describe('validationVerdict', () => {
  const rightGainMap = 'Gain Map Image';
  const rightPreview = 'Large Thumbnail (full HD equivalent)';
  it.each([
    ['ultrahdr, decode probe ok', 'ultrahdr', { decode_probe_ok: true }, 'Pass'],
    ['ultrahdr, decode probe failed', 'ultrahdr', { decode_probe_ok: false }, 'Fail'],
    ['web-hdr, decode probe ok', 'web-hdr', { decode_probe_ok: true }, 'Pass'],
    ['web-hdr, probe result missing', 'web-hdr', {}, 'Fail'],
    ['apple-native judged by its own probe', 'apple-native', { apple_native_probe_ok: true, decode_probe_ok: false }, 'Pass'],
    ['apple-native probe failed', 'apple-native', { apple_native_probe_ok: false, decode_probe_ok: true }, 'Fail'],
    ['apple-friendly, 2 images', 'apple-friendly', { number_of_images: 2, gainmap_mp_image_type: rightGainMap }, 'Pass'],
    [
      'apple-friendly, 3 images, right preview',
      'apple-friendly',
      { number_of_images: 3, gainmap_mp_image_type: rightGainMap, preview_mp_image_type: rightPreview },
      'Pass',
    ],
    [
      'apple-friendly, 3 images, wrong preview',
      'apple-friendly',
      { number_of_images: 3, gainmap_mp_image_type: rightGainMap, preview_mp_image_type: 'Baseline MP Primary Image' },
      'Fail',
    ],
    [
      'apple-friendly, 2 images, wrong gain-map type',
      'apple-friendly',
      { number_of_images: 2, gainmap_mp_image_type: 'Undefined' },
      'Fail',
    ],
    ['apple-friendly, image count absent', 'apple-friendly', { gainmap_mp_image_type: rightGainMap, preview_mp_image_type: rightPreview }, 'Fail'],
    ['apple-friendly, 1 image', 'apple-friendly', { number_of_images: 1, gainmap_mp_image_type: rightGainMap }, 'Fail'],
  ])('%s', (_name, flavor, validation, verdict) => {
    expect(validationVerdict({ output_flavor: flavor, validation })).toBe(verdict);
  });

  it('fails a report without a validation object instead of throwing', () => {
    expect(validationVerdict({ output_flavor: 'ultrahdr' })).toBe('Fail');
    expect(validationVerdict({ output_flavor: 'apple-friendly', validation: null })).toBe('Fail');
  });
});

describe('appleGainBoostText', () => {
  it.each([
    [0.55, '+0.6 EV'],
    [1.04, '+1 EV'],
    [0.0004, 'Off'],
    [-0.0009, 'Off'],
    [0, 'Off'],
    [undefined, 'Off'],
    [null, 'Off'],
    [1.45, '+1.5 EV'],
    [0.96, '+1 EV'],
    [2, '+2 EV'],
    [0.25, '+0.3 EV'],
    [-0.55, '-0.6 EV'],
  ])('%s -> %s', (value, text) => {
    expect(appleGainBoostText(value)).toBe(text);
  });
});

describe('number formats', () => {
  it.each([
    ['strength', strengthText, 0.8, '0.80'],
    ['strength', strengthText, 1, '1.00'],
    ['strength absent', strengthText, undefined, 'n/a'],
    ['EV offset', evOffsetText, 0.4567, '0.457'],
    ['EV offset', evOffsetText, -1, '-1.000'],
    ['boost cap', boostCapText, 6, '6.0x'],
    ['boost cap', boostCapText, 3.96, '4.0x'],
    ['boost cap absent', boostCapText, null, 'n/a'],
    ['target display', targetDisplayText, 1000, '1000 nits'],
    ['target display', targetDisplayText, 1599.6, '1600 nits'],
    ['web preset', webPresetText, 2048, '2048px long edge'],
    ['web preset 0', webPresetText, 0, 'Fixed'],
    ['web preset absent', webPresetText, null, 'Fixed'],
    ['text instead of number', strengthText, '0.8', 'n/a'],
  ])('%s: %s', (_name, format, value, text) => {
    expect((format as (v: unknown) => string)(value)).toBe(text);
  });
});

describe('reportGrids', () => {
  const valuesOf = (grid: { label: string; value: string }[]) => Object.fromEntries(grid.map((m) => [m.label, m.value]));

  it('lists the web rows only for web-hdr and the boost row only for apple-native', () => {
    const labels = (flavor: string) => reportGrids({ output_flavor: flavor })[0].map((m) => m.label);
    expect(labels('ultrahdr')).toEqual(['Profile', 'Strength', 'HDR EV offset', 'Boost cap']);
    expect(labels('web-hdr')).toEqual(['Profile', 'Strength', 'HDR EV offset', 'Web preset', 'Web JPEG quality', 'Boost cap']);
    expect(labels('apple-native')).toEqual(['Profile', 'Strength', 'HDR EV offset', 'Apple gain boost', 'Boost cap']);
  });

  it('formats a full report and writes n/a for what the validation lacks', () => {
    const [tuning, geometry, checks] = reportGrids({
      output_flavor: 'web-hdr',
      profile_name: 'balanced',
      strength: 0.5,
      hdr_ev_offset: 0.1234,
      web_long_edge: null,
      web_jpeg_quality: null,
      max_content_boost: 5.5,
      width: 2048,
      height: 1365,
      raw_decode_width: 6048,
      raw_decode_height: 4032,
      alignment_method: 'dng_default_crop',
      alignment_crop_left: 12,
      alignment_crop_top: 0,
      target_display_nits: 1000,
      validation: { probe_hdr_capacity_max: 2.58496, number_of_images: null, decode_probe_ok: true },
    });
    expect(valuesOf(tuning)).toEqual({
      Profile: 'balanced',
      Strength: '0.50',
      'HDR EV offset': '0.123',
      'Web preset': 'Fixed',
      'Web JPEG quality': 'n/a',
      'Boost cap': '5.5x',
    });
    expect(valuesOf(geometry)).toEqual({
      'JPEG raster': '2048x1365',
      'RAW decode': '6048x4032',
      Alignment: 'dng_default_crop',
      'Crop offset': '12, 0',
    });
    expect(valuesOf(checks)).toEqual({
      'Target display': '1000 nits',
      'Probe capacity max': '2.585',
      'MPF images': 'n/a',
      'Preview type': 'n/a',
      'Gain map type': 'n/a',
      Validation: 'Pass',
    });
  });
});

describe('outputPath', () => {
  it.each([
    [{ output_jpg_path: '/out/a.jpg', result_jpg_path: '/res/a.jpg' }, '/out/a.jpg'],
    [{ result_jpg_path: '/res/a.jpg' }, '/res/a.jpg'],
    [{ output_jpg_path: '', result_jpg_path: '/res/a.jpg' }, '/res/a.jpg'],
    [{ output_jpg_path: null }, null],
    [null, null],
  ])('%j -> %s', (report, path) => {
    expect(outputPath(report)).toBe(path);
  });
});
