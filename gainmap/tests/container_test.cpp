/*
 * Tests the writing and reading of gain-map JPEGs at the level of bytes and segments. The helpers
 * build a base image with metadata of its own, a small encoded map and plain metadata;
 * assemble_gain_map_jpeg joins them, and the tests check the layout and read the result back.
 * build_variant joins the same parts by hand, so the reader also meets layouts that the assembler
 * does not produce. The last tests damage or replace the input and check which error is reported.
 */
#include "gainmap/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "gainmap/iso21496.h"
#include "gainmap/xmp.h"
#include "glintrove/common/files.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/imaging/mpf.h"
#include "glintrove/testing/failure_text.h"
#include "glintrove/testing/fixtures.h"
#include "test_scene.h"

namespace gainmap {
namespace {

namespace im = glintrove::imaging;

// Takes the length from the view, so text with embedded zeros survives when the caller passes an
// explicit length.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

using glintrove::testing::failure_text;
using glintrove::testing::read_fixture;
using ::testing::HasSubstr;
using ::testing::Not;

// A base JPEG that carries metadata segments of its own: EXIF, an old XMP packet, an old MPF, a comment.
im::JpegStructure base_with_metadata() {
  auto scene = testing::make_scene(64, 48, 2.0);
  auto structure = im::parse_jpeg_structure(testing::encode_base(scene.sdr));
  std::vector<im::JpegSegment> extra;
  // The length 16 is given because a view made from the bare literal would stop at the first zero,
  // after "Exif".
  extra.push_back(im::make_segment(im::marker::APP1, bytes_of(std::string_view("Exif\0\0MM\0*\0\0\0\x08\0\0", 16))));
  extra.push_back(im::make_segment(im::marker::APP1, xmp_payload("<x:xmpmeta>old-packet</x:xmpmeta>")));
  extra.push_back(im::make_segment(im::marker::APP2, bytes_of(std::string_view("MPF\0MM\0*\0\0\0\x08", 12))));
  extra.push_back(im::make_segment(im::marker::COM, bytes_of("a comment")));
  // Insertion starts after the first segment so that JFIF stays in front, as the layout test
  // expects.
  structure.segments.insert(structure.segments.begin() + 1, extra.begin(), extra.end());
  return structure;
}

Bytes small_gain_map() {
  im::RasterU8 map(24, 32, 1);
  // The cast wraps at 256, so sample 37 holds 259 - 256 = 3. This gives the encoder varied
  // content, not a flat image.
  for (std::size_t i = 0; i < map.data().size(); ++i) map.data()[i] = static_cast<std::uint8_t>(i * 7);
  im::JpegEncodeOptions options;
  options.quality = 85;
  return im::encode_jpeg(map, options);
}

GainMapMetadata metadata() {
  GainMapMetadata m;
  m.gain_map_min = {0.0f, 0.0f, 0.0f};
  // 2.5 and 1.5 are exact in binary and become 5/2 and 3/2 in the ISO record, so a round trip
  // through it loses nothing.
  m.gain_map_max = {2.5f, 2.5f, 2.5f};
  m.hdr_capacity_max = 1.5f;
  return m;
}

// True for APP0 to APP15 and for COM. What remains of the base's segments is what the layout test
// expects to find unchanged after the MPF segment.
bool is_app_or_com(std::uint8_t m) { return (m >= 0xE0 && m <= 0xEF) || m == 0xFE; }

TEST(Assemble, PrimaryLayoutAndExactMpfOffsets) {
  const auto base = base_with_metadata();
  const Bytes gain_map = small_gain_map();
  const Bytes file = assemble_gain_map_jpeg(base, gain_map, metadata());
  const auto out = im::parse_jpeg_structure(file);

  // APP and COM segments of the base first (JFIF leading; old XMP and MPF gone), then ours, then tables.
  std::vector<std::uint8_t> markers;
  for (const auto& s : out.segments) markers.push_back(s.marker());
  // An ASSERT, because the fixed indices below would run past the end of a shorter list.
  ASSERT_GE(out.segments.size(), 7u);
  EXPECT_TRUE(out.segments[0].payload_starts_with(std::string_view("JFIF\0", 5)));
  EXPECT_TRUE(out.segments[1].payload_starts_with("Exif"));
  EXPECT_EQ(out.segments[2].marker(), im::marker::COM);
  EXPECT_TRUE(out.segments[3].contains("hdrgm:Version=\"1.0\""));
  EXPECT_TRUE(out.segments[3].contains("Item:Semantic=\"GainMap\""));
  EXPECT_TRUE(out.segments[4].payload_starts_with(ISO_URN));
  // The five extra bytes are the terminating zero and the two 16-bit versions, with no flags or
  // values after them.
  EXPECT_EQ(out.segments[4].payload().size(), ISO_URN.size() + 5);
  ASSERT_TRUE(out.segments[5].payload_starts_with(std::string_view("MPF\0", 4)));
  // Two marker bytes plus a segment length of 88. That length counts its own two bytes, so 86
  // remain for the payload, four of them "MPF\0".
  EXPECT_EQ(out.segments[5].bytes.size(), 2u + 88u);
  for (const auto& s : out.segments) EXPECT_FALSE(s.contains("old-packet"));
  std::vector<Bytes> base_tables, out_tables;
  for (const auto& s : base.segments)
    if (!is_app_or_com(s.marker())) base_tables.push_back(s.bytes);
  for (std::size_t i = 6; i < out.segments.size(); ++i) out_tables.push_back(out.segments[i].bytes);
  EXPECT_EQ(out_tables, base_tables);
  EXPECT_EQ(out.scan_data, base.scan_data);

  // MPF: primary size and a gain-map offset, counted from the MP header, that lands on the gain map.
  std::size_t mpf_position = 2;
  for (std::size_t i = 0; i < 5; ++i) mpf_position += out.segments[i].bytes.size();
  // Skips "MPF\0" so that parsing starts at the MP header, the point from which the offsets count.
  const auto index = im::MpfIndex::parse(out.segments[5].payload().subspan(4));
  ASSERT_EQ(index.entries.size(), 2u);
  EXPECT_EQ(index.order, im::ByteOrder::big_endian);
  EXPECT_EQ(index.entries[0].attribute, im::MPF_ATTRIBUTE_PRIMARY);
  EXPECT_EQ(index.entries[0].offset, 0u);
  EXPECT_EQ(index.entries[0].size, out.primary_size());
  const std::size_t gain_map_at = im::mpf_image_offset(mpf_position, 1, index.entries[1]);
  EXPECT_EQ(gain_map_at, out.primary_size());
  EXPECT_EQ(index.entries[1].size, file.size() - gain_map_at);
  EXPECT_EQ(file[gain_map_at], 0xFF);
  EXPECT_EQ(file[gain_map_at + 1], 0xD8);
  const auto items = parse_container_directory(*xmp_packet(out.segments[3].payload()));
  ASSERT_EQ(items.size(), 2u);
  // The container directory and the MPF index state the gain map's length separately, so the two
  // must agree.
  EXPECT_EQ(items[1].length, index.entries[1].size);

  // The gain-map image: SOI, its XMP, the full ISO record, then the encoded map after its SOI.
  const auto map_image = im::parse_jpeg_structure(std::span(file).subspan(gain_map_at));
  ASSERT_GE(map_image.segments.size(), 3u);
  EXPECT_TRUE(map_image.segments[0].contains("hdrgm:GainMapMax=\"2.5\""));
  EXPECT_TRUE(map_image.segments[1].payload_starts_with(ISO_URN));
  // The map's own SOI is dropped because the metadata segments stand between the new SOI and the
  // encoded data. Everything after those two bytes must close the file unchanged.
  EXPECT_TRUE(std::equal(gain_map.begin() + 2, gain_map.end(), file.end() - static_cast<long>(gain_map.size() - 2)));
  EXPECT_TRUE(map_image.trailing.empty());
}

TEST(Assemble, ReadsBackItsOwnFile) {
  const Bytes file = assemble_gain_map_jpeg(base_with_metadata(), small_gain_map(), metadata());
  const auto parsed = read_gain_map_jpeg(file);
  // The file carries both XMP and ISO metadata, so this also pins that the ISO record is
  // preferred.
  EXPECT_TRUE(parsed.from_iso);
  EXPECT_FLOAT_EQ(parsed.metadata.max_of(0), 2.5f);
  EXPECT_FLOAT_EQ(parsed.metadata.hdr_capacity_max, 1.5f);
  EXPECT_EQ(parsed.gain_map_offset + parsed.gain_map.size(), file.size());
}

TEST(ReadGainMapJpeg, FillBytesBeforeTheMpfMarkerDoNotMoveItsOffsets) {
  Bytes file = assemble_gain_map_jpeg(base_with_metadata(), small_gain_map(), metadata());
  const auto location = im::locate_mpf_segment(file);
  ASSERT_TRUE(location.has_value());
  // Taken before the insertion, to compare with the position afterwards.
  const std::size_t gain_map_offset = read_gain_map_jpeg(file).gain_map_offset;
  // MP offsets count from the MP header, which moves with the segment: two fill bytes keep them exact.
  file.insert(file.begin() + static_cast<long>(location->segment_position), {0xFF, 0xFF});
  const auto parsed = read_gain_map_jpeg(file);
  EXPECT_EQ(parsed.gain_map_offset, gain_map_offset + 2);
  EXPECT_TRUE(parsed.from_iso);
}

// Files as other writers lay them out, built from the parts of our own output.
struct Layout {
  const char* name;
  // True puts the MPF segment after all other segments, false directly after the first one.
  bool mpf_before_sos;
  im::ByteOrder order;
  bool with_mpf;
  bool with_container;
  bool with_iso;
  bool expect_iso;
};

// Builds the gain-map image first, since its size goes into both the container directory and the
// MPF index. The primary image's size and the MPF position are then computed before the real MPF
// segment exists, because that segment has to contain them.
Bytes build_variant(const Layout& layout) {
  const auto base = im::parse_jpeg_structure(testing::encode_base(testing::make_scene(64, 48, 1.0).sdr));
  // The gain-map image with or without its ISO record.
  Bytes map_image = {0xFF, 0xD8};
  const auto append = [](Bytes& out, const im::JpegSegment& s) {
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  };
  append(map_image, im::make_segment(im::marker::APP1, xmp_payload(gain_map_xmp(metadata()))));
  if (layout.with_iso) append(map_image, im::make_segment(im::marker::APP2, iso_metadata_payload(metadata())));
  const Bytes encoded = small_gain_map();
  // Skips the SOI of the encoded map, since map_image already begins with one.
  map_image.insert(map_image.end(), encoded.begin() + 2, encoded.end());

  const auto mpf_segment = [&](std::size_t primary_size, std::size_t mpf_position) {
    im::MpfIndex index;
    index.order = layout.order;
    index.entries.push_back({im::MPF_ATTRIBUTE_PRIMARY, static_cast<std::uint32_t>(primary_size), 0, 0, 0});
    index.entries.push_back({0, static_cast<std::uint32_t>(map_image.size()),
                             static_cast<std::uint32_t>(im::mpf_entry_offset(mpf_position, primary_size)), 0, 0});
    Bytes payload = bytes_of(std::string_view("MPF\0", 4));
    const auto serialized = index.serialize();
    payload.insert(payload.end(), serialized.begin(), serialized.end());
    return im::make_segment(im::marker::APP2, payload);
  };
  std::vector<im::JpegSegment> segments = base.segments;
  if (layout.with_container) {
    segments.insert(segments.begin() + 1,
                    im::make_segment(im::marker::APP1, xmp_payload(primary_xmp(map_image.size()))));
  }
  // Computed after the container XMP is inserted, so that size() counts it. With index 1 the MPF
  // segment lands in front of that XMP.
  const std::size_t mpf_index = layout.mpf_before_sos ? segments.size() : 1;
  // The call with zeros only measures the segment. This works because its length does not depend
  // on the numbers stored in it; the size check near the end would reveal a difference.
  std::size_t primary_size = 2 + base.scan_data.size() + (layout.with_mpf ? mpf_segment(0, 0).bytes.size() : 0);
  std::size_t mpf_position = 2;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    primary_size += segments[i].bytes.size();
    // Only segments in front of the MPF segment move it, while all of them add to the primary
    // size.
    if (i < mpf_index) mpf_position += segments[i].bytes.size();
  }
  if (layout.with_mpf) {
    segments.insert(segments.begin() + static_cast<long>(mpf_index), mpf_segment(primary_size, mpf_position));
  }
  Bytes file = {0xFF, 0xD8};
  for (const auto& s : segments) append(file, s);
  file.insert(file.end(), base.scan_data.begin(), base.scan_data.end());
  EXPECT_EQ(file.size(), primary_size);
  file.insert(file.end(), map_image.begin(), map_image.end());
  return file;
}

TEST(ReadGainMapJpeg, ReadsOtherWritersLayouts) {
  const Layout layouts[] = {
      {"MPF directly before SOS", true, im::ByteOrder::big_endian, true, true, true, true},
      {"little-endian MPF", false, im::ByteOrder::little_endian, true, true, true, true},
      {"XMP only, no ISO record", false, im::ByteOrder::big_endian, true, true, false, false},
      {"no MPF: container directory", false, im::ByteOrder::big_endian, false, true, true, true},
      {"no MPF, no container: image after EOI", false, im::ByteOrder::big_endian, false, false, false, false},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const Bytes file = build_variant(layout);
    const auto parsed = read_gain_map_jpeg(file);
    EXPECT_EQ(parsed.from_iso, layout.expect_iso);
    EXPECT_NEAR(parsed.metadata.max_of(0), 2.5f, 1e-5);
    EXPECT_NEAR(parsed.metadata.hdr_capacity_max, 1.5f, 1e-5);
    EXPECT_EQ(parsed.gain_map[0], 0xFF);
    EXPECT_EQ(parsed.gain_map[1], 0xD8);
    EXPECT_EQ(parsed.gain_map_offset + parsed.gain_map.size(), file.size());
  }
}

TEST(ReadGainMapJpeg, ADamagedXmpPacketFailsOnlyWhereItIsTheMetadata) {
  // Makes the gain-map image's XMP packet malformed: text before its root element.
  const auto damaged = [](Bytes file) {
    // The offset is read while the file is still intact. The search below starts there because the
    // primary image's XMP has the same root tag and must stay as it is.
    const std::size_t gain_map_at = read_gain_map_jpeg(file).gain_map_offset;
    const std::string_view root = "<x:xmpmeta";
    const auto it = std::search(file.begin() + static_cast<long>(gain_map_at), file.end(), root.begin(), root.end());
    EXPECT_NE(it, file.end());
    // Replaces one byte by another, so sizes and offsets stay valid and only the XML breaks. The
    // test for end() is needed because a failed EXPECT does not stop the lambda.
    if (it != file.end()) *it = '!';
    return file;
  };
  const Bytes with_iso = damaged(assemble_gain_map_jpeg(base_with_metadata(), small_gain_map(), metadata()));
  // The broken XMP does not matter here because the metadata comes from the ISO record.
  EXPECT_TRUE(read_gain_map_jpeg(with_iso).from_iso);

  const Bytes xmp_only =
      damaged(build_variant({"XMP only", false, im::ByteOrder::big_endian, true, true, false, false}));
  EXPECT_THAT(failure_text<im::FormatError>([&] { (void)read_gain_map_jpeg(xmp_only); }),
              HasSubstr("gain-map XMP is not well-formed XML"));
}

TEST(ReadGainMapJpeg, RefusesFilesThatAreNoGainMapJpeg) {
  struct Case {
    const char* name;
    Bytes file;
    const char* reason;
  };
  GainMapMetadata inverted = metadata();
  // The minimum 3.0 lies above the maximum 2.5 from metadata(). The case relies on
  // assemble_gain_map_jpeg writing such values, so that the reader is the one to refuse them.
  inverted.gain_map_min = {3.0f, 3.0f, 3.0f};
  const Case cases[] = {
      // A phone file whose primary image, and with it the gain map, was cut off.
      {"ultrahdr.jpg (truncated)", read_fixture("jpeg/ultrahdr.jpg"), "beyond the end of the file"},
      {"testorig.jpg", read_fixture("jpeg/testorig.jpg"), "no gain-map image"},
      {"frozenpond.mpo (stereo pair)", read_fixture("jpeg/frozenpond.mpo"), "no gain-map metadata"},
      {"not a JPEG", bytes_of("GIF89a..."), "not a JPEG"},
      {"empty", Bytes{}, "not a JPEG"},
      {"invalid metadata", assemble_gain_map_jpeg(base_with_metadata(), small_gain_map(), inverted),
       "min content boost above its max"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops on a fixture that came back empty, which would otherwise look like a wrong error
    // message. The name is wrapped in std::string because comparing two char pointers would
    // compare addresses.
    ASSERT_FALSE(c.file.size() == 0 && std::string(c.name) != "empty") << "fixture missing";
    const std::string what = failure_text<im::FormatError>([&] { (void)read_gain_map_jpeg(c.file); });
    EXPECT_THAT(what, HasSubstr(c.reason));
    // Error messages must stay on one line.
    EXPECT_THAT(what, Not(HasSubstr("\n")));
  }
}

}  // namespace
}  // namespace gainmap
