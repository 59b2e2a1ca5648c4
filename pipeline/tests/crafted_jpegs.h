#pragma once
// Small JPEG files built in memory for the pipeline's segment-level tests: a camera-like JPEG with the
// usual metadata, and a gain-map JPEG laid out the way the project's encoder writes it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/imaging/mpf.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/testing/failure_text.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::pipeline::testing {

// Runs `f` and expects it to fail with exactly `message`.
template <typename F>
void expect_pipeline_error(F&& f, const std::string& message) {
  EXPECT_EQ(glintrove::testing::failure_text<PipelineError>(std::forward<F>(f)), message);
}

using imaging::Bytes;
using imaging::JpegSegment;
using imaging::JpegStructure;

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_all(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using glintrove::testing::TempDir;

// A shell script with the given body, made executable.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// A smooth colour gradient of the given size, encoded by the imaging codec (JFIF APP0, tables, one scan).
inline Bytes gradient_jpeg(std::size_t width, std::size_t height, int seed = 0, int channels = 3, bool jfif = true) {
  imaging::RasterU8 image(height, width, static_cast<std::size_t>(channels));
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < image.channels(); ++c) {
        image.at(y, x, c) =
            static_cast<std::uint8_t>((x * 7 + y * 3 + c * 40 + static_cast<std::size_t>(seed) * 13) % 256);
      }
    }
  }
  imaging::JpegEncodeOptions options;
  options.quality = 80;
  options.write_jfif = jfif;
  return imaging::encode_jpeg(image, options);
}

// TIFF entry helpers for building EXIF payloads (big- or little-endian).
struct TiffField {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  Bytes value;  // already in the target byte order; inline when <= 4 bytes
};

inline void put16(Bytes& out, bool be, std::uint32_t v) {
  if (be) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
}
inline void put32(Bytes& out, bool be, std::uint32_t v) {
  if (be) {
    put16(out, be, v >> 16);
    put16(out, be, v & 0xFFFF);
  } else {
    put16(out, be, v & 0xFFFF);
    put16(out, be, v >> 16);
  }
}
inline Bytes u16v(bool be, std::uint16_t v) {
  Bytes b;
  put16(b, be, v);
  return b;
}
inline Bytes u32v(bool be, std::uint32_t v) {
  Bytes b;
  put32(b, be, v);
  return b;
}
inline Bytes ascii(std::string_view s) {
  Bytes b = text_bytes(s);
  b.push_back(0);
  return b;
}
inline Bytes rational(bool be, std::uint32_t n, std::uint32_t d) {
  Bytes b;
  put32(b, be, n);
  put32(b, be, d);
  return b;
}

// A TIFF with IFD0 (root fields plus pointers to an Exif IFD and a GPS IFD) and an IFD1 thumbnail link.
inline Bytes camera_tiff(bool be, std::vector<TiffField> root, const std::vector<TiffField>& exif,
                         const std::vector<TiffField>& gps) {
  // Layout: header, IFD0, IFD0 data, Exif IFD + data, GPS IFD + data, IFD1 (empty-ish).
  auto ifd_size = [](const std::vector<TiffField>& f) {
    std::size_t data = 0;
    for (const auto& e : f) data += e.value.size() > 4 ? (e.value.size() + 1) / 2 * 2 : 0;
    return 2 + f.size() * 12 + 4 + data;
  };
  root.push_back({34665, 4, 1, {}});
  root.push_back({34853, 4, 1, {}});
  std::sort(root.begin(), root.end(), [](const TiffField& a, const TiffField& b) { return a.tag < b.tag; });
  const std::uint32_t ifd0 = 8;
  const auto exif_at = static_cast<std::uint32_t>(ifd0 + ifd_size(root));
  const auto gps_at = static_cast<std::uint32_t>(exif_at + ifd_size(exif));
  const auto ifd1_at = static_cast<std::uint32_t>(gps_at + ifd_size(gps));
  for (auto& f : root) {
    if (f.tag == 34665) f.value = u32v(be, exif_at);
    if (f.tag == 34853) f.value = u32v(be, gps_at);
  }
  Bytes out = be ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
  put32(out, be, ifd0);
  auto write_ifd = [&](const std::vector<TiffField>& fields, std::uint32_t next) {
    std::size_t data_at = out.size() + 2 + fields.size() * 12 + 4;
    Bytes data;
    put16(out, be, static_cast<std::uint32_t>(fields.size()));
    for (const auto& f : fields) {
      put16(out, be, f.tag);
      put16(out, be, f.type);
      put32(out, be, f.count);
      if (f.value.size() <= 4) {
        Bytes v = f.value;
        v.resize(4, 0);
        out.insert(out.end(), v.begin(), v.end());
      } else {
        put32(out, be, static_cast<std::uint32_t>(data_at + data.size()));
        data.insert(data.end(), f.value.begin(), f.value.end());
        if (data.size() % 2) data.push_back(0);
      }
    }
    put32(out, be, next);
    out.insert(out.end(), data.begin(), data.end());
  };
  write_ifd(root, ifd1_at);
  write_ifd(exif, 0);
  write_ifd(gps, 0);
  write_ifd({{259, 3, 1, u16v(be, 6)}}, 0);  // IFD1: a thumbnail's compression tag
  return out;
}

