/*
 * Checks how a camera JPEG's metadata is carried into an encoder's gain-map JPEG. Many tests build
 * a Pair, which writes the camera file, strips it and wraps the stripped copy as an encoder would;
 * they then run the master or the web variant, which rewrites the encoded file in place, and read
 * it back. What they look at is the order and bytes of the segments, the size that MPF entry 1
 * declares and whether entry 2 still finds the gain map. Other tests call the XMP merge, the web
 * EXIF builder and the ICC chunking directly on segments in memory.
 */
#include "glintrove/pipeline/passthrough.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crafted_jpegs.h"
#include "glintrove/imaging/exif.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/source_marker.h"
#include "glintrove/imaging/xmp.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/pipeline/flavors.h"
#include "glintrove/testing/failure_text.h"

namespace glintrove::pipeline {
namespace {

using namespace testing;
namespace marker = imaging::marker;

// Keeps file order. Together with non_metadata_of it splits a structure so that a segment lands in
// exactly one of the two lists.
std::vector<JpegSegment> metadata_of(const JpegStructure& s) {
  std::vector<JpegSegment> out;
  for (const auto& seg : s.segments) {
    if (is_metadata_segment(seg)) out.push_back(seg);
  }
  return out;
}

// The part that the strip must carry over and a rewrite must leave alone. Tests append this list
// after the metadata they expect.
std::vector<JpegSegment> non_metadata_of(const JpegStructure& s) {
  std::vector<JpegSegment> out;
  for (const auto& seg : s.segments) {
    if (!is_metadata_segment(seg)) out.push_back(seg);
  }
  return out;
}

// Comparing bytes covers the marker and the length field as well as the payload, so a wrong header
// shows up too.
std::vector<Bytes> bytes_of(const std::vector<JpegSegment>& segments) {
  std::vector<Bytes> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back(s.bytes);
  return out;
}

// The COM segment that marks an output made from `camera`.
Bytes source_mark(const CameraJpeg& camera) {
  // The fingerprint is taken from the camera file as it stands, before any stripping, because that
  // is the file an output must name.
  const auto fingerprint = imaging::jpeg_image_fingerprint(camera.bytes);
  return imaging::make_segment(marker::COM, text_bytes(imaging::source_marker_payload(fingerprint.value()))).bytes;
}

// The camera JPEG, its stripped copy and the encoder-like output around the stripped copy, on disk.
struct Pair {
  TempDir dir;
  CameraJpeg camera;
  std::filesystem::path sooc;
  std::filesystem::path stripped;
  std::filesystem::path encoded;
  // Kept as a member so that tests can compare it with the bytes found through the MPF index of
  // the encoded file.
  Bytes gainmap = gainmap_image();

