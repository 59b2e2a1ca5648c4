// The crop decision: crop tags first, then the coarse-to-fine edge-map search; and the LibRaw path's
// preparation of the aligned pair.

#include "glintrove/pipeline/align.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "align_internal.h"
#include "glintrove/common/files.h"
#include "glintrove/common/utf8.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/pipeline/decode.h"
#include "glintrove/pipeline/encode.h"
#include "glintrove/pipeline/errors.h"

namespace glintrove::pipeline {

namespace {

using imaging::RasterF32;
using imaging::RasterU16;
using imaging::RasterU8;

// A content offset, or the turned rendering, must beat the alternative by this much correlation.
constexpr double SCORE_MARGIN = 0.01;

// Above this many pixels the rendering's edges are computed where the search reads them instead of from a
// built map (the same values, at some more time): the float map (4 bytes a pixel) beside the rendering (6)
// and the camera JPEG (3) would make alignment the pipeline's peak for large sensors, above LibRaw's own
// (10). Up to it (a 24 MP pair) all three together stay far below 500 MiB.
constexpr std::size_t MAX_EDGE_MAP_PIXELS = 32ULL * 1000 * 1000;

// The edge values of the rendering and the JPEG raster for one decision. The rendering's edge map is built
// once, when a search first needs it, and shared by every window of the decision (the refinement reads every
// pixel of it several times over); the JPEG's edges are computed where its sampled grids are taken, each
// grid once (the search keeps them).
class EdgeSource {
 public:
  EdgeSource(const RasterU16& rendering, JpegRaster jpeg_raster)
      : rendering_(rendering),
        jpeg_raster_(jpeg_raster),
        jpeg_(jpeg_raster.visit([](const auto& raster, auto) { return detail::edges_of_raster(raster); })) {}

  [[nodiscard]] const detail::EdgeImage& hdr() const {
    if (!hdr_ && rendering_.pixel_count() > MAX_EDGE_MAP_PIXELS) {
      hdr_ = detail::edges_of_raster(rendering_);
    } else if (!hdr_) {
      hdr_map_ = detail::build_alignment_edge_map(rendering_);
      hdr_ = detail::edges_of_map(hdr_map_);
    }
    return *hdr_;
  }
  [[nodiscard]] const detail::EdgeImage& jpeg() const { return *jpeg_; }
  [[nodiscard]] int width() const { return static_cast<int>(rendering_.width()); }
  [[nodiscard]] int height() const { return static_cast<int>(rendering_.height()); }
  [[nodiscard]] int jpeg_width() const { return static_cast<int>(jpeg_raster_.width()); }
  [[nodiscard]] int jpeg_height() const { return static_cast<int>(jpeg_raster_.height()); }

  [[nodiscard]] double score(int x, int y, int step) const {
    const std::array<int, 1> xs{x};
    const std::array<int, 1> ys{y};
    return detail::search_edge_offsets(hdr(), jpeg(), xs, ys, step).score;
  }

