#include "glintrove/imaging/exif.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "glintrove/common/files.h"
#include "glintrove/imaging/jpeg_codec.h"

namespace glintrove::imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian: IFD0 with Orientation 6 (SHORT inline), Make "Cam" (ASCII inline, 4 bytes with NUL),
// XResolution 300/1 (RATIONAL at offset 50), ExifIFD pointer -> 58; next IFD 0.
// Exif IFD at 58: ExposureTime (33434) 1/250, BaselineExposure-like SRATIONAL tag 0x9204 = -1/3.
const Bytes LITTLE_ENDIAN_TIFF{
    'I',  'I',  42,   0,    8,   0, 0, 0, 4,   0,            // 4 entries
    0x12, 0x01, 3,    0,    1,   0, 0, 0, 6,   0,   0,   0,  // 274 SHORT 1 = 6
    0x0F, 0x01, 2,    0,    4,   0, 0, 0, 'C', 'a', 'm', 0,  // 271 ASCII 4 "Cam"
    0x1A, 0x01, 5,    0,    1,   0, 0, 0, 62,  0,   0,   0,  // 282 RATIONAL 1 @62
    0x69, 0x87, 4,    0,    1,   0, 0, 0, 70,  0,   0,   0,  // 34665 LONG 1 = 70
    0,    0,    0,    0,                                     // next IFD
    44,   1,    0,    0,    1,   0, 0, 0,                    // @62: 300/1
    2,    0,                                                 // @70: 2 entries
    0x9A, 0x82, 5,    0,    1,   0, 0, 0, 100, 0,   0,   0,  // 33434 RATIONAL 1 @100
    0x04, 0x92, 10,   0,    1,   0, 0, 0, 108, 0,   0,   0,  // 37380 SRATIONAL 1 @108
    0,    0,    0,    0,                                     // next IFD
    1,    0,    0,    0,    250, 0, 0, 0,                    // @100: 1/250
    0xFF, 0xFF, 0xFF, 0xFF, 3,   0, 0, 0,                    // @108: -1/3
};

// Big-endian: IFD0 with Orientation 8 as a LONG, Model "X" and a next IFD (IFD1) with one SHORT 7, 8, 9
// (three values, 6 bytes: stored at an offset).
const Bytes BIG_ENDIAN_TIFF{
    'M',  'M',  0, 42, 0, 0, 0, 8, 0,   2, 0x01, 0x12, 0, 4, 0, 0, 0, 1, 0, 0, 0, 8,  // 274 LONG 1 = 8
    0x01, 0x10, 0, 2,  0, 0, 0, 2, 'X', 0, 0,    0,                                   // 272 ASCII 2 "X"
    0,    0,    0, 38,                                                                // next IFD @38
    0,    1,                                                                          // @38: 1 entry
    0x01, 0x28, 0, 3,  0, 0, 0, 3, 0,   0, 0,    56,                                  // 296 SHORT 3 @56
    0,    0,    0, 0,  0, 7, 0, 8, 0,   9,                                            // @56
};

TEST(Exif, ReadsLittleEndianIfd0AndExifIfd) {
  const ExifData d = ExifData::parse(LITTLE_ENDIAN_TIFF);
  EXPECT_EQ(d.order, ByteOrder::little_endian);
  ASSERT_EQ(d.ifd0.entries.size(), 4u);
  EXPECT_EQ(d.ifd0.find(exif_tag::ORIENTATION)->as_unsigned(), std::vector<std::uint32_t>{6});
  EXPECT_EQ(d.ifd0.find(exif_tag::MAKE)->as_ascii(), "Cam");
  EXPECT_FALSE(d.ifd0.find(exif_tag::MAKE)->as_unsigned());
  const auto xres = d.ifd0.find(282)->as_rationals();
  ASSERT_TRUE(xres);
  EXPECT_EQ(xres->front().value(), 300.0);
  // Raw value bytes stay in file order, ready to be copied by a writer.
  const ExifEntry* orientation = d.ifd0.find(exif_tag::ORIENTATION);
  EXPECT_EQ(orientation->type, 3);
  EXPECT_EQ(orientation->count, 1u);
  EXPECT_EQ(orientation->value, (Bytes{6, 0}));
  ASSERT_EQ(d.exif.entries.size(), 2u);
  EXPECT_EQ(d.exif.find(33434)->as_rationals()->front().value(), 1.0 / 250);
  EXPECT_NEAR(d.exif.find(37380)->as_rationals()->front().value(), -1.0 / 3, 1e-12);
  EXPECT_TRUE(d.ifd1.entries.empty());
  EXPECT_EQ(read_orientation(LITTLE_ENDIAN_TIFF), 6);
}

TEST(Exif, ReadsBigEndianIfd0AndIfd1) {
  const ExifData d = ExifData::parse(BIG_ENDIAN_TIFF);
  EXPECT_EQ(d.order, ByteOrder::big_endian);
  EXPECT_EQ(d.ifd0.find(exif_tag::MODEL)->as_ascii(), "X");
  EXPECT_EQ(d.ifd0.find(exif_tag::ORIENTATION)->as_integers(), std::vector<std::int64_t>{8});
  ASSERT_EQ(d.ifd1.entries.size(), 1u);
  EXPECT_EQ(d.ifd1.entries[0].value, (Bytes{0, 7, 0, 8, 0, 9}));
  EXPECT_EQ(d.ifd1.entries[0].as_unsigned(), (std::vector<std::uint32_t>{7, 8, 9}));
  EXPECT_EQ(read_orientation(BIG_ENDIAN_TIFF), 8);
}

