// output_preview over gain-map files built here: a primary JPEG with an EXIF orientation, an MPF index and
// the gain map (and, in one layout, a preview image between them), plus damaged and foreign files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "glintrove/app/commands/preview.h"
#include "glintrove/common/files.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/imaging/mpf.h"
#include "glintrove/testing/temp_dir.h"
#include "test_app_handle.h"

namespace glintrove::app {
namespace {

namespace im = glintrove::imaging;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using glintrove::testing::TempDir;
using testing::TestAppHandle;

constexpr std::string_view DATA_URL_PREFIX = "data:image/jpeg;base64,";

// A picture whose stored top-left quadrant is bright and the rest dark, so that a turn can be followed.
im::RasterU8 marked_picture(std::size_t width, std::size_t height, std::size_t channels) {
  im::RasterU8 image(height, width, channels);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const bool marked = y < height / 2 && x < width / 2;
      for (std::size_t c = 0; c < channels; ++c) {
        // Red in colour pictures; a little texture so the encoder has something to keep.
        const int base = marked ? (c == 0 ? 230 : 40) : 30;
        image.at(y, x, c) = static_cast<std::uint8_t>(base + static_cast<int>((x + y) % 7));
      }
    }
  }
  return image;
}

Bytes encode(const im::RasterU8& image) {
  return im::encode_jpeg(image, {.quality = 90, .subsampling = im::ChromaSubsampling::s420, .write_jfif = false});
}

// APP1 "Exif\0\0" with a big-endian TIFF whose IFD0 holds only Orientation (SHORT, in the value field).
Bytes exif_payload(int orientation) {
  return {'E',  'x',  'i', 'f', 0, 0, 'M', 'M', 0, 0x2A,
          0,    0,    0,   8,  // TIFF header, IFD0 at 8
          0,    1,             // one entry
          0x01, 0x12, 0,   3,   0, 0, 0,   1,   0, static_cast<std::uint8_t>(orientation),
          0,    0,    0,   0,   0, 0};  // no next IFD
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Image {
  Bytes jpeg;
  std::uint32_t attribute = 0;
};

// SOI, Exif APP1, MPF APP2, the primary's own segments and scan, then the other images in order, indexed
// with offsets from the MP header as our encoder writes them.
Bytes gain_map_file(const Bytes& primary_jpeg, int orientation, const std::vector<Image>& others) {
  const im::JpegSegment exif = im::make_segment(im::marker::APP1, exif_payload(orientation));
  im::MpfIndex index;
  index.entries.push_back({im::MPF_ATTRIBUTE_PRIMARY, 0, 0, 0, 0});
  for (const auto& image : others) {
    index.entries.push_back({image.attribute, static_cast<std::uint32_t>(image.jpeg.size()), 0, 0, 0});
  }
  // The payload's length depends only on the number of entries, so the offsets can be set afterwards.
  const std::size_t mpf_segment_size = im::make_segment(im::marker::APP2, index.serialize_payload()).bytes.size();
  const std::size_t mpf_position = 2 + exif.bytes.size();
  const std::size_t primary_size = primary_jpeg.size() + exif.bytes.size() + mpf_segment_size;
  index.entries[0].size = static_cast<std::uint32_t>(primary_size);
  std::size_t position = primary_size;
  for (std::size_t i = 0; i < others.size(); ++i) {
    index.entries[i + 1].offset = static_cast<std::uint32_t>(im::mpf_entry_offset(mpf_position, position));
    position += others[i].jpeg.size();
  }
  const im::JpegSegment mpf = im::make_segment(im::marker::APP2, index.serialize_payload());
  Bytes file = concat({std::span(primary_jpeg).first(2), exif.bytes, mpf.bytes, std::span(primary_jpeg).subspan(2)});
  for (const auto& image : others) file.insert(file.end(), image.jpeg.begin(), image.jpeg.end());
  return file;
}

Bytes base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) throw std::runtime_error("not base64");
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

// The JPEG inside a data URL.
Bytes data_url_jpeg(const std::string& url) {
  if (!url.starts_with(DATA_URL_PREFIX)) throw std::runtime_error("not a JPEG data URL: " + url.substr(0, 40));
  return base64_decode(std::string_view(url).substr(DATA_URL_PREFIX.size()));
}

enum class Quadrant { top_left, top_right, bottom_left, bottom_right };

// The quadrant with the brightest first channel.
Quadrant brightest_quadrant(const im::RasterU8& image) {
  double sums[4] = {};
  for (std::size_t y = 0; y < image.height(); ++y) {
    for (std::size_t x = 0; x < image.width(); ++x) {
      sums[(y >= image.height() / 2 ? 2 : 0) + (x >= image.width() / 2 ? 1 : 0)] += image.at(y, x, 0);
    }
  }
  return static_cast<Quadrant>(std::max_element(sums, sums + 4) - sums);
}