 private:
  const RasterU16& rendering_;
  JpegRaster jpeg_raster_;
  mutable RasterF32 hdr_map_;
  mutable std::unique_ptr<detail::EdgeImage> hdr_;
  std::unique_ptr<detail::EdgeImage> jpeg_;
};

AlignmentCrop make_crop(const EdgeSource& edges, int left, int top, AlignMethod method, std::optional<double> score) {
  return AlignmentCrop{left, top, edges.width(), edges.height(), method, score};
}

std::optional<AlignmentCrop> metadata_alignment(const EdgeSource& edges, const ExposureMetadata& metadata) {
  const int jw = edges.jpeg_width();
  const int jh = edges.jpeg_height();
  struct Candidate {
    AlignMethod method;
    long long left;
    long long top;
    long long width;
    long long height;
  };
  std::vector<Candidate> candidates;
  if (metadata.default_crop_origin && metadata.default_crop_size) {
    const auto& o = *metadata.default_crop_origin;
    const auto& s = *metadata.default_crop_size;
    candidates.push_back({AlignMethod::dng_default_crop, o[0], o[1], s[0], s[1]});
  }
  if (metadata.active_area) {
    const auto& a = *metadata.active_area;  // top, left, bottom, right
    candidates.push_back({AlignMethod::dng_active_area, a[1], a[0], static_cast<long long>(a[3]) - a[1],
                          static_cast<long long>(a[2]) - a[0]});
  }
  std::erase_if(candidates, [&](const Candidate& c) {
    return c.width != jw || c.height != jh || c.left < 0 || c.left > edges.width() - c.width || c.top < 0 ||
           c.top > edges.height() - c.height;
  });
  if (candidates.empty()) return std::nullopt;

  const int step =
      detail::alignment_sample_step(edges.height(), edges.width(), std::max(edges.width() - jw, edges.height() - jh));
  std::optional<AlignmentCrop> best;
  for (const Candidate& c : candidates) {
    const int left = static_cast<int>(c.left);
    const int top = static_cast<int>(c.top);
    const double score = edges.score(left, top, step);
    // The tags are trusted: the first counted candidate stands even with a score of minus infinity.
    if (!best || score > *best->score) best = make_crop(edges, left, top, c.method, score);
  }
  return best;
}

AlignmentCrop content_alignment(const EdgeSource& edges, std::span<const detail::PreferredOffset> preferred) {
  const int dx = edges.width() - edges.jpeg_width();
  const int dy = edges.height() - edges.jpeg_height();
  const int center_x = dx / 2;
  const int center_y = dy / 2;

  const int coarse_step = detail::alignment_sample_step(edges.height(), edges.width(), std::max(dx, dy));
  std::vector<int> extra_x{center_x};
  std::vector<int> extra_y{center_y};
  for (const auto& p : preferred) {
    extra_x.push_back(p.x);
    extra_y.push_back(p.y);
  }
  const std::vector<int> coarse_x = detail::candidate_offsets(dx, coarse_step, extra_x);
  const std::vector<int> coarse_y = detail::candidate_offsets(dy, coarse_step, extra_y);
  // The coarse grid is scored on pooled blocks rather than single samples: edges one pixel wide (any sharp
  // photograph at full size) correlate only at the exact offset, so single samples every `coarse_step`
  // pixels would miss the true offset whenever it lies between grid points, and the refinement would start
  // from noise. A block sum keeps such an edge visible to every grid offset within a block of it.
  const detail::OffsetScore coarse =
      detail::search_edge_offsets(edges.hdr(), edges.jpeg(), coarse_x, coarse_y, coarse_step, detail::Sampling::pooled);

  const int refine_step = std::max(1, coarse_step / 2);
  const int radius = std::max(2, coarse_step);
  auto around = [radius](int winner, int max_offset) {
    std::vector<int> out;
    for (int v = std::max(0, winner - radius); v <= std::min(max_offset, winner + radius); ++v) out.push_back(v);
    return out;
  };
  const std::vector<int> refine_x = around(coarse.x, dx);
  const std::vector<int> refine_y = around(coarse.y, dy);
  const detail::OffsetScore best =
      detail::search_edge_offsets(edges.hdr(), edges.jpeg(), refine_x, refine_y, refine_step);

  const double center_score = edges.score(center_x, center_y, refine_step);
  if (best.score < center_score + SCORE_MARGIN) {
    return make_crop(edges, center_x, center_y, AlignMethod::centered_crop, center_score);
  }
  return make_crop(edges, best.x, best.y, AlignMethod::content_aligned_crop, best.score);
}

AlignmentCrop decide(const EdgeSource& edges, const ExposureMetadata& metadata) {
  const int jw = edges.jpeg_width();
  const int jh = edges.jpeg_height();
  if (edges.width() == jw && edges.height() == jh) return make_crop(edges, 0, 0, AlignMethod::none, std::nullopt);
  if (edges.width() < jw || edges.height() < jh) {
    throw PipelineError(fmt::format("Dimension mismatch after decode: RAW produced {}x{}, JPEG raster is {}x{}.",
                                    edges.width(), edges.height(), jw, jh));
  }
  if (auto from_tags = metadata_alignment(edges, metadata)) return *from_tags;

  std::vector<detail::PreferredOffset> preferred;
  if (metadata.raw_image_crop_top_left && metadata.raw_image_cropped_size &&
      (*metadata.raw_image_cropped_size)[0] == jw && (*metadata.raw_image_cropped_size)[1] == jh) {
    // Stored as "top left" by some tools and "left top" by others: try both readings.
    const auto [a, b] = *metadata.raw_image_crop_top_left;
    preferred.push_back({a, b});
    if (a != b) preferred.push_back({b, a});
  }
  return content_alignment(edges, preferred);
}

// The score that compares two orientations: the chosen crop's, or for an exact fit the window at (0, 0).
double comparison_score(const EdgeSource& edges, const AlignmentCrop& crop) {
  if (crop.score) return *crop.score;
  const int step = detail::alignment_sample_step(edges.height(), edges.width(), 0);
  return edges.score(crop.left, crop.top, step);
}

// Cropped within the rendering's own buffer: no second full-size raster.
RasterU16 cut(RasterU16 rendering, const AlignmentCrop& crop, JpegRaster jpeg_raster) {
  if (crop.method == AlignMethod::none) return rendering;
  rendering.crop_in_place(static_cast<std::size_t>(crop.top), static_cast<std::size_t>(crop.left), jpeg_raster.height(),
                          jpeg_raster.width());
  return rendering;
}

}  // namespace

namespace detail {

std::optional<AlignmentCrop> alignment_from_metadata(const RasterU16& rendering, JpegRaster jpeg_raster,
                                                     const ExposureMetadata& metadata) {
  const EdgeSource edges(rendering, jpeg_raster);
  return metadata_alignment(edges, metadata);
}

AlignmentCrop content_alignment_result(const RasterU16& rendering, JpegRaster jpeg_raster,
                                       std::span<const PreferredOffset> preferred) {
  const EdgeSource edges(rendering, jpeg_raster);
  return content_alignment(edges, preferred);
}

}  // namespace detail

template <typename T>
imaging::Raster<T> crop_raster(const imaging::Raster<T>& raster, int left, int top, int width, int height) {
  if (left < 0 || top < 0 || width < 0 || height < 0 ||
      static_cast<std::size_t>(left) + static_cast<std::size_t>(width) > raster.width() ||
      static_cast<std::size_t>(top) + static_cast<std::size_t>(height) > raster.height()) {
    throw std::out_of_range("crop window outside the raster");
  }
  const std::size_t channels = raster.channels();
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  imaging::Raster<T> out(h, w, channels);
  for (std::size_t r = 0; r < h; ++r) {
    const auto src =
        raster.row(static_cast<std::size_t>(top) + r).subspan(static_cast<std::size_t>(left) * channels, w * channels);
    std::ranges::copy(src, out.row(r).begin());
  }
  return out;
}

template imaging::Raster<std::uint16_t> crop_raster(const imaging::Raster<std::uint16_t>&, int, int, int, int);
template imaging::Raster<float> crop_raster(const imaging::Raster<float>&, int, int, int, int);

AlignmentCrop decide_alignment(const RasterU16& rendering, JpegRaster jpeg_raster, const ExposureMetadata& metadata) {
  const EdgeSource edges(rendering, jpeg_raster);
  return decide(edges, metadata);
}

AlignmentResult align_rgb16_to_jpeg(RasterU16 rendering, JpegRaster jpeg_raster, const ExposureMetadata& metadata) {
  AlignmentCrop crop = decide_alignment(rendering, jpeg_raster, metadata);
  AlignmentResult result;
  result.rendering = cut(std::move(rendering), crop, jpeg_raster);
  result.crop = crop;
  return result;
}

OrientationChoice choose_orientation_by_alignment(const RasterU16& unturned, const ExposureMetadata& unturned_metadata,
                                                  const RasterU16& turned, const ExposureMetadata& turned_metadata,
                                                  JpegRaster jpeg_raster) {
  AlignmentCrop unturned_crop;
  double unturned_score = 0.0;
  {
    const EdgeSource edges(unturned, jpeg_raster);
    unturned_crop = decide(edges, unturned_metadata);
    unturned_score = comparison_score(edges, unturned_crop);
  }
  const EdgeSource edges(turned, jpeg_raster);
  AlignmentCrop turned_crop = decide(edges, turned_metadata);
  const double turned_score = comparison_score(edges, turned_crop);
  // Written as a difference so that minus infinity on either side never favours the turn by accident.
  if (turned_score - unturned_score >= SCORE_MARGIN) return {true, turned_crop};
  return {false, unturned_crop};
}

namespace {

struct TurnedRendering {
  RasterU16 rendering;
  ExposureMetadata metadata;
};

// The rendering turned by the RAW's orientation tag and then by the inverse of the JPEG's: the scene in
// the JPEG's stored orientation, with the crop tags turned along.
TurnedRendering turned_to_jpeg_storage(const RasterU16& unturned, const ExposureMetadata& metadata,
                                       int jpeg_orientation) {
  const int raw_orientation = metadata.orientation;
  const int back = inverse_orientation_value(jpeg_orientation);
  const int width = static_cast<int>(unturned.width());
  const int height = static_cast<int>(unturned.height());
  ExposureMetadata once = rotate_exposure_metadata_to_match_raster(metadata, width, height);
  once.orientation = back;
  const bool first_swaps = detail::orientation_swaps_axes(raw_orientation);
  ExposureMetadata turned_metadata =
      rotate_exposure_metadata_to_match_raster(once, first_swaps ? height : width, first_swaps ? width : height);
  RasterU16 turned =
      apply_orientation_to_rgb_linear(apply_orientation_to_rgb_linear(unturned.clone(), raw_orientation), back);
  return {std::move(turned), std::move(turned_metadata)};
}

// Whether the rendering turned to the JPEG's stored orientation can contain the JPEG raster.
bool turned_can_contain(const RasterU16& unturned, int raw_orientation, int jpeg_orientation, JpegRaster jpeg_raster) {
  const int back = inverse_orientation_value(jpeg_orientation);
  const bool swaps = detail::orientation_swaps_axes(raw_orientation) != detail::orientation_swaps_axes(back);
  const std::size_t turned_h = swaps ? unturned.width() : unturned.height();
  const std::size_t turned_w = swaps ? unturned.height() : unturned.width();
  return detail::can_contain(turned_h, turned_w, jpeg_raster);
}

std::string inverse_jpeg_orientation_warning(int jpeg_orientation) {
  return fmt::format(
      "Applied inverse JPEG orientation tag {} to the RAW rendering to match the JPEG raster orientation.",
      jpeg_orientation);
}

}  // namespace

CameraJpeg read_camera_jpeg(const std::filesystem::path& jpeg_path) {
  CameraJpeg jpeg;
  jpeg.sdr_srgb = decode_jpeg_rgb8(jpeg_path);
  try {
    jpeg.orientation = read_jpeg_orientation(jpeg_path);
  } catch (...) {
    jpeg.orientation_error = std::current_exception();
  }
  return jpeg;
}

std::optional<imaging::JpegHeaderInfo> read_camera_jpeg_header(const std::filesystem::path& jpeg_path) {
  const auto bytes = common::read_file_bytes(jpeg_path);
  if (!bytes) return std::nullopt;
  try {
    return imaging::read_jpeg_header(*bytes);
  } catch (const imaging::FormatError&) {
    return std::nullopt;
  }
}

void refuse_camera_jpeg_unfit_for_flavor(const std::filesystem::path& jpeg_path,
                                         const std::optional<imaging::JpegHeaderInfo>& header, OutputFlavor flavor) {
  // "web-hdr", and any flavor above the encoder's size limit, write a fresh RGB base from the decoded raster.
  if (flavor == OutputFlavor::web_hdr || !header) return;
  if (header->components == 1 || header->components == 3) return;
  if (std::max(header->width, header->height) > ULTRAHDR_MAX_DIMENSION) return;
  throw PipelineError(fmt::format(
      "{}: the camera JPEG has {} colour components{}; the \"{}\" flavor keeps it as the primary image, and only "
      "a grayscale or YCbCr/RGB primary image can carry a gain map. The \"web-hdr\" flavor re-encodes it.",
      common::path_text(jpeg_path), header->components, header->components == 4 ? " (CMYK or YCCK)" : "",
      choice_name(flavor)));
}

AlignmentResult prepare_aligned_inputs(RasterU16 rendering, const std::filesystem::path& jpeg_path,
                                       const ExposureMetadata& metadata) {
  return prepare_aligned_inputs(std::move(rendering), read_camera_jpeg(jpeg_path), metadata);
}

AlignmentResult prepare_aligned_inputs(RasterU16 rendering, CameraJpeg jpeg, const ExposureMetadata& metadata) {
  RasterU8 sdr_srgb = std::move(jpeg.sdr_srgb);
  OrientedRendering oriented = orient_raw_decode_to_match_jpeg_raster(std::move(rendering), sdr_srgb, metadata);
  std::vector<std::string> warnings = std::move(oriented.warnings);

  std::optional<AlignmentCrop> crop;
  const bool kept_unturned = warnings.empty();
  const int raw_orientation = metadata.orientation;
  if (kept_unturned && jpeg.orientation_error) std::rethrow_exception(jpeg.orientation_error);
  const int jpeg_orientation = kept_unturned ? jpeg.orientation : raw_orientation;
  if (raw_orientation != jpeg_orientation) {
    const bool fits = detail::can_contain(oriented.rendering.height(), oriented.rendering.width(), sdr_srgb);
    if (fits && turned_can_contain(oriented.rendering, raw_orientation, jpeg_orientation, sdr_srgb)) {
      // A RAW stored mirrored or upside down against the camera JPEG still fits the JPEG's raster, so the
      // size rule above never turns it. When the two files disagree on orientation, the rendering turned by
      // the RAW's tag and back by the JPEG's is aligned as well, and taken only when it correlates clearly
      // better.
      TurnedRendering turned = turned_to_jpeg_storage(oriented.rendering, oriented.metadata, jpeg_orientation);
      OrientationChoice choice = choose_orientation_by_alignment(oriented.rendering, oriented.metadata,
                                                                 turned.rendering, turned.metadata, sdr_srgb);
      if (choice.use_turned) {
        oriented.rendering = std::move(turned.rendering);
        oriented.metadata = std::move(turned.metadata);
        warnings.push_back(detail::raw_orientation_warning(raw_orientation));
      } else {
        turned.rendering.release();
      }
      crop = choice.crop;
    } else if (!fits && turned_can_contain(oriented.rendering, raw_orientation, jpeg_orientation, sdr_srgb)) {
      // The RAW's tag could not fit the rendering (an upright RAW beside a JPEG stored turned, say): the
      // rendering turned into the JPEG's stored orientation is the only one that can hold its raster.
      TurnedRendering turned = turned_to_jpeg_storage(oriented.rendering, oriented.metadata, jpeg_orientation);
      oriented.rendering = std::move(turned.rendering);
      oriented.metadata = std::move(turned.metadata);
      if (raw_orientation != 1) warnings.push_back(detail::raw_orientation_warning(raw_orientation));
      if (jpeg_orientation != 1) warnings.push_back(inverse_jpeg_orientation_warning(jpeg_orientation));
    }
  }

  if (!crop) crop = decide_alignment(oriented.rendering, sdr_srgb, oriented.metadata);
  AlignmentResult result;
  result.rendering = cut(std::move(oriented.rendering), *crop, sdr_srgb);
  result.crop = *crop;
  result.sdr = std::move(sdr_srgb);
  result.warnings = std::move(warnings);
  return result;
}

}  // namespace glintrove::pipeline
