/*
 * Checks reading, writing and locating the index that lists the images of a multi-picture JPEG.
 * Two hand-written headers, one in each byte order, serve as reference for parsing and
 * serializing, and damaged copies of the first provide the failure cases. On real files the steps
 * run in order: find the APP2 segment, parse its payload, then turn an entry's relative offset
 * into a file position. That position is compared with known values and, where the file reaches
 * that far, with the SOI found there.
 */
#include "glintrove/imaging/mpf.h"

#include <gtest/gtest.h>

#include <string>

#include "glintrove/common/files.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/testing/failure_text.h"
#include "glintrove/testing/fixtures.h"

namespace glintrove::imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

using glintrove::testing::read_fixture;

// MP header of a two-image gain-map file, big-endian, as the encoder writes it (82 bytes).
const Bytes BIG_ENDIAN_INDEX = {
    'M',  'M',  0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,                                      // TIFF header
    0x00, 0x03,                                                                          // 3 IFD entries
    0xB0, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04, '0',  '1',  '0',  '0',               // MPFVersion
    0xB0, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,              // NumberOfImages 2
    0xB0, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x32,              // MPEntry at 50
    0x00, 0x00, 0x00, 0x00,                                                              // next IFD
    0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0,  // primary
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x11, 0x00, 0, 0, 0, 0,  // gain map
};

// The same index little-endian; MPFVersion's four bytes stay in file order.
const Bytes LITTLE_ENDIAN_INDEX = {
    'I',  'I',  0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,                                      //
    0x03, 0x00,                                                                          //
    0x00, 0xB0, 0x07, 0x00, 0x04, 0x00, 0x00, 0x00, '0',  '1',  '0',  '0',               //
    0x01, 0xB0, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,              //
    0x02, 0xB0, 0x07, 0x00, 0x20, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00,              //
    0x00, 0x00, 0x00, 0x00,                                                              //
    0x00, 0x00, 0x03, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0,  //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0, 0, 0, 0,  //
};

// Both headers describe the same two images, so all expected numbers are shared and only the byte
// order differs.
TEST(MpfIndex, ParsesBothByteOrdersAndSerializesThemBack) {
  for (const auto& [bytes, order] :
       {std::pair{BIG_ENDIAN_INDEX, ByteOrder::big_endian}, std::pair{LITTLE_ENDIAN_INDEX, ByteOrder::little_endian}}) {
    SCOPED_TRACE(order == ByteOrder::big_endian ? "MM" : "II");
    const MpfIndex index = MpfIndex::parse(bytes);
    EXPECT_EQ(index.order, order);
    ASSERT_EQ(index.entries.size(), 2u);
    EXPECT_EQ(index.entries[0].attribute, MPF_ATTRIBUTE_PRIMARY);
    EXPECT_EQ(index.entries[0].size, 0x1234u);
    EXPECT_EQ(index.entries[0].offset, 0u);
    EXPECT_EQ(index.entries[1].attribute, 0u);
    EXPECT_EQ(index.entries[1].size, 0x500u);
    EXPECT_EQ(index.entries[1].offset, 0x1100u);
    // The positions count from the start of the MP header. The directory starts at 8 with a
    // two-byte count, so the entries of 12 bytes each lie at 10, 22 and 34; four bytes for the
    // next directory then put the image list at 50.
    EXPECT_EQ(index.positions.number_of_images_entry, 22u);
    EXPECT_EQ(index.positions.mp_entry_entry, 34u);
    EXPECT_EQ(index.positions.mp_entry_type, MPF_TYPE_UNDEFINED);
    EXPECT_EQ(index.positions.entry_list_offset, 50u);
    // Byte equality fixes the layout as well as the values: entry order, the place of the list and
    // the version's byte order must not change.
    EXPECT_EQ(index.serialize(), bytes);
  }
}