TEST(OutputPreview, BothImagesComeReducedUprightAndInTheirAspect) {
  struct Case {
    std::string name;
    std::size_t width, height;  // stored primary
    int orientation;
    std::size_t map_width, map_height, map_channels;
    bool preview_between;  // a preview image between primary and gain map, the gain map typed as such
    std::size_t expect_width, expect_height, expect_map_width, expect_map_height;
    Quadrant marker;  // where the stored top-left quadrant ends up
  };
  const std::vector<Case> cases = {
      {"landscape, gain map also reduced", 1200, 800, 1, 720, 480, 1, false, 480, 320, 480, 320, Quadrant::top_left},
      {"stored landscape turned portrait (6)", 1200, 800, 6, 300, 200, 1, false, 320, 480, 200, 300,
       Quadrant::top_right},
      {"turned counter-clockwise (8), colour gain map", 1000, 400, 8, 250, 100, 3, false, 192, 480, 100, 250,
       Quadrant::bottom_left},
      {"small picture kept at its size, turned 180 (3)", 400, 300, 3, 100, 75, 1, false, 400, 300, 100, 75,
       Quadrant::bottom_right},
      {"preview image before the gain map", 960, 640, 1, 240, 160, 1, true, 480, 320, 240, 160, Quadrant::top_left},
  };
  TempDir dir;
  TestAppHandle handle;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Image> others;
    if (c.preview_between) {
      // A uniformly bright preview: taken for the gain map, it would show no marked quadrant.
      im::RasterU8 flat(64, 96, 3);
      std::fill(flat.data().begin(), flat.data().end(), std::uint8_t{200});
      others.push_back({encode(flat), im::MPF_LARGE_THUMBNAIL_IMAGE_TYPE});
    }
    others.push_back({encode(marked_picture(c.map_width, c.map_height, c.map_channels)),
                      c.preview_between ? im::MPF_GAINMAP_IMAGE_TYPE : im::MPF_ATTRIBUTE_UNDEFINED});
    const fs::path path = dir.path() / (c.name + ".jpg");
    const Bytes file = gain_map_file(encode(marked_picture(c.width, c.height, 3)), c.orientation, others);
    TempDir::write_to(path, std::string(file.begin(), file.end()));

    const auto answer = command_table().dispatch(handle, "output_preview", Json{{"path", path.string()}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_EQ(answer->size(), 2u);
    EXPECT_EQ(answer->begin().key(), "primary");
    const im::DecodedJpeg primary = im::decode_jpeg(data_url_jpeg((*answer)["primary"].get<std::string>()));
    const Bytes map_jpeg = data_url_jpeg((*answer)["gainMap"].get<std::string>());
    const im::DecodedJpeg map = im::decode_jpeg(map_jpeg);

    EXPECT_EQ(primary.rgb.width(), c.expect_width);
    EXPECT_EQ(primary.rgb.height(), c.expect_height);
    EXPECT_EQ(map.rgb.width(), c.expect_map_width);
    EXPECT_EQ(map.rgb.height(), c.expect_map_height);
    EXPECT_EQ(map.components, c.map_channels == 1 ? 1 : 3);
    EXPECT_FALSE(im::read_jpeg_header(map_jpeg).progressive);
    EXPECT_EQ(brightest_quadrant(primary.rgb), c.marker);
    EXPECT_EQ(brightest_quadrant(map.rgb), c.marker);
    // The reduced picture keeps the colours: the marked quadrant stays red.
    const std::size_t y = c.marker == Quadrant::top_left || c.marker == Quadrant::top_right
                              ? primary.rgb.height() / 4
                              : primary.rgb.height() * 3 / 4;
    const std::size_t x = c.marker == Quadrant::top_left || c.marker == Quadrant::bottom_left
                              ? primary.rgb.width() / 4
                              : primary.rgb.width() * 3 / 4;
    EXPECT_NEAR(primary.rgb.at(y, x, 0), 233, 12);
    EXPECT_NEAR(primary.rgb.at(y, x, 1), 43, 12);
  }
}

std::string fixture(const std::string& name) { return std::string(GLINTROVE_FIXTURES_DIR) + "/jpeg/" + name; }

// `jpeg` with the frame header's height and width replaced.
Bytes with_claimed_size(const Bytes& jpeg, std::uint16_t width, std::uint16_t height) {
  im::JpegStructure structure = im::parse_jpeg_structure(jpeg);
  for (auto& segment : structure.segments) {
    const std::uint8_t code = segment.marker();
    if (code != 0xC0 && code != 0xC1 && code != 0xC2) continue;
    segment.bytes[5] = static_cast<std::uint8_t>(height >> 8);
    segment.bytes[6] = static_cast<std::uint8_t>(height & 0xFF);
    segment.bytes[7] = static_cast<std::uint8_t>(width >> 8);
    segment.bytes[8] = static_cast<std::uint8_t>(width & 0xFF);
  }
  return structure.serialize();
}

TEST(OutputPreview, FailuresNameTheFileAndTheReason) {
  TempDir dir;
  const Bytes primary = encode(marked_picture(640, 480, 3));
  const Bytes map = encode(marked_picture(160, 120, 1));
  const Bytes good = gain_map_file(primary, 1, {{map, 0}});
  const std::size_t map_start = good.size() - map.size();

  Bytes far_offset = good;  // the gain map's offset: 4 bytes at 8 into the second 16-byte entry
  {
    const auto location = im::locate_mpf_segment(good);
    const auto index =
        im::MpfIndex::parse_payload(std::span(good).subspan(location->payload_start, location->payload_length));
    const std::size_t offset_at = location->mp_header_position() + index.positions.entry_list_offset + 16 + 8;
    far_offset[offset_at] = 0x7F;
  }
  Bytes bad_count = good;  // NumberOfImages far beyond the entries the payload holds
  {
    const auto location = im::locate_mpf_segment(good);
    const auto index =
        im::MpfIndex::parse_payload(std::span(good).subspan(location->payload_start, location->payload_length));
    bad_count[location->mp_header_position() + index.positions.number_of_images_entry + 8] = 0x40;
  }
  // The progressive sample claiming 60000 x 60000: its coefficients alone would take gigabytes.
  const Bytes progressive = common::read_file_bytes(fixture("icc_profile_big.jpg")).value();
  Bytes huge_baseline_map = with_claimed_size(map, 65535, 65535);

  struct Case {
    std::string name;
    std::optional<Bytes> content;  // none: no file is written
    std::string expected;          // "{}" stands for the path
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "Could not read {}: No such file or directory"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "{} is not a gain-map JPEG: not a JPEG file"},
      {"empty", Bytes{}, "{} is not a gain-map JPEG: not a JPEG file"},
      {"plain JPEG", primary, "{} is not a gain-map JPEG: it has no MPF index"},
      {"index of one image", gain_map_file(primary, 1, {}),
       "{} is not a gain-map JPEG: its MPF index lists no second image"},
      {"damaged index", bad_count, "{} is not a gain-map JPEG: MPImageList extends beyond the MPF payload."},
      {"cut in the gain map", Bytes(good.begin(), good.end() - static_cast<std::ptrdiff_t>(map.size() / 2)),
       "Could not decode the gain-map image in {}: truncated JPEG data"},
      {"cut before the gain map", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(map_start)),
       "Could not decode the gain-map image in {}: it starts beyond the end of the file"},
      {"cut in the primary", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(map_start / 2)),
       "Could not decode the primary image in {}: truncated JPEG data"},
      {"gain-map offset past the end", far_offset,
       "Could not decode the gain-map image in {}: it starts beyond the end of the file"},
      {"gain map claiming 65535 x 65535", gain_map_file(primary, 1, {{huge_baseline_map, 0}}),
       "Could not decode the gain-map image in {}: JPEG decoding failed: Maximum supported image dimension is 65500 "
       "pixels"},
      {"progressive gain map claiming 60000 x 60000",
       gain_map_file(primary, 1, {{with_claimed_size(progressive, 60000, 60000), 0}}),
       "Could not decode the gain-map image in {}: image too large to decode within the memory limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / (c.name + ".jpg");
    if (c.content) TempDir::write_to(path, std::string(c.content->begin(), c.content->end()));
    const auto answer = output_preview(path.string());
    ASSERT_FALSE(answer.has_value());
    std::string expected = c.expected;
    expected.replace(expected.find("{}"), 2, path.string());
    EXPECT_EQ(answer.error(), expected);
  }
}

TEST(OutputPreview, ReadsOnlyRegularFilesOfBoundedSize) {
  TempDir dir;
  const fs::path fifo = dir.path() / "pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer would block a plain open; a directory cannot be read as a file.
  EXPECT_EQ(output_preview(fifo.string()).error(), "Could not read " + fifo.string() + ": not a regular file");
  EXPECT_EQ(output_preview(dir.path().string()).error(), "Could not read " + dir.path().string() + ": Is a directory");
  // A sparse file just over the limit is refused before anything is read.
  const fs::path huge = dir.path() / "huge.jpg";
  TempDir::write_to(huge, "\xFF\xD8");
  fs::resize_file(huge, OUTPUT_PREVIEW_MAX_FILE_BYTES + 1);
  EXPECT_EQ(output_preview(huge.string()).error(),
            "Could not read " + huge.string() + ": the file is larger than 1 GiB");
  // A camera's own JPEG from the shared samples.
  const std::string camera = fixture("xmp_test.jpg");
  EXPECT_EQ(output_preview(camera).error(), camera + " is not a gain-map JPEG: it has no MPF index");
}

}  // namespace
}  // namespace glintrove::app