  // The body reads the member camera, since c has been moved from. The steps depend on each other:
  // the camera file must be on disk before it is stripped, and the stripped copy before the
  // encoded file can be built around it.
  explicit Pair(CameraJpeg c) : camera(std::move(c)) {
    sooc = dir / "IMG_1.jpg";
    stripped = dir / "base_clean.jpg";
    encoded = dir / "output_ultrahdr.jpg";
    write_all(sooc, camera.bytes);
    strip_jpeg_metadata(sooc, stripped);
    // The encoder's output starts with a JFIF APP0 of its own (an output-prefix segment).
    JpegStructure base = read_jpeg_structure(stripped);
    // The text differs from the camera's APP0, so a test can tell whose JFIF segment ended up in
    // the result.
    base.segments.insert(base.segments.begin(), segment(marker::APP0, text_bytes("JFIF-of-the-encoder")));
    write_all(encoded, gainmap_jpeg(base.serialize(), gainmap));
  }
};

TEST(StripJpegMetadata, KeepsOnlyTablesScanAndTrailingData) {
  Pair pair(camera_jpeg());
  const JpegStructure stripped = read_jpeg_structure(pair.stripped);
  // The list is empty because this camera JPEG has no APP14. The next test covers that segment,
  // which counts as metadata and still has to stay.
  EXPECT_TRUE(metadata_of(stripped).empty());
  EXPECT_EQ(bytes_of(stripped.segments), bytes_of(non_metadata_of(pair.camera.structure)));
  EXPECT_EQ(stripped.scan_data, pair.camera.structure.scan_data);
  EXPECT_EQ(stripped.trailing, pair.camera.structure.trailing);
}

// The Adobe APP14 says how the image data's colour is coded (here: RGB, no transform), so the encoder must see
// it to decode the camera's picture; without it the same data reads as YCbCr and the gain map is computed
// against false colours.
TEST(StripJpegMetadata, KeepsTheAdobeColourTransformTheImageDataNeeds) {
  JpegStructure camera = imaging::parse_jpeg_structure(gradient_jpeg(48, 32, 1, 3, false));
  // The last payload byte is the colour transform: 0 for none here, against 1 in the reinjection
  // test that uses an APP14.
  const JpegSegment adobe_rgb = segment(marker::APP14, concat({text_bytes("Adobe"), Bytes{0x00, 0x64, 0, 0, 0, 0, 0}}));
  // The APP14 stands between an EXIF segment and a comment, so the strip has to drop both
  // neighbours and keep the one in the middle.
  camera.segments.insert(
      camera.segments.begin(),
      {segment(marker::APP1, concat({text_bytes(imaging::EXIF_APP1_PREFIX), default_camera_tiff(true)})), adobe_rgb,
       segment(marker::COM, text_bytes("camera"))});
  TempDir dir;
  write_all(dir / "IMG_1.jpg", camera.serialize());
  strip_jpeg_metadata(dir / "IMG_1.jpg", dir / "base_clean.jpg");

  const JpegStructure stripped = read_jpeg_structure(dir / "base_clean.jpg");
  EXPECT_EQ(bytes_of(metadata_of(stripped)), std::vector<Bytes>{adobe_rgb.bytes});
  EXPECT_EQ(stripped.scan_data, camera.scan_data);
  // Decoded before the APP14 is erased from camera below, because this picture is the reference
  // for both comparisons.
  const imaging::DecodedJpeg camera_picture = imaging::decode_jpeg(camera.serialize());
  EXPECT_TRUE(
      std::ranges::equal(imaging::decode_jpeg(read_all(dir / "base_clean.jpg")).rgb.data(), camera_picture.rgb.data()));
  // Without the marker the same image data decodes to other colours.
  std::erase_if(camera.segments, [](const JpegSegment& s) { return s.marker() == marker::APP14; });
  EXPECT_FALSE(std::ranges::equal(imaging::decode_jpeg(camera.serialize()).rgb.data(), camera_picture.rgb.data()));
}

TEST(ReinjectMetadata, RebuildsSegmentsInTheMasterOrder) {
  Pair pair(camera_jpeg());
  const JpegStructure before = read_jpeg_structure(pair.encoded);
  reinject_metadata(pair.sooc, pair.encoded);
  const JpegStructure after = read_jpeg_structure(pair.encoded);

  // Two camera segments are left out of the expected list. Index 4, the crafted XMP, has nothing
  // usable to merge, so the encoder's packet stays byte for byte. Index 8, the MPF segment,
  // describes the layout of the camera file and would be wrong in this one.
  const auto& cam = pair.camera.structure.segments;  // JFIF, EXIF, ICC 1, ICC 2, XMP, APP13, APP9, COM, MPF, ...
  const auto& enc = before.segments;                 // JFIF, XMP, ISO, MPF, tables...
  // The primary image still is the camera's image data, so the camera's JFIF stands instead of the encoder's.
  std::vector<Bytes> expected = {cam[0].bytes,  // the camera's APP0
                                 cam[1].bytes,
                                 cam[2].bytes,
                                 cam[3].bytes,  // EXIF and ICC
                                 cam[5].bytes,
                                 cam[6].bytes,
                                 cam[7].bytes,              // APP13, maker APP9, COM
                                 source_mark(pair.camera),  // the mark of the camera JPEG
                                 enc[1].bytes,
                                 enc[2].bytes};  // XMP, ISO
  // The tables and other image segments follow the metadata unchanged, taken from the encoded file
  // and not from the camera.
  for (const auto& s : non_metadata_of(before)) expected.push_back(s.bytes);
  std::vector<Bytes> got = bytes_of(after.segments);
  // The one extra segment is the MPF. Ten metadata segments come before it, which puts it at index
  // 10; it is checked by itself and then taken out of the list, because its bytes may differ. The
  // count is an ASSERT so that the indexing below stays in range.
  ASSERT_EQ(got.size(), expected.size() + 1);
  // The MPF segment keeps its place and length; only its index changes (below).
  EXPECT_EQ(got[10].size(), enc[3].bytes.size());
  EXPECT_TRUE(is_mpf_segment(after.segments[10]));
  got.erase(got.begin() + 10);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(after.scan_data, before.scan_data);
  EXPECT_EQ(after.trailing, before.trailing);
  // MP entry 1 declares the primary image as it now is, and entry 2 still points exactly at the gain map.
  EXPECT_EQ(read_mpf_index(pair.encoded).entries[0].size, after.primary_size());
  // The gain map is the last thing in the file, so cutting its length off the end must leave
  // exactly the primary image.
  const Bytes file = after.serialize();
  EXPECT_EQ(extract_mp_image_bytes(pair.encoded, 1),
            Bytes(file.begin(), file.end() - static_cast<std::ptrdiff_t>(pair.gainmap.size())));
  EXPECT_EQ(extract_mp_image_bytes(pair.encoded, 2), pair.gainmap);
}

// JFIF and Adobe segments describe how the image data next to them is coded. They may return when
// the encoder kept the camera's data; over a re-encoded base a camera APP14 could make a decoder
// apply the wrong colour transform, so the encoder's own prefix stays.
TEST(ReinjectMetadata, CameraJfifAndAdobeComeBackInCameraOrderOnlyOverTheCameraImage) {
  const JpegSegment adobe = segment(marker::APP14, concat({text_bytes("Adobe"), Bytes{0x00, 0x64, 0, 0, 0, 0, 1}}));
  struct Case {
    const char* name;
    bool same_image;
  };
  for (const Case& c : {Case{"stripped camera image", true}, Case{"re-encoded base", false}}) {
    SCOPED_TRACE(c.name);
    Pair pair(camera_jpeg(true, true, {adobe}));  // the camera's APP14 follows its other APPn segments
    if (!c.same_image) {
      // A resized master: the encoder's base is another image, with its own JFIF.
      JpegStructure base = imaging::parse_jpeg_structure(gradient_jpeg(40, 24, 7));
      // Replaces the first segment where Pair inserts one, then overwrites the encoded file that
      // Pair has already written.
      base.segments.front() = segment(marker::APP0, text_bytes("JFIF-of-the-encoder"));
      write_all(pair.encoded, gainmap_jpeg(base.serialize(), pair.gainmap));
    }
    // Has to be read before reinject_metadata, which rewrites the same file.
    const Bytes encoder_app0 = read_jpeg_structure(pair.encoded).segments.front().bytes;
    reinject_metadata(pair.sooc, pair.encoded);
    std::vector<Bytes> prefix;
    // Filters by is_output_prefix_segment, so the comparison covers order and number of the prefix
    // segments and ignores the metadata after them.
    for (const auto& s : read_jpeg_structure(pair.encoded).segments) {
      if (is_output_prefix_segment(s)) prefix.push_back(s.bytes);
    }
    const auto& cam = pair.camera.structure.segments;
    if (c.same_image) {
      EXPECT_EQ(prefix, (std::vector<Bytes>{cam[0].bytes, adobe.bytes}));
      EXPECT_EQ(read_jpeg_structure(pair.encoded).segments.front().bytes, cam[0].bytes);  // JFIF stays first
    } else {
      EXPECT_EQ(prefix, (std::vector<Bytes>{encoder_app0}));
    }
    // Checked for both bases, because swapping prefix segments changes the length of the primary
    // image in either case.
    EXPECT_EQ(read_mpf_index(pair.encoded).entries[0].size, read_jpeg_structure(pair.encoded).primary_size());
    EXPECT_EQ(extract_mp_image_bytes(pair.encoded, 2), pair.gainmap);
  }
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
  // Counts by content and not by marker number. The single hit left is the encoder's own ISO
  // segment, as the camera's copy must be dropped.
  for (const auto& s : after.segments) iso += s.contains(imaging::ISO_GAINMAP_MARKER_BYTES) ? 1 : 0;
  EXPECT_EQ(iso, 1);
  // Searches the whole file and not just the segments, so a leftover in the scan or trailing data
  // would be found as well.
  EXPECT_FALSE(imaging::contains_bytes(out, "old hdrgm"));
  EXPECT_FALSE(imaging::contains_bytes(out, imaging::WEB_OUTPUT_MARKER));
}

TEST(SourceMark, EveryOutputNamesItsCameraJpegOnce) {
  // The camera file is itself an earlier output of another camera JPEG: its mark must not come back.
  const std::string stale = std::string(imaging::SOURCE_MARKER_PREFIX) + std::string(64, 'a');
  for (const bool web : {false, true}) {
    SCOPED_TRACE(web ? "web" : "master");
    Pair pair(camera_jpeg(true, true, {segment(marker::COM, text_bytes(stale))}));
    if (web) {
      reinject_web_metadata(pair.sooc, pair.encoded);
    } else {
      reinject_metadata(pair.sooc, pair.encoded);
    }
    const Bytes out = read_all(pair.encoded);
    int marks = 0;
    for (const auto& s : imaging::parse_jpeg_structure(out).segments) {
      // The conditional operator binds more loosely than &&, so a segment adds 1 when it is a COM
      // and also starts with the mark's prefix.
      marks += s.marker() == marker::COM && s.payload_starts_with(imaging::SOURCE_MARKER_PREFIX) ? 1 : 0;
    }
    EXPECT_EQ(marks, 1);
    // The mark names the direct input. It holds the fingerprint of this camera file and not the 64
    // letters that the stale mark handed down.
    EXPECT_EQ(imaging::source_marker_fingerprint(out), imaging::jpeg_image_fingerprint(pair.camera.bytes));
    EXPECT_FALSE(imaging::contains_bytes(out, stale));
    EXPECT_EQ(extract_mp_image_bytes(pair.encoded, 2), pair.gainmap);  // the MPF index still finds the gain map
  }
}

TEST(ReinjectWebMetadata, RebuildsSegmentsWithTheMarkerBeforeTheEncodersSegments) {
  Pair pair(camera_jpeg());
  const JpegStructure before = read_jpeg_structure(pair.encoded);
  reinject_web_metadata(pair.sooc, pair.encoded);
  const JpegStructure after = read_jpeg_structure(pair.encoded);

  const auto& cam = pair.camera.structure.segments;
  const auto& enc = before.segments;
  // The checks below index up to 9, so a shorter result must stop the test here.
  ASSERT_GE(after.segments.size(), 10u);
  // The web variant keeps the encoder's JFIF even though the image data is the camera's, where the
  // master takes the camera's JFIF instead.
  EXPECT_EQ(after.segments[0].bytes, enc[0].bytes);
  // One fresh ICC chunk holds the whole 3000-byte profile the camera split in two.
  EXPECT_EQ(after.segments[1].bytes, make_icc_segments(sooc_icc_profile()).at(0).bytes);
  EXPECT_EQ(after.segments[2].bytes, cam[5].bytes);  // APP13
  // The maker APP9, cam[6], does not come along as it does in the master, so the comment directly
  // follows APP13.
  EXPECT_EQ(after.segments[3].bytes, cam[7].bytes);  // COM
  EXPECT_EQ(after.segments[4].marker(), marker::APP1);
  // Only the prefix is compared, because this EXIF is built anew and is not a copy of the
  // camera's. The WebExifPayload tests look at its tags.
  EXPECT_TRUE(after.segments[4].payload_starts_with(imaging::EXIF_APP1_PREFIX));
  EXPECT_EQ(after.segments[5].bytes, imaging::make_segment(marker::COM, text_bytes(imaging::WEB_OUTPUT_MARKER)).bytes);
  EXPECT_EQ(after.segments[6].bytes, source_mark(pair.camera));
  EXPECT_EQ(after.segments[7].bytes, enc[1].bytes);
  EXPECT_EQ(after.segments[8].bytes, enc[2].bytes);
  EXPECT_EQ(after.segments[9].bytes.size(), enc[3].bytes.size());  // the MPF segment, its index updated
  EXPECT_EQ(read_mpf_index(pair.encoded).entries[0].size, after.primary_size());
  EXPECT_EQ(bytes_of(non_metadata_of(after)), bytes_of(non_metadata_of(before)));
  EXPECT_EQ(after.scan_data, before.scan_data);
  EXPECT_EQ(after.trailing, before.trailing);
  // The bytes between the MPF segment and the end of the primary image are unchanged, so the index still
  // points exactly at the gain map (it pointed 33 bytes off when the marker followed the MPF segment).
  EXPECT_EQ(extract_mp_image_bytes(pair.encoded, 2), pair.gainmap);
}

// A camera packet as a tagging tool leaves it: rating and keywords beside an orientation and a GPS position,
// an earlier output's gain-map property, and a field whose prefix the container item namespace also uses.
const std::string CAMERA_XMP =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    " <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
    "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
    "xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" xmp:Rating=\"4\" tiff:Orientation=\"6\" "
    "exif:GPSLatitude=\"48,51.5N\" hdrgm:Version=\"1.0\"/>\n"
    " <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:Item=\"urn:example:notes\">\n"
    "  <dc:subject><rdf:Bag><rdf:li>alps &amp; lakes</rdf:li><rdf:li>dawn</rdf:li></rdf:Bag></dc:subject>\n"
    "  <Item:Note>kept under its own namespace</Item:Note>\n"
    " </rdf:Description>\n</rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";

// The prefix in front of the packet is what tells an XMP APP1 from an EXIF APP1, which uses the
// same marker.
JpegSegment camera_xmp_segment(const std::string& packet) {
  return segment(marker::APP1, concat({text_bytes(imaging::XMP_APP1_PREFIX), text_bytes(packet)}));
}

// The names (namespace URI and local name) of a packet's properties, sorted: simple values are written as
// attributes before the others, so their order in the packet is not the merge order.
std::vector<std::string> property_names(const JpegSegment& xmp) {
  const auto packet = imaging::standard_xmp_packet(xmp.payload());
  // Bad input gives a list with one telling entry instead of a failure here, so the caller's
  // comparison fails and prints the reason.
  if (!packet) return {"(not XMP)"};
  const auto properties = imaging::read_xmp_properties(*packet);
  if (!properties) return {"(unreadable)"};
  std::vector<std::string> names;
  // The two parts are joined with nothing between them: urn:example:notes and Note become
  // urn:example:notesNote, which is the form the expected lists use.
  for (const auto& p : *properties) names.push_back(p.name.uri + p.name.local);
  std::sort(names.begin(), names.end());
  return names;
}

// Lets a test list the expected names in reading order and still match property_names, which
// returns them sorted. The copy is taken by value because sorting changes it.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MergeCameraXmp, CameraPropertiesJoinTheGainMapPacket) {
  // The number 1234 comes back below as the Item:Length of the gain map, which shows that the
  // merge keeps the encoder's container entry.
  const JpegSegment encoder = segment(marker::APP1, primary_xmp(1234));
  const std::vector<JpegSegment> camera = {camera_xmp_segment(CAMERA_XMP)};
  const std::string hdrgm = "http://ns.adobe.com/hdr-gain-map/1.0/";
  const std::string container = "http://ns.google.com/photos/1.0/container/";
  struct Case {
    XmpScope scope;
    std::vector<std::string> names;
  };
  // Master expects seven names and web five: the camera's orientation and GPS latitude drop out.
  // The web EXIF states orientation 1, so a carried tiff:Orientation of 6 would contradict it. The
  // camera's own hdrgm:Version adds no second entry in either scope.
  for (const Case& c : {Case{XmpScope::master,
                             {hdrgm + "Version", container + "Directory", "http://ns.adobe.com/xap/1.0/Rating",
                              "http://ns.adobe.com/tiff/1.0/Orientation", "http://ns.adobe.com/exif/1.0/GPSLatitude",
                              "http://purl.org/dc/elements/1.1/subject", "urn:example:notesNote"}},
                        Case{XmpScope::web,
                             {hdrgm + "Version", container + "Directory", "http://ns.adobe.com/xap/1.0/Rating",
                              "http://purl.org/dc/elements/1.1/subject", "urn:example:notesNote"}}}) {
    SCOPED_TRACE(c.scope == XmpScope::master ? "master" : "web");
    const auto merged = merge_camera_xmp(camera, encoder, c.scope);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(property_names(merged[0]), sorted(c.names));
    // What the validation and the container readers look for is there; the camera's "Item" prefix had to
    // give way to the container item namespace.
    EXPECT_TRUE(merged[0].contains(imaging::HDRGM_MARKER_BYTES));
    EXPECT_TRUE(merged[0].contains("Item:Semantic=\"GainMap\""));
    EXPECT_TRUE(merged[0].contains("Item:Length=\"1234\""));
    // The ampersand must be escaped again after the value has been read and written, or the merged
    // packet would not be well-formed XML.
    EXPECT_TRUE(merged[0].contains("alps &amp; lakes"));
    EXPECT_TRUE(is_output_owned_segment(merged[0]));
  }
}

TEST(MergeCameraXmp, WithoutUsableCameraXmpTheEncoderSegmentStaysByteForByte) {
  const JpegSegment encoder = segment(marker::APP1, primary_xmp(99));
  // In turn: no XMP at all, a packet without RDF, one with a document type declaration, and one
  // whose sole property belongs to the gain map. None of them has a property to add.
  const std::vector<std::vector<JpegSegment>> cameras = {
      {},
      {camera_xmp_segment("<x:xmpmeta>camera</x:xmpmeta>")},
      {camera_xmp_segment("<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><x:xmpmeta>&e;</x:xmpmeta>")},
      {camera_xmp_segment("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" +
                          std::string(imaging::RDF_NAMESPACE) +
                          "\"><rdf:Description xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" "
                          "hdrgm:Version=\"1.0\"/></rdf:RDF></x:xmpmeta>")},  // only gain-map properties
  };
  for (const auto& camera : cameras) {
    const auto merged = merge_camera_xmp(camera, encoder, XmpScope::master);
    ASSERT_EQ(merged.size(), 1u);
    // Bytes are compared and not property names, because a needless rewrite could reorder
    // attributes or change white space and still give the same names.
    EXPECT_EQ(merged[0].bytes, encoder.bytes);
  }
}

TEST(MergeCameraXmp, ALargePacketSpillsIntoExtendedXmp) {
  // The camera's own packet points at an extended packet holding a long history: both parts come over,
  // the long one again into extended XMP because the merged packet would outgrow one segment.
  const std::string history(150000, 'h');
  const std::string extended =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" + std::string(imaging::RDF_NAMESPACE) +
      "\"><rdf:Description xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" crs:History=\"" + history +
      "\"/></rdf:RDF></x:xmpmeta>";
  // The GUID follows from the extended text, so it is computed once that text is complete. The
  // standard packet and the pieces must both carry it, or the pieces could not be matched to their
  // packet.
  const std::string guid = imaging::extended_xmp_guid_of(extended);
  std::vector<JpegSegment> camera = {camera_xmp_segment(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" + std::string(imaging::RDF_NAMESPACE) +
      "\"><rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" "
      "xmp:Rating=\"5\" xmpNote:HasExtendedXMP=\"" +
      guid + "\"/></rdf:RDF></x:xmpmeta>")};
  for (const auto& payload : imaging::extended_xmp_payloads(extended, guid))
    camera.push_back(segment(marker::APP1, payload));

  const auto merged = merge_camera_xmp(camera, segment(marker::APP1, primary_xmp(77)), XmpScope::master);
  // The history alone is 150000 bytes, which at 65458 bytes a piece needs three pieces; with the
  // standard packet that makes four segments.
  ASSERT_GE(merged.size(), 4u);  // the standard packet and 150 kB in pieces of at most 65458 bytes
  const auto standard = imaging::read_xmp_properties(*imaging::standard_xmp_packet(merged[0].payload()));
  ASSERT_TRUE(standard.has_value());
  // The rating stays in the standard packet and History is gone from it, with HasExtendedXMP
  // pointing to where it went.
  EXPECT_EQ(
      property_names(merged[0]),
      sorted({"http://ns.adobe.com/hdr-gain-map/1.0/Version", "http://ns.google.com/photos/1.0/container/Directory",
              "http://ns.adobe.com/xap/1.0/Rating", "http://ns.adobe.com/xmp/note/HasExtendedXMP"}));
  // Read from the merged packet and not assumed equal to the camera's GUID, since the extended
  // text is written again and its GUID depends on the exact bytes.
  const auto new_guid = imaging::extended_xmp_guid(*standard);
  ASSERT_TRUE(new_guid.has_value());
  // The spans point into the segments of merged, so merged must stay as it is until the pieces
  // have been joined.
  std::vector<std::span<const std::uint8_t>> pieces;
  // Starts at 1 because merged[0] is the standard packet, which has another prefix and is no piece
  // of the extended one.
  for (std::size_t i = 1; i < merged.size(); ++i) {
    EXPECT_TRUE(merged[i].payload_starts_with(imaging::XMP_EXTENSION_APP1_PREFIX));
    pieces.push_back(merged[i].payload());
  }
  const auto joined = imaging::join_extended_xmp(pieces, *new_guid);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(imaging::extended_xmp_guid_of(*joined), *new_guid);
  const auto moved = imaging::read_xmp_properties(*joined);
  ASSERT_TRUE(moved.has_value());
  // Just one property moved. A second one here would mean that the rating or a gain-map property
  // had been pushed out of the standard packet, or had been written twice.
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].name.local, "History");
  EXPECT_EQ((*moved)[0].attribute_value, history);
}

