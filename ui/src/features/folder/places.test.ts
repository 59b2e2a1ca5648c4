import { describe, expect, it } from 'vitest';
import { pair } from '../runs/testing';
import { pathBelow, repeatedStemPlaces } from './places';

describe('path below the scanned folder', () => {
  it.each([
    ['/shoot', '/shoot/day1/X.RAF', 'day1/X.RAF'],
    ['/shoot/', '/shoot/day1/X.RAF', 'day1/X.RAF'],
    ['/', '/day1/X.RAF', 'day1/X.RAF'],
    ['/shoot', '/shootings/X.RAF', '/shootings/X.RAF'],
    ['/elsewhere', '/shoot/X.RAF', '/shoot/X.RAF'],
    ['', '/shoot/X.RAF', '/shoot/X.RAF'],
  ])('%s and %s give %s', (folder, path, expected) => {
    expect(pathBelow(folder, path)).toBe(expected);
  });
});

describe('places of repeated stems', () => {
  it('names the RAW of every pair whose stem another pair shares, and no other', () => {
    const scan = [
      pair('A', 'DNG'),
      pair('A', 'RAF'),
      pair('DSCF0001', 'RAF', '/shoot/day1'),
      pair('DSCF0001', 'RAF', '/shoot/day2'),
      pair('IMG_0001', 'dng', '/shoot/day1'),
      pair('img_0001', 'dng', '/shoot/day2'),
    ];
    expect(Object.fromEntries(repeatedStemPlaces(scan, '/shoot'))).toEqual({
      '/shoot/A.DNG': 'A.DNG',
      '/shoot/A.RAF': 'A.RAF',
      '/shoot/day1/DSCF0001.RAF': 'day1/DSCF0001.RAF',
      '/shoot/day2/DSCF0001.RAF': 'day2/DSCF0001.RAF',
    });
  });
});