inline Bytes default_camera_tiff(bool be) {
  return camera_tiff(be,
                     {{271, 2, 10, ascii("Glintrove")},
                      {272, 2, 14, ascii("Synthetic One")},
                      {274, 3, 1, u16v(be, 6)},
                      {305, 2, 9, ascii("Firmware")},  // Software: not carried
                      {315, 2, 1, ascii("")},          // empty Artist: not carried
                      {33432, 2, 8, ascii("(c) Me")}},
                     {{33434, 5, 1, rational(be, 1, 250)},
                      {33437, 5, 1, rational(be, 56, 10)},
                      {34855, 3, 1, u16v(be, 200)},
                      {36867, 2, 20, ascii("2024:05:17 18:42:07")},
                      {37500, 7, 6, text_bytes("MAKERS")},  // MakerNote: not carried
                      {41987, 3, 1, u16v(be, 0)},
                      {42036, 2, 20, ascii("Synthetic 35mm F1.8")}},
                     {{1, 2, 2, ascii("N")}});
}

inline JpegSegment segment(std::uint8_t marker, const Bytes& payload) { return imaging::make_segment(marker, payload); }

inline Bytes icc_profile(std::size_t size) {
  Bytes profile(size);
  for (std::size_t i = 0; i < size; ++i) profile[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return profile;
}

// ICC chunks the way cameras write them (chunk size chosen by the test).
inline std::vector<JpegSegment> icc_chunks(const Bytes& profile, std::size_t chunk) {
  std::vector<JpegSegment> out;
  const std::size_t count = (profile.size() + chunk - 1) / chunk;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes payload = text_bytes(imaging::ICC_PROFILE_APP2_PREFIX);
    payload.push_back(static_cast<std::uint8_t>(i + 1));
    payload.push_back(static_cast<std::uint8_t>(count));
    payload.insert(payload.end(), profile.begin() + static_cast<std::ptrdiff_t>(i * chunk),
                   profile.begin() + static_cast<std::ptrdiff_t>(std::min(profile.size(), (i + 1) * chunk)));
    out.push_back(segment(imaging::marker::APP2, payload));
  }
  return out;
}

inline const Bytes& sooc_icc_profile() {
  static const Bytes profile = icc_profile(3000);
  return profile;
}

// A camera JPEG: JFIF, EXIF, ICC in two chunks, XMP, APP13, a maker APP9, a COM, its own MPF preview index,
// then the image's tables and scan, then the preview image. `extra` segments are added before the tables.
struct CameraJpeg {
  Bytes bytes;
  JpegStructure structure;
};

inline CameraJpeg camera_jpeg(bool exif = true, bool big_endian_exif = true,
                              const std::vector<JpegSegment>& extra = {}) {
  const JpegStructure image = imaging::parse_jpeg_structure(gradient_jpeg(48, 32, 1));
  JpegStructure s;
  s.segments.push_back(image.segments.front());  // APP0 JFIF
  if (exif) {
    s.segments.push_back(segment(
        imaging::marker::APP1, concat({text_bytes(imaging::EXIF_APP1_PREFIX), default_camera_tiff(big_endian_exif)})));
  }
  for (auto& chunk : icc_chunks(sooc_icc_profile(), 2000)) s.segments.push_back(chunk);
  s.segments.push_back(segment(imaging::marker::APP1, concat({text_bytes(imaging::XMP_APP1_PREFIX),
                                                              text_bytes("<x:xmpmeta>camera</x:xmpmeta>")})));
  s.segments.push_back(segment(imaging::marker::APP13, text_bytes("Photoshop 3.0\0IPTC-data")));
  s.segments.push_back(segment(0xE9, text_bytes("MAKER-BLOCK")));
  s.segments.push_back(segment(imaging::marker::COM, text_bytes("camera comment")));
  // The camera's own MPF index (a preview image after the primary); it must not come over.
  imaging::MpfIndex preview_index;
  preview_index.entries = {{imaging::MPF_ATTRIBUTE_PRIMARY, 0, 0, 0, 0}, {0x010001, 10, 20, 0, 0}};
  s.segments.push_back(segment(imaging::marker::APP2, preview_index.serialize_payload()));
  for (auto& e : extra) s.segments.push_back(e);
  for (std::size_t i = 1; i < image.segments.size(); ++i) s.segments.push_back(image.segments[i]);
  s.scan_data = image.scan_data;
  s.trailing = gradient_jpeg(16, 8, 5);
  return {s.serialize(), s};
}