TEST(ReinjectMetadata, CameraXmpComesBackAndTheContainerStripKeepsIt) {
  Pair pair(camera_jpeg(true, true));
  // The camera JPEG with a real packet in place of the crafted one.
  JpegStructure sooc = pair.camera.structure;
  // Index 4 is the place of the XMP segment in the crafted camera JPEG, after JFIF, EXIF and two
  // ICC chunks.
  sooc.segments[4] = camera_xmp_segment(CAMERA_XMP);
  write_all(pair.sooc, sooc.serialize());
  reinject_metadata(pair.sooc, pair.encoded);
  // Reads the file again at each call, so the same lambda shows the state after the reinjection
  // and, further down, after the container strip.
  const auto xmp_of = [&] {
    std::vector<JpegSegment> found;
    for (const auto& s : read_jpeg_structure(pair.encoded).segments) {
      if (s.payload_starts_with(imaging::XMP_APP1_PREFIX)) found.push_back(s);
    }
    return found;
  };
  ASSERT_EQ(xmp_of().size(), 1u);
  // Five properties from the camera plus the encoder's gain-map version and container directory.
  EXPECT_EQ(property_names(xmp_of()[0]).size(), 7u);
  EXPECT_EQ(read_mpf_index(pair.encoded).entries[0].size, read_jpeg_structure(pair.encoded).primary_size());

  // The Apple-friendly container strip takes the container and gain-map properties, not the camera's.
  strip_google_container_xmp(pair.encoded);
  ASSERT_EQ(xmp_of().size(), 1u);
  EXPECT_EQ(property_names(xmp_of()[0]),
            sorted({"http://ns.adobe.com/xap/1.0/Rating", "http://ns.adobe.com/tiff/1.0/Orientation",
                    "http://ns.adobe.com/exif/1.0/GPSLatitude", "http://purl.org/dc/elements/1.1/subject",
                    "urn:example:notesNote"}));
  const JpegStructure stripped = read_jpeg_structure(pair.encoded);
  EXPECT_FALSE(imaging::contains_bytes(stripped.serialize(), imaging::GOOGLE_CONTAINER_MARKER_BYTES));
  // The XMP segment stands before the MPF segment, so its new length changes the size entry 1 has
  // to declare but not the distance from the MPF segment to the gain map.
  EXPECT_EQ(read_mpf_index(pair.encoded).entries[0].size, stripped.primary_size());
  EXPECT_EQ(extract_mp_image_bytes(pair.encoded, 2), pair.gainmap);
}

