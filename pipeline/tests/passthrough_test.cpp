#include "glintrove/pipeline/passthrough.h"

#include <gtest/gtest.h>

#include "crafted_jpegs.h"
#include "glintrove/imaging/exif.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/pipeline/flavors.h"

namespace glintrove::pipeline {
namespace {

using namespace testing;
namespace marker = imaging::marker;

std::vector<JpegSegment> metadata_of(const JpegStructure& s) {
  std::vector<JpegSegment> out;
  for (const auto& seg : s.segments) {
    if (is_metadata_segment(seg)) out.push_back(seg);
  }
  return out;
}

std::vector<JpegSegment> non_metadata_of(const JpegStructure& s) {
  std::vector<JpegSegment> out;
  for (const auto& seg : s.segments) {
    if (!is_metadata_segment(seg)) out.push_back(seg);
  }
  return out;
}

std::vector<Bytes> bytes_of(const std::vector<JpegSegment>& segments) {
  std::vector<Bytes> out;
  for (const auto& s : segments) out.push_back(s.bytes);
  return out;
}

// The camera JPEG, its stripped copy and the encoder-like output around the stripped copy, on disk.
struct Pair {
  TempDir dir;
  CameraJpeg camera;
  std::filesystem::path sooc;
  std::filesystem::path stripped;
  std::filesystem::path encoded;
  Bytes gainmap = gainmap_image();