TEST(Exif, OrientationFallsBackToOne) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  Bytes nine = LITTLE_ENDIAN_TIFF;
  nine[18] = 9;
  Bytes zero = LITTLE_ENDIAN_TIFF;
  zero[18] = 0;
  Bytes as_rational = LITTLE_ENDIAN_TIFF;
  as_rational[12] = 5;  // RATIONAL needs 8 bytes: points at offset 6, which is inside the data
  Bytes no_tag = LITTLE_ENDIAN_TIFF;
  no_tag[10] = 0x13;  // tag 275 instead of 274
  const std::vector<Case> cases{
      {"empty", {}},
      {"garbage", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
      {"value 9", nine},
      {"value 0", zero},
      {"not an integer", as_rational},
      {"absent", no_tag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_orientation(c.bytes), 1);
  }
}

TEST(Exif, DamagedStructuresAreSkippedNotReadOutOfBounds) {
  {  // A value offset beyond the end and a count whose size overflows 32 bits: those entries are skipped.
    Bytes b = LITTLE_ENDIAN_TIFF;
    b[42] = 0xF0;  // XResolution value offset -> 0xFFF0
    b[43] = 0xFF;
    b[50] = 0xFF;  // ExifIFD pointer entry: count 0xFFFFFFFF, a LONG list of 16 GiB
    b[51] = 0xFF;
    b[52] = 0xFF;
    b[53] = 0xFF;
    const ExifData d = ExifData::parse(b);
    EXPECT_EQ(d.ifd0.find(282), nullptr);
    EXPECT_EQ(d.ifd0.find(exif_tag::EXIF_IFD_POINTER), nullptr);
    EXPECT_EQ(d.ifd0.find(exif_tag::ORIENTATION)->as_unsigned(), std::vector<std::uint32_t>{6});
    EXPECT_TRUE(d.exif.entries.empty());
  }
  {  // The Exif IFD pointer loops back to IFD0, and IFD0's next IFD points to itself.
    Bytes b = LITTLE_ENDIAN_TIFF;
    b[54] = 8;  // Exif IFD pointer -> IFD0
    b[58] = 8;  // next IFD -> IFD0
    const ExifData d = ExifData::parse(b);
    EXPECT_TRUE(d.exif.entries.empty());
    EXPECT_TRUE(d.ifd1.entries.empty());
  }
  {  // IFD0 outside the data, and a header that is not TIFF, are errors.
    Bytes b = BIG_ENDIAN_TIFF;
    b[7] = 200;
    EXPECT_THROW((void)ExifData::parse(b), FormatError);
    b = BIG_ENDIAN_TIFF;
    b[3] = 43;
    EXPECT_THROW((void)ExifData::parse(b), FormatError);
  }
}

TEST(Exif, EveryTruncationAndRandomDamageIsHandled) {
  // Each prefix and many randomly damaged copies must parse or throw FormatError; the sanitizer build
  // turns any read out of bounds into a failure.
  for (const Bytes* source : {&LITTLE_ENDIAN_TIFF, &BIG_ENDIAN_TIFF}) {
    for (std::size_t n = 0; n <= source->size(); ++n) {
      const Bytes cut(source->begin(), source->begin() + static_cast<std::ptrdiff_t>(n));
      try {
        const ExifData d = ExifData::parse(cut);
        for (const auto& e : d.ifd0.entries) EXPECT_EQ(e.value.size(), exif_type_size(e.type) * e.count);
      } catch (const FormatError&) {
      }
      (void)read_orientation(cut);
    }
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
      Bytes damaged = *source;
      const int changes = 1 + round % 4;
      for (int i = 0; i < changes; ++i) {
        damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
      }
      try {
        (void)ExifData::parse(damaged);
      } catch (const FormatError&) {
      }
    }
  }
}

TEST(Exif, RealFiles) {
  const std::string dir = GLINTROVE_FIXTURES_DIR "/jpeg/";
  for (int o = 2; o <= 8; ++o) {
    EXPECT_EQ(read_orientation(decode_jpeg_file(dir + "hopper_orientation_" + std::to_string(o) + ".jpg").exif), o);
  }
  const ExifData canon = ExifData::parse(decode_jpeg_file(dir + "xmp_test.jpg").exif);
  EXPECT_EQ(canon.order, ByteOrder::little_endian);
  EXPECT_EQ(canon.ifd0.find(exif_tag::MODEL)->as_ascii(), "Canon EOS Rebel T6");
  EXPECT_FALSE(canon.exif.entries.empty());
  EXPECT_NE(canon.exif.find(33434), nullptr);  // ExposureTime
  const ExifData nintendo = ExifData::parse(decode_jpeg_file(dir + "frozenpond.mpo").exif);
  EXPECT_EQ(nintendo.order, ByteOrder::big_endian);
  EXPECT_EQ(nintendo.ifd0.find(exif_tag::MAKE)->as_ascii(), "Nintendo");
  // A DNG is itself a TIFF structure: its first IFD holds the camera's tags.
  const auto dng = common::read_file_bytes(GLINTROVE_FIXTURES_DIR "/raw/canon550d_magiclantern_colorchart.dng");
  ASSERT_TRUE(dng);
  const ExifData raw = ExifData::parse(*dng);
  EXPECT_EQ(raw.ifd0.find(exif_tag::MAKE)->as_ascii(), "Canon");
  EXPECT_EQ(raw.ifd0.find(exif_tag::MODEL)->as_ascii(), "Canon EOS Kiss X4");
  EXPECT_EQ(read_orientation(*dng), 1);
  EXPECT_NE(raw.ifd0.find(exif_tag::ORIENTATION), nullptr);
}

}  // namespace
}  // namespace glintrove::imaging