TEST(ReinjectWebMetadata, KeepsExactlyOneMarkerForAReprocessedOutput) {
  // The camera file here is itself an earlier web output and brings the marker along. A count of
  // one means that the old marker was dropped and a new one written.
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
    // The marker alone would not do, because the encoder's XMP is also an APP1 segment.
    EXPECT_FALSE(s.marker() == marker::APP1 && s.payload_starts_with(imaging::EXIF_APP1_PREFIX));
  }
}

TEST(WebExifPayload, CarriesTheListedTagsAndWhatExifRequires) {
  // Both byte orders are run because the copied values are raw bytes whose meaning depends on the
  // order in the TIFF header.
  for (const bool big_endian : {true, false}) {
    SCOPED_TRACE(big_endian ? "MM" : "II");
    const CameraJpeg camera = camera_jpeg(true, big_endian);
    const auto payload = build_web_exif_payload(camera.structure.segments, ImageSize{640, 427});
    ASSERT_TRUE(payload.has_value());
    ASSERT_TRUE(std::equal(imaging::EXIF_APP1_PREFIX.begin(), imaging::EXIF_APP1_PREFIX.end(), payload->begin()));
    // Skips the six bytes of the EXIF prefix. Offsets inside the TIFF data count from its own
    // header, so the parser must be given a span that begins there.
    const auto tiff = std::span<const std::uint8_t>(*payload).subspan(6);
    const auto camera_exif =
        imaging::ExifData::parse(camera.structure.segments[1].payload().subspan(imaging::EXIF_APP1_PREFIX.size()));
    const auto web = imaging::ExifData::parse(tiff);
    // Keeping the camera's byte order is what allows values to be copied without conversion, as
    // the raw comparison further down expects.
    EXPECT_EQ(web.order, camera_exif.order);

    std::vector<std::uint16_t> root_tags;
    for (const auto& e : web.ifd0.entries) root_tags.push_back(e.tag);
    // Comparing the whole list also catches an extra tag, so a camera tag that is not meant for
    // the web cannot slip in. The order is ascending, as TIFF asks of a directory.
    EXPECT_EQ(root_tags, (std::vector<std::uint16_t>{271, 272, 274, 282, 283, 296, 531, 33432, 34665}));
    EXPECT_EQ(imaging::read_orientation(tiff), 1);
    EXPECT_EQ(web.ifd0.find(271)->as_ascii(), "Glintrove");
    // The camera wrote no resolution: 72 dots per inch, centred chroma.
    EXPECT_EQ(web.ifd0.find(282)->as_rationals()->at(0).value(), 72.0);
    EXPECT_EQ(web.ifd0.find(296)->as_unsigned(), std::vector<std::uint32_t>{2});
    EXPECT_EQ(web.ifd0.find(531)->as_unsigned(), std::vector<std::uint32_t>{1});

    std::vector<std::uint16_t> exif_tags;
    for (const auto& e : web.exif.entries) exif_tags.push_back(e.tag);
    EXPECT_EQ(exif_tags, (std::vector<std::uint16_t>{33434, 33437, 34855, 36864, 36867, 37121, 40960, 40961, 40962,
                                                     40963, 41987, 42036}));
    // These six of the twelve EXIF tags are copies with the same type, count and bytes. The other
    // six, such as the pixel size, are the ones that must be there even if the camera wrote none.
    for (const std::uint16_t copied : std::vector<std::uint16_t>{33434, 33437, 34855, 36867, 41987, 42036}) {
      const auto* original = camera_exif.exif.find(copied);
      const auto* carried = web.exif.find(copied);
      // Stops the test before a null pointer is used in the comparisons below.
      ASSERT_NE(original, nullptr);
      ASSERT_NE(carried, nullptr);
      EXPECT_EQ(carried->type, original->type);
      EXPECT_EQ(carried->count, original->count);
      EXPECT_EQ(carried->value, original->value);
    }
    EXPECT_EQ(web.exif.find(33434)->as_rationals()->at(0).value(), 1.0 / 250);
    EXPECT_EQ(web.exif.find(36864)->value, text_bytes("0232"));
    EXPECT_EQ(web.exif.find(40960)->value, text_bytes("0100"));
    EXPECT_EQ(web.exif.find(37121)->value, (Bytes{1, 2, 3, 0}));
    // No ColorSpace from the camera, but an ICC profile: uncalibrated.
    EXPECT_EQ(web.exif.find(40961)->as_unsigned(), std::vector<std::uint32_t>{0xFFFF});
    // The pixel size is the one passed in, 640 by 427, and does not come from the camera's EXIF,
    // as the web picture may have another size.
    EXPECT_EQ(web.exif.find(40962)->as_unsigned(), std::vector<std::uint32_t>{640});
    EXPECT_EQ(web.exif.find(40963)->as_unsigned(), std::vector<std::uint32_t>{427});
    // The position is not carried over, nor is IFD1, the directory where EXIF keeps a thumbnail.
    EXPECT_TRUE(web.gps.entries.empty());
    EXPECT_TRUE(web.ifd1.entries.empty());
  }
}