  explicit Pair(CameraJpeg c) : camera(std::move(c)) {
    sooc = dir / "IMG_1.jpg";
    stripped = dir / "base_clean.jpg";
    encoded = dir / "output_ultrahdr.jpg";
    write_all(sooc, camera.bytes);
    strip_jpeg_metadata(sooc, stripped);
    // The encoder's output starts with a JFIF APP0 of its own (an output-prefix segment).
    JpegStructure base = read_jpeg_structure(stripped);
    base.segments.insert(base.segments.begin(), segment(marker::APP0, text_bytes("JFIF-of-the-encoder")));
    write_all(encoded, gainmap_jpeg(base.serialize(), gainmap));
  }
};

TEST(StripJpegMetadata, KeepsOnlyTablesScanAndTrailingData) {
  Pair pair(camera_jpeg());
  const JpegStructure stripped = read_jpeg_structure(pair.stripped);
  EXPECT_TRUE(metadata_of(stripped).empty());
  EXPECT_EQ(bytes_of(stripped.segments), bytes_of(non_metadata_of(pair.camera.structure)));
  EXPECT_EQ(stripped.scan_data, pair.camera.structure.scan_data);
  EXPECT_EQ(stripped.trailing, pair.camera.structure.trailing);
}

TEST(ReinjectMetadata, RebuildsSegmentsInTheMasterOrder) {
  Pair pair(camera_jpeg());
  const JpegStructure before = read_jpeg_structure(pair.encoded);
  reinject_metadata(pair.sooc, pair.encoded);
  const JpegStructure after = read_jpeg_structure(pair.encoded);

  const auto& cam = pair.camera.structure.segments;  // JFIF, EXIF, ICC 1, ICC 2, XMP, APP13, APP9, COM, MPF, ...
  const auto& enc = before.segments;                 // JFIF, XMP, ISO, MPF, tables...
  std::vector<Bytes> expected = {enc[0].bytes,                                // the encoder's APP0
                                 cam[1].bytes, cam[2].bytes, cam[3].bytes,    // EXIF and ICC
                                 cam[5].bytes, cam[6].bytes, cam[7].bytes,    // APP13, maker APP9, COM
                                 enc[1].bytes, enc[2].bytes, enc[3].bytes};   // XMP, ISO, MPF
  for (const auto& s : non_metadata_of(before)) expected.push_back(s.bytes);
  EXPECT_EQ(bytes_of(after.segments), expected);
  EXPECT_EQ(after.scan_data, before.scan_data);
  EXPECT_EQ(after.trailing, before.trailing);
  // The MPF index still points exactly at the gain-map image.
  EXPECT_EQ(extract_mp_image_bytes(pair.encoded, 2), pair.gainmap);
}

TEST(ReinjectMetadata, LeavesOutCameraSegmentsThatCarryGainMapSignals) {
  // A camera JPEG that is itself an earlier output: its hdrgm XMP-like APP11 and ISO APP2 must not come back.
  Pair pair(camera_jpeg(true, true,
                        {segment(0xEB, text_bytes("old hdrgm:Version")), segment(marker::APP2, iso_version_payload()),
                         segment(marker::COM, text_bytes(imaging::WEB_OUTPUT_MARKER))}));
  reinject_metadata(pair.sooc, pair.encoded);
  const Bytes out = read_all(pair.encoded);
  const JpegStructure after = imaging::parse_jpeg_structure(out);
  int iso = 0;
  for (const auto& s : after.segments) iso += s.contains(imaging::ISO_GAINMAP_MARKER_BYTES) ? 1 : 0;
  EXPECT_EQ(iso, 1);
  EXPECT_FALSE(imaging::contains_bytes(out, "old hdrgm"));
  EXPECT_FALSE(imaging::contains_bytes(out, imaging::WEB_OUTPUT_MARKER));
}

TEST(ReinjectWebMetadata, RebuildsSegmentsWithTheMarkerBeforeTheEncodersSegments) {
  Pair pair(camera_jpeg());
  const JpegStructure before = read_jpeg_structure(pair.encoded);
  reinject_web_metadata(pair.sooc, pair.encoded);
  const JpegStructure after = read_jpeg_structure(pair.encoded);

  const auto& cam = pair.camera.structure.segments;
  const auto& enc = before.segments;
  ASSERT_GE(after.segments.size(), 9u);
  EXPECT_EQ(after.segments[0].bytes, enc[0].bytes);
  // One fresh ICC chunk holds the whole 3000-byte profile the camera split in two.
  EXPECT_EQ(after.segments[1].bytes, make_icc_segments(sooc_icc_profile()).at(0).bytes);
  EXPECT_EQ(after.segments[2].bytes, cam[5].bytes);  // APP13
  EXPECT_EQ(after.segments[3].bytes, cam[7].bytes);  // COM
  EXPECT_EQ(after.segments[4].marker(), marker::APP1);
  EXPECT_TRUE(after.segments[4].payload_starts_with(imaging::EXIF_APP1_PREFIX));
  EXPECT_EQ(after.segments[5].bytes, imaging::make_segment(marker::COM, text_bytes(imaging::WEB_OUTPUT_MARKER)).bytes);
  EXPECT_EQ(after.segments[6].bytes, enc[1].bytes);
  EXPECT_EQ(after.segments[7].bytes, enc[2].bytes);
  EXPECT_EQ(after.segments[8].bytes, enc[3].bytes);
  EXPECT_EQ(bytes_of(non_metadata_of(after)), bytes_of(non_metadata_of(before)));
  EXPECT_EQ(after.scan_data, before.scan_data);
  EXPECT_EQ(after.trailing, before.trailing);
  // The bytes between the MPF segment and the end of the primary image are unchanged, so the index still
  // points exactly at the gain map (it pointed 33 bytes off when the marker followed the MPF segment).
  EXPECT_EQ(extract_mp_image_bytes(pair.encoded, 2), pair.gainmap);
}

TEST(ReinjectWebMetadata, KeepsExactlyOneMarkerForAReprocessedOutput) {
  Pair pair(camera_jpeg(true, true, {segment(marker::COM, text_bytes(imaging::WEB_OUTPUT_MARKER))}));
  reinject_web_metadata(pair.sooc, pair.encoded);
  const JpegStructure after = read_jpeg_structure(pair.encoded);
  int markers = 0;
  for (const auto& s : after.segments) markers += s.contains(imaging::WEB_OUTPUT_MARKER) ? 1 : 0;
  EXPECT_EQ(markers, 1);
}

TEST(ReinjectWebMetadata, NoExifSegmentWithoutCameraExif) {
  Pair pair(camera_jpeg(false));
  reinject_web_metadata(pair.sooc, pair.encoded);
  for (const auto& s : read_jpeg_structure(pair.encoded).segments) {
    EXPECT_FALSE(s.marker() == marker::APP1 && s.payload_starts_with(imaging::EXIF_APP1_PREFIX));
  }
}

TEST(WebExifPayload, CarriesOnlyTheListedTagsWithTheirTypesAndValues) {
  for (const bool big_endian : {true, false}) {
    SCOPED_TRACE(big_endian ? "MM" : "II");
    const CameraJpeg camera = camera_jpeg(true, big_endian);
    const auto payload = build_web_exif_payload(camera.structure.segments);
    ASSERT_TRUE(payload.has_value());
    ASSERT_TRUE(std::equal(imaging::EXIF_APP1_PREFIX.begin(), imaging::EXIF_APP1_PREFIX.end(), payload->begin()));
    const auto tiff = std::span<const std::uint8_t>(*payload).subspan(6);
    const auto camera_exif =
        imaging::ExifData::parse(camera.structure.segments[1].payload().subspan(imaging::EXIF_APP1_PREFIX.size()));
    const auto web = imaging::ExifData::parse(tiff);

    std::vector<std::uint16_t> root_tags;
    for (const auto& e : web.ifd0.entries) root_tags.push_back(e.tag);
    EXPECT_EQ(root_tags, (std::vector<std::uint16_t>{271, 272, 274, 33432, 34665}));
    EXPECT_EQ(imaging::read_orientation(tiff), 1);
    EXPECT_EQ(web.ifd0.find(271)->as_ascii(), "Glintrove");

    std::vector<std::uint16_t> exif_tags;
    for (const auto& e : web.exif.entries) exif_tags.push_back(e.tag);
    EXPECT_EQ(exif_tags, (std::vector<std::uint16_t>{33434, 33437, 34855, 36867, 41987, 42036}));
    for (const auto& e : web.exif.entries) {
      const auto* original = camera_exif.exif.find(e.tag);
      ASSERT_NE(original, nullptr);
      EXPECT_EQ(e.type, original->type);
      EXPECT_EQ(e.count, original->count);
      EXPECT_EQ(e.value, original->value);
    }
    EXPECT_EQ(web.exif.find(33434)->as_rationals()->at(0).value(), 1.0 / 250);
    EXPECT_TRUE(web.gps.entries.empty());
    EXPECT_TRUE(web.ifd1.entries.empty());
  }
}

TEST(WebExifPayload, UnreadableExifStillGivesTheOrientation) {
  const std::vector<JpegSegment> segments = {
      segment(marker::APP1, concat({text_bytes(imaging::EXIF_APP1_PREFIX), text_bytes("garbage")}))};
  const auto payload = build_web_exif_payload(segments);
  ASSERT_TRUE(payload.has_value());
  const auto web = imaging::ExifData::parse(std::span<const std::uint8_t>(*payload).subspan(6));
  ASSERT_EQ(web.ifd0.entries.size(), 1u);
  EXPECT_EQ(web.ifd0.entries[0].tag, 274);
  EXPECT_TRUE(web.exif.entries.empty());
  EXPECT_FALSE(build_web_exif_payload({}).has_value());
}

TEST(IccChunks, CutsAtTheChunkSizeAndJoinsBack) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunk_data;
  };
  for (const Case& c : {Case{65519, {65519}}, Case{65520, {65519, 1}}, Case{200000, {65519, 65519, 65519, 3443}}}) {
    SCOPED_TRACE(c.size);
    const Bytes profile = icc_profile(c.size);
    const auto segments = make_icc_segments(profile);
    ASSERT_EQ(segments.size(), c.chunk_data.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto payload = segments[i].payload();
      EXPECT_EQ(payload[12], i + 1);
      EXPECT_EQ(payload[13], segments.size());
      EXPECT_EQ(payload.size() - 14, c.chunk_data[i]);
    }
    if (c.size == 65519) {
      EXPECT_EQ(segments[0].bytes[2] << 8 | segments[0].bytes[3], 65535);
    }
    // Joined back in sequence order, also when the chunks come shuffled.
    std::vector<JpegSegment> shuffled(segments.rbegin(), segments.rend());
    EXPECT_EQ(join_icc_profile(shuffled), profile);
  }
  EXPECT_TRUE(make_icc_segments({}).empty());
  EXPECT_THROW((void)make_icc_segments(Bytes(256 * ICC_CHUNK_DATA_SIZE)), PipelineError);
}