// Hand-written gain-map signalling, as the encoder writes it.
inline Bytes primary_xmp(std::size_t gainmap_length) {
  return concat({text_bytes(imaging::XMP_APP1_PREFIX),
                 text_bytes("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                            "xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" "
                            "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
                            "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" hdrgm:Version=\"1.0\">"
                            "<Container:Directory><rdf:Seq><rdf:li><Container:Item Item:Semantic=\"Primary\" "
                            "Item:Mime=\"image/jpeg\"/></rdf:li><rdf:li><Container:Item Item:Semantic=\"GainMap\" "
                            "Item:Mime=\"image/jpeg\" Item:Length=\"" +
                            std::to_string(gainmap_length) +
                            "\"/></rdf:li></rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>")});
}

inline Bytes iso_version_payload() { return concat({text_bytes(imaging::ISO_GAINMAP_APP2_PREFIX), Bytes{0, 0, 0, 0}}); }

// The gain-map image: SOI, hdrgm XMP, ISO record, then a small grayscale JPEG's own segments and scan.
inline Bytes gainmap_image(int seed = 3) {
  const JpegStructure map = imaging::parse_jpeg_structure(gradient_jpeg(12, 8, seed, 1));
  JpegStructure g;
  g.segments.push_back(segment(
      imaging::marker::APP1,
      concat({text_bytes(imaging::XMP_APP1_PREFIX), text_bytes("<x:xmpmeta><rdf:Description hdrgm:Version=\"1.0\" "
                                                               "hdrgm:GainMapMax=\"3\"/></x:xmpmeta>")})));
  g.segments.push_back(segment(imaging::marker::APP2, concat({text_bytes(imaging::ISO_GAINMAP_APP2_PREFIX),
                                                              Bytes{0, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 0, 0, 1}})));
  for (const auto& s : map.segments) g.segments.push_back(s);
  g.scan_data = map.scan_data;
  return g.serialize();
}

// The encoder's layout around `base` (a JPEG without APPn besides an optional leading APP0):
// SOI, [APP0], XMP, ISO, MPF, the base's other segments, its scan; then the gain-map image.
inline Bytes gainmap_jpeg(const Bytes& base, const Bytes& gainmap,
                          imaging::ByteOrder order = imaging::ByteOrder::big_endian) {
  const JpegStructure b = imaging::parse_jpeg_structure(base);
  JpegStructure out;
  std::size_t first = 0;
  if (!b.segments.empty() && b.segments[0].marker() == imaging::marker::APP0) {
    out.segments.push_back(b.segments[0]);
    first = 1;
  }
  out.segments.push_back(segment(imaging::marker::APP1, primary_xmp(gainmap.size())));
  out.segments.push_back(segment(imaging::marker::APP2, iso_version_payload()));
  imaging::MpfIndex index;
  index.order = order;
  index.entries = {{imaging::MPF_ATTRIBUTE_PRIMARY, 0, 0, 0, 0},
                   {0, static_cast<std::uint32_t>(gainmap.size()), 0, 0, 0}};
  out.segments.push_back(segment(imaging::marker::APP2, index.serialize_payload()));
  const std::size_t mpf_segment_at = out.primary_size() - 2 - out.segments.back().bytes.size() + 2;
  for (std::size_t i = first; i < b.segments.size(); ++i) out.segments.push_back(b.segments[i]);
  out.scan_data = b.scan_data;
  const std::size_t primary = out.primary_size();
  index.entries[0].size = static_cast<std::uint32_t>(primary);
  index.entries[1].offset = static_cast<std::uint32_t>(imaging::mpf_entry_offset(mpf_segment_at, primary));
  const std::size_t mpf_i = first + 2;
  out.segments[mpf_i] = segment(imaging::marker::APP2, index.serialize_payload());
  out.trailing = gainmap;
  return out.serialize();
}

}  // namespace glintrove::pipeline::testing