TEST(WebExifPayload, CameraValuesOfRequiredTagsAreKept) {
  const bool be = true;
  // An entry is tag, type, count and value bytes. Types 5, 3 and 7 are TIFF's rational, short and
  // undefined, and the helpers write the numbers in the byte order given by be.
  const Bytes tiff =
      camera_tiff(be, {{282, 5, 1, rational(be, 300, 1)}, {283, 5, 1, rational(be, 300, 1)}, {296, 3, 1, u16v(be, 3)}},
                  {{36864, 7, 4, text_bytes("0231")}, {40961, 3, 1, u16v(be, 1)}}, {});
  const std::vector<JpegSegment> segments = {
      segment(marker::APP1, concat({text_bytes(imaging::EXIF_APP1_PREFIX), tiff}))};
  const auto payload = build_web_exif_payload(segments, ImageSize{10, 20});
  ASSERT_TRUE(payload.has_value());
  const auto web = imaging::ExifData::parse(std::span<const std::uint8_t>(*payload).subspan(6));
  // The camera's 300 stands where the previous test got the default of 72, and likewise unit 3 in
  // place of 2 and version 0231 in place of 0232.
  EXPECT_EQ(web.ifd0.find(282)->as_rationals()->at(0).value(), 300.0);
  EXPECT_EQ(web.ifd0.find(296)->as_unsigned(), std::vector<std::uint32_t>{3});
  EXPECT_EQ(web.exif.find(36864)->value, text_bytes("0231"));
  EXPECT_EQ(web.exif.find(40961)->as_unsigned(), std::vector<std::uint32_t>{1});
}