TEST(MpfIndex, RoundTripsThreeEntriesAndMakesTheEncodersSegmentLength) {
  MpfIndex index;
  index.order = ByteOrder::little_endian;
  index.entries = {{MPF_ATTRIBUTE_PRIMARY, 1000, 0, 0, 0},
                   {MPF_LARGE_THUMBNAIL_IMAGE_TYPE, 200, 900, 0, 0},
                   {0x80000000 | MPF_GAINMAP_IMAGE_TYPE, 300, 1100, 2, 3}};
  const MpfIndex back = MpfIndex::parse_payload(index.serialize_payload());
  ASSERT_EQ(back.entries.size(), 3u);
  EXPECT_EQ(back.entries[2].attribute, 0x80050000u);
  EXPECT_EQ(back.entries[2].dependent1, 2);
  EXPECT_EQ(back.entries[2].dependent2, 3);
  EXPECT_EQ(back.entries[1].offset, 900u);

  MpfIndex two;
  two.entries = {{MPF_ATTRIBUTE_PRIMARY, 1, 0, 0, 0}, {0, 1, 1, 0, 0}};
  const JpegSegment segment = make_segment(marker::APP2, two.serialize_payload());
  // 88 is made of 2 length bytes, the 4-byte MPF signature and the 82 bytes of a two-entry header.
  // Each further image would add 16 bytes, so the value holds for two entries only.
  EXPECT_EQ(segment.bytes[2] << 8 | segment.bytes[3], 88);  // the length the gain-map layout relies on
}

