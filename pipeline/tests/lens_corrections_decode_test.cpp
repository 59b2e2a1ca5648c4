// The lens corrections through LibRaw and the alignment: fixtures whose raw data are vignetted and
// barrel-distorted, with and without the opcode lists that undo it, against their camera JPEG.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "glintrove/fixturegen/fixture.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/byte_writer.h"
#include "glintrove/pipeline/align.h"
#include "glintrove/pipeline/decode.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::pipeline {
namespace {

namespace fs = std::filesystem;

// A pair whose sky stays below the JPEG's knee, so that the HDR/SDR ratio is the exposure difference
// everywhere the lens leaves the raw data alone.
fixturegen::FixturePlan lens_pair(fixturegen::DngKind kind, bool opcodes, double distortion = -0.05) {
  fixturegen::FixturePlan plan;
  plan.raw_width = 480;
  plan.raw_height = 320;
  plan.dng_kind = kind;
  plan.raw_peak = fixturegen::RawPeak::below_threshold;
  plan.scene.sky_stops = -0.8;
  plan.scene.seed = 5;
  plan.vignette_stops = 1.0;
  plan.distortion_kr1 = distortion;
  plan.write_lens_opcodes = opcodes;
  return plan;
}

struct Flatness {
  double worst_corner_deviation = 0.0;  // max |corner ratio / centre ratio - 1|
  double lowest_corner_ratio = 1.0;     // min corner ratio / centre ratio
  int worst_edge_shift = 0;             // largest local misalignment near the edges, in pixels
  std::vector<std::string> warnings;
};

struct Lumas {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<float> hdr;  // the aligned rendering's luma, 0..1
  std::vector<float> sdr;  // the JPEG's linear luma
};

std::size_t scaled(double fraction, std::size_t size) {
  return static_cast<std::size_t>(fraction * static_cast<double>(size));
}

double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// Median HDR/SDR ratio over the box [x0, x1) x [y0, y1) (fractions of the size), where the JPEG is neither
// dark nor near its knee.
double box_ratio(const Lumas& l, double x0, double x1, double y0, double y1) {
  std::vector<double> ratios;
  for (std::size_t y = scaled(y0, l.height); y < scaled(y1, l.height); ++y) {
    for (std::size_t x = scaled(x0, l.width); x < scaled(x1, l.width); ++x) {
      const float s = l.sdr[y * l.width + x];
      if (s > 0.03F && s < 0.7F) ratios.push_back(l.hdr[y * l.width + x] / s);
    }
  }
  EXPECT_GT(ratios.size(), 100U) << "box " << x0 << "," << y0;
  return median(std::move(ratios));
}

double correlation(const Lumas& l, std::size_t cx, std::size_t cy, int dx, int dy, int half) {
  double sh = 0, ss = 0, shh = 0, sss = 0, shs = 0;
  int n = 0;
  for (int y = -half; y < half; ++y) {
    for (int x = -half; x < half; ++x) {
      const double s = l.sdr[(cy + y) * l.width + (cx + x)];
      const double h = l.hdr[(cy + y + dy) * l.width + (cx + x + dx)];
      sh += h;
      ss += s;
      shh += h * h;
      sss += s * s;
      shs += h * s;
      ++n;
    }
  }
  const double cov = shs - sh * ss / n;
  return cov / std::sqrt((shh - sh * sh / n) * (sss - ss * ss / n) + 1e-20);
}

// The shift of the rendering against the JPEG that best matches the patch around (fx, fy), in pixels.
int local_shift(const Lumas& l, double fx, double fy) {
  constexpr int HALF = 24;
  constexpr int SEARCH = 12;
  const std::size_t cx = scaled(fx, l.width);
  const std::size_t cy = scaled(fy, l.height);
  double best = -2.0;
  int best_shift = 0;
  for (int dy = -SEARCH; dy <= SEARCH; ++dy) {
    for (int dx = -SEARCH; dx <= SEARCH; ++dx) {
      const double c = correlation(l, cx, cy, dx, dy, HALF);
      if (c > best) {
        best = c;
        best_shift = std::max(std::abs(dx), std::abs(dy));
      }
    }
  }
  return best_shift;
}

Flatness measure(const fixturegen::FixtureTruth& truth) {
  RawDecode decoded = decode_dng_rendering(truth.dng_path);
  Flatness out;
  out.warnings = decoded.warnings;
  const AlignmentResult aligned = prepare_aligned_inputs(std::move(decoded.rendering), truth.jpeg_path, {});
  const imaging::RasterU16& hdr = aligned.rgb16();
  const JpegRaster jpeg = aligned.jpeg_raster();
  Lumas l;
  l.width = hdr.width();
  l.height = hdr.height();
  std::vector<float> scratch;
  const auto sdr = jpeg.linear_rows(0, jpeg.height(), scratch);
  for (std::size_t i = 0; i < l.width * l.height; ++i) {
    const auto* p = &hdr.data()[3 * i];
    l.hdr.push_back((0.2126F * p[0] + 0.7152F * p[1] + 0.0722F * p[2]) / 65535.0F);
    l.sdr.push_back(0.2126F * sdr[3 * i] + 0.7152F * sdr[3 * i + 1] + 0.0722F * sdr[3 * i + 2]);
  }
  const double centre = box_ratio(l, 0.4, 0.6, 0.4, 0.6);
  // The corners of the frame (sky above, the smooth wall at the bottom right) and the textured ground at the
  // left edge (the bottom left corner is deep shadow).
  for (const auto& [x0, y0] : {std::pair{0.0, 0.0}, {0.85, 0.0}, {0.0, 0.4}, {0.85, 0.85}}) {
    const double relative = box_ratio(l, x0, x0 + 0.15, y0, y0 + 0.15) / centre;
    out.worst_corner_deviation = std::max(out.worst_corner_deviation, std::fabs(relative - 1.0));
    out.lowest_corner_ratio = std::min(out.lowest_corner_ratio, relative);
  }
  // Textured ground near the edges and clouds in the top corners.
  for (const auto& [fx, fy] :
       {std::pair{0.1, 0.5}, {0.9, 0.5}, {0.9, 0.65}, {0.55, 0.88}, {0.12, 0.15}, {0.88, 0.15}}) {
    out.worst_edge_shift = std::max(out.worst_edge_shift, local_shift(l, fx, fy));
  }
  return out;
}

TEST(LensCorrectionsDecode, CorrectedRenderingLiesFlatOverTheCameraJpeg) {
  const testing::TempDir temp;
  const struct {
    const char* name;
    fixturegen::DngKind kind;
    const char* applied;
  } cases[] = {
      {"bayer", fixturegen::DngKind::bayer_rggb,
       "Applied the lens corrections the DNG carries: OpcodeList2 GainMap x4, OpcodeList3 WarpRectilinear."},
      {"linear", fixturegen::DngKind::linear_raw,
       "Applied the lens corrections the DNG carries: OpcodeList2 GainMap, OpcodeList3 WarpRectilinear."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Flatness f = measure(fixturegen::write_fixture_pair(temp.path(), c.name, lens_pair(c.kind, true)));
    EXPECT_LT(f.worst_corner_deviation, 0.02);
    EXPECT_LE(f.worst_edge_shift, 1);
    EXPECT_EQ(f.warnings, std::vector<std::string>{c.applied});
  }
}

TEST(LensCorrectionsDecode, WithoutTheOpcodesCornersFallAndEdgesDrift) {
  const testing::TempDir temp;
  const Flatness f =
      measure(fixturegen::write_fixture_pair(temp.path(), "bare", lens_pair(fixturegen::DngKind::bayer_rggb, false)));
  EXPECT_LT(f.lowest_corner_ratio, 0.8);
  EXPECT_GE(f.worst_edge_shift, 3);
  EXPECT_TRUE(f.warnings.empty());
}

// ---------------------------------------------------------------------------------------------------------

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Where IFD0's OpcodeList2 entry (little-endian fixture) keeps its value offset, and that offset.
std::pair<std::size_t, std::size_t> opcode_list_2(const std::vector<std::uint8_t>& file) {
  imaging::ByteReader r(file, imaging::ByteOrder::little_endian);
  r.seek(4);
  r.seek(r.u32());
  const std::uint16_t count = r.u16();
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t entry = r.position();
    const std::uint16_t tag = r.u16();
    r.skip(6);
    const std::uint32_t offset = r.u32();
    if (tag == 51009) return {entry + 8, offset};
  }
  throw std::runtime_error("no OpcodeList2");
}

TEST(LensCorrectionsDecode, MalformedListInTheFileGivesAWarningAndNoCorrection) {
  const testing::TempDir temp;
  const auto with =
      fixturegen::write_fixture_pair(temp.path(), "with", lens_pair(fixturegen::DngKind::bayer_rggb, true, 0.0));
  const auto without =
      fixturegen::write_fixture_pair(temp.path(), "without", lens_pair(fixturegen::DngKind::bayer_rggb, false, 0.0));
  const imaging::RasterU16 uncorrected = decode_dng_to_linear_rgb16(without.dng_path);
  const std::vector<std::uint8_t> original = read_all(with.dng_path);
  const auto [entry_value, list] = opcode_list_2(original);

  const struct {
    const char* name;
    std::size_t at;
    std::uint32_t value;
    const char* why;
  } cases[] = {
      {"list beyond the end of the file", entry_value, 0xFFFFFF00, "beyond the end of the file"},
      {"opcode count overflowing", list, 0xFFFFFFFF, "it counts 4294967295 opcodes"},
      {"opcode size that lies", list + 4 + 12, 0xFFFFFFF0, "claims 4294967280 bytes"},
      {"gain grid beyond its bytes", list + 4 + 16 + 32, 0x7FFFFFFF, "does not fit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = original;
    // The entry's offset is in the file's byte order; the list itself is big-endian.
    imaging::store_u32(
        bytes, c.at, c.at == entry_value ? imaging::ByteOrder::little_endian : imaging::ByteOrder::big_endian, c.value);
    const fs::path damaged = temp.path() / "damaged.dng";
    write_all(damaged, bytes);
    const RawDecode decoded = decode_dng_rendering(damaged);
    ASSERT_EQ(decoded.warnings.size(), 1U);
    EXPECT_EQ(decoded.warnings[0].rfind("DNG OpcodeList2 is malformed (", 0), 0U) << decoded.warnings[0];
    EXPECT_NE(decoded.warnings[0].find(c.why), std::string::npos) << decoded.warnings[0];
    ASSERT_EQ(decoded.rendering.data().size(), uncorrected.data().size());
    EXPECT_TRUE(std::equal(uncorrected.data().begin(), uncorrected.data().end(), decoded.rendering.data().begin()));
  }
}

}  // namespace
}  // namespace glintrove::pipeline