TEST(WebExifPayload, UnreadableExifStillGivesTheOrientationAndTheRequiredTags) {
  const std::vector<JpegSegment> segments = {
      segment(marker::APP1, concat({text_bytes(imaging::EXIF_APP1_PREFIX), text_bytes("garbage")}))};
  const auto payload = build_web_exif_payload(segments, ImageSize{8, 6});
  ASSERT_TRUE(payload.has_value());
  const auto web = imaging::ExifData::parse(std::span<const std::uint8_t>(*payload).subspan(6));
  std::vector<std::uint16_t> root_tags;
  for (const auto& e : web.ifd0.entries) root_tags.push_back(e.tag);
  // The tags left from the longer list above are the ones that can be filled in without the
  // camera. 271, 272 and 33432 have no source here and are left out, not written empty.
  EXPECT_EQ(root_tags, (std::vector<std::uint16_t>{274, 282, 283, 296, 531, 34665}));
  EXPECT_EQ(imaging::read_orientation(std::span<const std::uint8_t>(*payload).subspan(6)), 1);
  EXPECT_EQ(web.exif.entries.size(), 6u);  // versions, components, colour space, pixel size
  // With neither a camera value nor an ICC segment the colour space is 1, where the camera with a
  // profile gave 0xFFFF.
  EXPECT_EQ(web.exif.find(40961)->as_unsigned(), std::vector<std::uint32_t>{1});
  // Unreadable EXIF still leads to a payload, but without an EXIF segment there is none at all.
  EXPECT_FALSE(build_web_exif_payload({}, ImageSize{8, 6}).has_value());
}