// Each case changes a copy of the valid header in one byte or gives a header that is too short, so
// that one check at a time is reached.
TEST(MpfIndex, RefusesMalformedIndexes) {
  Bytes ifd_beyond = BIG_ENDIAN_INDEX;
  ifd_beyond[7] = 0x51;  // IFD offset 81: no room for its count
  Bytes no_entry_tag = BIG_ENDIAN_INDEX;
  // Bytes 34 and 35 hold the tag of the third directory entry.
  no_entry_tag[35] = 0x05;  // MPEntry becomes an unknown tag
  Bytes list_beyond = BIG_ENDIAN_INDEX;
  // Byte 33 is the low byte of the image count. Three entries need 48 bytes from offset 50, which
  // ends at 98, past the 82 available.
  list_beyond[33] = 0x03;  // three images but only two entries stored
  Bytes list_offset_beyond = BIG_ENDIAN_INDEX;
  // The list offset becomes 80. That still lies within the 82 bytes but leaves room for two, while
  // two entries need 32.
  list_offset_beyond[45] = 0x50;
  Bytes huge_count = BIG_ENDIAN_INDEX;
  // At 16 bytes for each entry the list would be about 68 GB, a product that does not fit in 32
  // bits. The count has to be checked against the data before anything is reserved for it.
  huge_count[30] = 0xFF;  // 0xFF000002 images
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  const Case cases[] = {
      {"byte order", Bytes{'X', 'X', 0, 0x2A, 0, 0, 0, 8}, "Unsupported MPF byte order; expected MM or II."},
      {"too short for the IFD offset", Bytes{'M', 'M', 0, 0x2A}, "MPF IFD0 offset is out of range."},
      {"IFD past the data", ifd_beyond, "MPF IFD0 offset is out of range."},
      {"missing MPEntry", no_entry_tag, "MPF payload is missing NumberOfImages or MPImageList."},
      {"count larger than the list", list_beyond, "MPImageList extends beyond the MPF payload."},
      {"list offset past the data", list_offset_beyond, "MPImageList extends beyond the MPF payload."},
      {"huge count", huge_count, "MPImageList extends beyond the MPF payload."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(glintrove::testing::failure_text<FormatError>([&] { (void)MpfIndex::parse(c.bytes); }), c.message);
  }
  // parse takes the bare MP header, while parse_payload expects the APP2 payload with the
  // signature in front. The bare header is therefore valid for one and refused by the other.
  EXPECT_EQ(glintrove::testing::failure_text<FormatError>([&] { (void)MpfIndex::parse_payload(BIG_ENDIAN_INDEX); }),
            "MPF payload does not begin with the expected MPF signature.");
}

TEST(MpfIndex, TypeLabels) {
  // The type is in the low 24 bits and the flags above it are ignored: 0x20030000 is labelled by
  // its type 0x030000. Types without a label, zero among them, give nullopt instead of a made-up
  // name.
  EXPECT_EQ(mp_image_type_label(0x20030000), "Primary Image");
  EXPECT_EQ(mp_image_type_label(MPF_LARGE_THUMBNAIL_IMAGE_TYPE), "Large Thumbnail (full HD equivalent)");
  EXPECT_EQ(mp_image_type_label(0x80050000), "Gain Map Image");
  EXPECT_EQ(mp_image_type_label(0), std::nullopt);
  EXPECT_EQ(mp_image_type_label(0x00020002), std::nullopt);  // disparity image
}

TEST(MpfLocate, FindsTheIndexOfRealFilesAndTheirSecondImage) {
  struct Case {
    const char* file;
    // The position of the 0xFF right before the APP2 marker code.
    std::size_t segment_position;
    ByteOrder order;
    std::size_t second_image_position;
    std::size_t second_image_size;
  };
  const Case cases[] = {
      {"frame_size.mpo", 2658, ByteOrder::big_endian, 4226, 10348},
      {"frozenpond.mpo", 7304, ByteOrder::big_endian, 82452, 83757},
      // The phone file's primary image is truncated: its gain map's offset lies past the end of the file.
      {"ultrahdr.jpg", 47504, ByteOrder::little_endian, 513025, 7817},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes file = read_fixture(std::filesystem::path("jpeg") / c.file);
    ASSERT_FALSE(file.empty());
    const auto location = locate_mpf_segment(file);
    // ASSERT is needed because the lines below dereference the optional.
    ASSERT_TRUE(location.has_value());
    EXPECT_EQ(location->segment_position, c.segment_position);
    // Offsets in the index count from the MP header, which begins after the signature and not at
    // the start of the segment or the payload.
    EXPECT_EQ(location->mp_header_position(), location->payload_start + MPF_APP2_PREFIX.size());
    const MpfIndex index = MpfIndex::parse_payload(
        std::span<const std::uint8_t>(file).subspan(location->payload_start, location->payload_length));
    EXPECT_EQ(index.order, c.order);
    ASSERT_EQ(index.entries.size(), 2u);
    // The segment position is passed in because the entry holds only a relative offset; the 1 is
    // the entry's place in the list.
    const std::size_t position = mpf_image_offset(location->segment_position, 1, index.entries[1]);
    EXPECT_EQ(position, c.second_image_position);
    EXPECT_EQ(index.entries[1].size, c.second_image_size);
    // Checks that two bytes exist before reading them. The truncated phone file takes the other
    // branch: its index parses well, yet the position it gives is beyond the data, so callers have
    // to compare it with the file size before using it.
    if (position + 2 <= file.size()) {
      EXPECT_EQ(file[position], 0xFF);
      EXPECT_EQ(file[position + 1], 0xD8);
    } else {
      EXPECT_GT(position, file.size());
    }
  }
}

TEST(MpfLocate, NoIndexInAPlainJpegAndOnlyWholeSegmentsCount) {
  // One DQT and a scan with no APP2 at all, the ordinary case in which the result is empty and not
  // an error.
  const Bytes plain = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x03, 0x00, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0xFF, 0xD9};
  EXPECT_FALSE(locate_mpf_segment(plain).has_value());
  // An APP2 claiming more bytes than the file holds is no index.
  const Bytes cut = {0xFF, 0xD8, 0xFF, 0xE2, 0x00, 0x40, 'M', 'P', 'F', 0x00, 'M', 'M'};
  // The length claims 64 bytes and only 8 follow the marker. The signature is present, so matching
  // it alone would not be enough.
  EXPECT_FALSE(locate_mpf_segment(cut).has_value());
  // Fill bytes before the APP2 marker are stepped over.
  const Bytes filled = {0xFF, 0xD8, 0xFF, 0xFF, 0xE2, 0x00, 0x06, 'M', 'P', 'F', 0x00};
  const auto location = locate_mpf_segment(filled);
  ASSERT_TRUE(location.has_value());
  // The SOI takes bytes 0 and 1 and the fill byte is at 2, so the segment counts from 3.
  // JpegSegmentView differs here, as its offset includes fill bytes.
  EXPECT_EQ(location->segment_position, 3u);
  EXPECT_EQ(location->length_position, 5u);
  EXPECT_EQ(location->payload_start, 7u);
  // The length of 6 minus its own two bytes. The payload is the bare signature with no index
  // behind it, so finding a segment does not promise that its payload will parse.
  EXPECT_EQ(location->payload_length, 4u);
}

}  // namespace
}  // namespace glintrove::imaging