TEST(IccChunks, IncompleteChunkSetsGiveNoProfile) {
  const auto chunks = icc_chunks(icc_profile(5000), 2000);  // three chunks
  EXPECT_FALSE(join_icc_profile(std::vector<JpegSegment>{chunks[0], chunks[2]}).has_value());
  EXPECT_FALSE(join_icc_profile(std::vector<JpegSegment>{chunks[0], chunks[1], chunks[1], chunks[2]}).has_value());
  EXPECT_FALSE(join_icc_profile(std::vector<JpegSegment>{}).has_value());
}

TEST(Passthrough, StructureFailuresLeaveTheEncodedFileAsItWas) {
  Pair pair(camera_jpeg());
  const Bytes encoded = read_all(pair.encoded);
  struct Case {
    const char* name;
    Bytes sooc;
    std::string message;
  };
  const std::string p = pair.sooc.string();
  const Case cases[] = {
      {"truncated segment", Bytes(pair.camera.bytes.begin(), pair.camera.bytes.begin() + 30),
       "JPEG segment 0xE1 in " + p + " extends beyond the file size."},
      {"EOI before SOS", Bytes{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x03, 'x', 0xFF, 0xD9}, "Reached EOI before SOS in " + p + "."},
      {"not a JPEG", text_bytes("GIF89a"), "Not a JPEG file: " + p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(pair.sooc, c.sooc);
    for (auto* passthrough : {&reinject_metadata, &reinject_web_metadata}) {
      try {
        passthrough(pair.sooc, pair.encoded);
        ADD_FAILURE() << "no failure";
      } catch (const PipelineError& e) {
        EXPECT_EQ(e.what(), c.message);
      }
      EXPECT_EQ(read_all(pair.encoded), encoded);
    }
  }
}

}  // namespace
}  // namespace glintrove::pipeline