TEST(IccChunks, CutsAtTheChunkSizeAndJoinsBack) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunk_data;
  };
  // The sizes sit on the edge of one chunk, one byte past it, and well beyond: 200000 less three
  // full chunks of 65519, which is 196557, leaves 3443.
  for (const Case& c : {Case{65519, {65519}}, Case{65520, {65519, 1}}, Case{200000, {65519, 65519, 65519, 3443}}}) {
    SCOPED_TRACE(c.size);
    const Bytes profile = icc_profile(c.size);
    const auto segments = make_icc_segments(profile);
    ASSERT_EQ(segments.size(), c.chunk_data.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto payload = segments[i].payload();
      // Byte 12 is the chunk's number, counted from 1, and byte 13 the number of chunks. With the
      // 12-byte identifier before them they make the 14 bytes subtracted below.
      EXPECT_EQ(payload[12], i + 1);
      EXPECT_EQ(payload[13], segments.size());
      EXPECT_EQ(payload.size() - 14, c.chunk_data[i]);
    }
    if (c.size == 65519) {
      // The length field counts its own two bytes, so 2 + 14 + 65519 gives 65535, the largest
      // value its 16 bits can hold.
      EXPECT_EQ(segments[0].bytes[2] << 8 | segments[0].bytes[3], 65535);
    }
    // Joined back in sequence order, also when the chunks come shuffled.
    std::vector<JpegSegment> shuffled(segments.rbegin(), segments.rend());
    EXPECT_EQ(join_icc_profile(shuffled), profile);
  }
  EXPECT_TRUE(make_icc_segments({}).empty());
  // The number of chunks is stored in one byte, which ends at 255, so a profile that needs 256
  // full chunks must be refused.
  EXPECT_THROW((void)make_icc_segments(Bytes(256 * ICC_CHUNK_DATA_SIZE)), PipelineError);
}

TEST(IccChunks, IncompleteChunkSetsGiveNoProfile) {
  // 5000 bytes at 2000 a chunk give 2000, 2000 and 1000.
  const auto chunks = icc_chunks(icc_profile(5000), 2000);  // three chunks
  EXPECT_FALSE(join_icc_profile(std::vector<JpegSegment>{chunks[0], chunks[2]}).has_value());
  // A repeated chunk is refused even though all three numbers are present, because four segments
  // do not agree with the count of three they state.
  EXPECT_FALSE(join_icc_profile(std::vector<JpegSegment>{chunks[0], chunks[1], chunks[1], chunks[2]}).has_value());
  EXPECT_FALSE(join_icc_profile(std::vector<JpegSegment>{}).has_value());
}

TEST(Passthrough, StructureFailuresLeaveTheEncodedFileAsItWas) {
  Pair pair(camera_jpeg());
  // Taken before the loop and compared after both variants in all cases, so a partial write by an
  // earlier call would show up as well.
  const Bytes encoded = read_all(pair.encoded);
  struct Case {
    const char* name;
    Bytes sooc;
    std::string message;
  };
  const std::string p = pair.sooc.string();
  // Three ways for the camera file to fail. The first is cut after 30 bytes, inside the APP1
  // segment. The second holds a valid comment, whose length of 3 covers its own two bytes and the
  // x, and then ends before a scan starts. The third lacks the JPEG signature.
  const Case cases[] = {
      {"truncated segment", Bytes(pair.camera.bytes.begin(), pair.camera.bytes.begin() + 30),
       "JPEG segment 0xE1 in " + p + " extends beyond the file size."},
      {"EOI before SOS", Bytes{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x03, 'x', 0xFF, 0xD9},
       "Reached EOI before SOS in " + p + "."},
      {"not a JPEG", text_bytes("GIF89a"), "Not a JPEG file: " + p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the camera file alone. The encoded file stays readable, so the failure has to come
    // from the camera side, and the message names that path.
    write_all(pair.sooc, c.sooc);
    // Both functions have the same signature, so one loop can run them through a pointer and
    // expect the same message from each.
    for (auto* passthrough : {&reinject_metadata, &reinject_web_metadata}) {
      EXPECT_EQ(glintrove::testing::failure_text<PipelineError>([&] { passthrough(pair.sooc, pair.encoded); }),
                c.message);
      EXPECT_EQ(read_all(pair.encoded), encoded);
    }
  }
}

}  // namespace
}  // namespace glintrove::pipeline
