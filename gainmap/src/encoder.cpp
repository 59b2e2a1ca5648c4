/*
 * Computes a gain map from an HDR image and its SDR base and joins it to the base JPEG. Both
 * images are reduced to box means on the map grid in linear light, each pair of means becomes a
 * log2 gain, and the gains are quantized to 8 bits over one range shared by all channels.
 * encode_gain_map_jpeg decodes the base on a second thread while the calling thread reads the HDR
 * rows, and joins the two before any gain is computed; compute_gain_map does the same work from an
 * SDR raster that is already decoded. Options must pass check_encode_options first, because the
 * later arithmetic relies on its limits.
 */
#include "gainmap/encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "gainmap/container.h"
#include "glintrove/imaging/half_float.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/imaging/row_bands.h"
#include "glintrove/imaging/srgb.h"

namespace gainmap {
namespace {

namespace im = glintrove::imaging;

constexpr float GAIN_FLOOR = -14.3f;  // log2 range any gain is clamped to
constexpr float GAIN_CEILING = 15.6f;
constexpr float BLACK_SDR = 2.0f / 255.0f;  // SDR below this (linear) counts as black
constexpr float BLACK_GAIN_CAP = 2.3f;      // and its gain is capped here
// A range narrower than this counts as empty; quantize divides by the range.
constexpr float MIN_RANGE = std::numeric_limits<float>::epsilon();
// Width in log2 units given to an empty range.
constexpr float RANGE_WIDENING = 0.1f;
// Target size of one HDR read, 4 MiB. It is not a hard limit, since at least one row of map blocks
// is read at a time.
constexpr std::size_t HDR_CHUNK_BYTES = std::size_t{4} << 20;

// Half floats to linear values as the encoder uses them: NaN and negatives to 0, +Inf and anything
// above the 10000-nit ceiling clamped to it.
const std::array<float, 65536>& hdr_table() {
  // Built once, on first use; the language makes this initialization thread-safe. The array takes
  // 256 KiB, so it is built on the heap and not on the stack.
  static const auto table = [] {
    auto t = std::make_unique<std::array<float, 65536>>();
    // Values are relative to SDR white, so 10000 nits over 203 nits gives a ceiling of about
    // 49.26.
    const auto ceiling = static_cast<float>(MAX_HDR_NITS / SDR_WHITE_NITS);
    for (std::uint32_t h = 0; h < 65536; ++h) {
      // NaN needs its own test: it compares false with everything, so it would pass both the sign
      // test and std::min and then spoil the mean of its whole box.
      const float v = im::half_to_float(static_cast<std::uint16_t>(h));
      (*t)[h] = std::isnan(v) || v < 0.0f ? 0.0f : std::min(v, ceiling);
    }
    return t;
  }();
  return *table;
}

// Rec. 709 weights for linear values. They add up to 1, so a grey keeps its value.
constexpr float luminance(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// The map grid and how it lies on the image. image_width is kept beside the map size because row
// strides must cover the columns that no whole box reaches.
struct MapGeometry {
  std::size_t width;  // map samples
  std::size_t height;
  std::size_t scale;
  std::size_t channels;
  std::size_t image_width;
};

// Partial boxes at the right and bottom are dropped: 1003 columns at scale 4 give 250 samples that
// cover 1000 columns. A scale of zero would divide by zero here, so the options must be checked
// before.
MapGeometry geometry_of(const EncodeOptions& o) {
  const auto scale = static_cast<std::size_t>(o.scale);
  return {static_cast<std::size_t>(o.width) / scale, static_cast<std::size_t>(o.height) / scale, scale,
          o.multi_channel ? std::size_t{3} : std::size_t{1}, static_cast<std::size_t>(o.width)};
}

// Pass 1, HDR side: box means of the intent on the map grid (luminance or RGB), read in row bands.
std::vector<float> downsample_hdr(HdrSource& hdr, const MapGeometry& g) {
  const auto& table = hdr_table();
  std::vector<float> means(g.width * g.height * g.channels);
  const std::size_t row_halves = g.image_width * 4;
  // A chunk holds whole map rows, so no box is split between reads. At width 4000 and scale 4 one
  // map row needs 4000 * 8 * 4 = 128000 bytes, which gives 32 map rows per chunk.
  const std::size_t blocks_per_chunk = std::max<std::size_t>(1, HDR_CHUNK_BYTES / (row_halves * 2 * g.scale));
  std::vector<std::uint16_t> band(blocks_per_chunk * g.scale * row_halves);
  std::vector<double> sums(g.width * 3);
  const double inverse_area = 1.0 / static_cast<double>(g.scale * g.scale);
  const std::size_t used_width = g.width * g.scale;

  for (std::size_t my0 = 0; my0 < g.height; my0 += blocks_per_chunk) {
    // The last chunk may be shorter, and `rows` is cut to match so that only rows of whole boxes
    // are requested.
    const std::size_t blocks = std::min(blocks_per_chunk, g.height - my0);
    const std::span<std::uint16_t> rows(band.data(), blocks * g.scale * row_halves);
    hdr.read_rows(my0 * g.scale, blocks * g.scale, rows);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::fill(sums.begin(), sums.end(), 0.0);
      for (std::size_t dy = 0; dy < g.scale; ++dy) {
        // The pointer is set anew for each image row, which also skips the columns left over after
        // the last whole box.
        const std::uint16_t* px = rows.data() + (b * g.scale + dy) * row_halves;
        for (std::size_t mx = 0; mx < g.width; ++mx) {
          // One row of a box is summed in float, at most 128 values, and then added to the double
          // totals, which limits rounding error in large boxes.
          float r = 0.0f, gr = 0.0f, bl = 0.0f;
          for (std::size_t dx = 0; dx < g.scale; ++dx, px += 4) {
            r += table[px[0]];
            gr += table[px[1]];
            bl += table[px[2]];
          }
          sums[mx * 3] += r;
          sums[mx * 3 + 1] += gr;
          sums[mx * 3 + 2] += bl;
        }
        (void)used_width;
      }
      float* out = means.data() + (my0 + b) * g.width * g.channels;
      for (std::size_t mx = 0; mx < g.width; ++mx) {
        // Luminance is a linear sum, so taking it from the mean gives the mean luminance without
        // weighting each pixel.
        const auto r = static_cast<float>(sums[mx * 3] * inverse_area);
        const auto gr = static_cast<float>(sums[mx * 3 + 1] * inverse_area);
        const auto bl = static_cast<float>(sums[mx * 3 + 2] * inverse_area);
        if (g.channels == 1) {
          out[mx] = luminance(r, gr, bl);
        } else {
          out[mx * 3] = r;
          out[mx * 3 + 1] = gr;
          out[mx * 3 + 2] = bl;
        }
      }
    }
  }
  return means;
}

// Starts inverted, lowest above highest, so the first gain sets both ends and merging an untouched
// range changes nothing. With a one-channel map, entries 1 and 2 keep these start values and must
// not be read as gains.
struct ChannelRange {
  std::array<float, 3> lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::max()};
  std::array<float, 3> hi{std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(),
                          std::numeric_limits<float>::lowest()};
};

// Log2 of the ratio between the two linear means, each with the same offset added, so equal inputs
// give a gain of 0.
float gain_of(float hdr, float sdr) {
  float gain = std::log2((hdr + DEFAULT_OFFSET) / (sdr + DEFAULT_OFFSET));
  // Only the upper side is capped. A tiny SDR mean can produce a huge ratio, and a few such
  // samples would stretch the shared range and leave coarser steps for the rest of the map.
  if (sdr < BLACK_SDR) gain = std::min(gain, BLACK_GAIN_CAP);
  return std::clamp(gain, GAIN_FLOOR, GAIN_CEILING);
}

// Pass 1, SDR side: the box means of one map row's `g.scale` base rows (8-bit sRGB, `rows[dy]` each
// g.image_width x 3), in linear light, as luminance or RGB into `out` (g.width x g.channels floats).
// `sums` is scratch of g.width x 3 floats.
void sdr_means_of_row(const std::uint8_t* const* rows, const MapGeometry& g, std::span<float> sums, float* out) {
  const auto& table = im::srgb_u8_to_linear_table();
  const float inverse_area = 1.0f / static_cast<float>(g.scale * g.scale);
  // Callers reuse the scratch buffer from row to row, so old totals have to be cleared.
  std::fill(sums.begin(), sums.end(), 0.0f);
  for (std::size_t dy = 0; dy < g.scale; ++dy) {
    const std::uint8_t* px = rows[dy];
    for (std::size_t mx = 0; mx < g.width; ++mx) {
      float r = 0.0f, gr = 0.0f, bl = 0.0f;
      // The pointer runs on from box to box, so one pass along the image row serves all map
      // columns.
      for (std::size_t dx = 0; dx < g.scale; ++dx, px += 3) {
        r += table[px[0]];
        gr += table[px[1]];
        bl += table[px[2]];
      }
      sums[mx * 3] += r;
      sums[mx * 3 + 1] += gr;
      sums[mx * 3 + 2] += bl;
    }
  }
  for (std::size_t mx = 0; mx < g.width; ++mx) {
    const float r = sums[mx * 3] * inverse_area;
    const float gr = sums[mx * 3 + 1] * inverse_area;
    const float bl = sums[mx * 3 + 2] * inverse_area;
    if (g.channels == 1) {
      out[mx] = luminance(r, gr, bl);
    } else {
      out[mx * 3] = r;
      out[mx * 3 + 1] = gr;
      out[mx * 3 + 2] = bl;
    }
  }
}

// The SDR means of every map row of a whole decoded base.
std::vector<float> sdr_means_of(const im::RasterU8& sdr, const MapGeometry& g) {
  std::vector<float> means(g.width * g.height * g.channels);
  std::vector<float> sums(g.width * 3);
  std::vector<const std::uint8_t*> rows(g.scale);
  for (std::size_t my = 0; my < g.height; ++my) {
    // Collects pointers to the rows of one box height, the form that sdr_means_of_row also takes
    // from the streaming decoder. Image rows below the last whole box are not read.
    for (std::size_t dy = 0; dy < g.scale; ++dy) rows[dy] = sdr.row(my * g.scale + dy).data();
    sdr_means_of_row(rows.data(), g, sums, means.data() + my * g.width * g.channels);
  }
  return means;
}

// Pass 1 joined: turns the HDR means of map rows [row_begin, row_end) into gains in place, against the
// SDR means of the same samples.
ChannelRange gains_for_rows(std::span<float> values, std::span<const float> sdr_means, const MapGeometry& g,
                            std::size_t row_begin, std::size_t row_end) {
  ChannelRange range;
  // The loop touches only the samples of its own rows, so calls for separate row ranges do not
  // overlap.
  for (std::size_t i = row_begin * g.width * g.channels; i < row_end * g.width * g.channels; ++i) {
    // Three-channel samples are interleaved and each row starts at a multiple of 3, so the
    // remainder is the channel.
    const std::size_t c = g.channels == 1 ? 0 : i % 3;
    const float gain = gain_of(values[i], sdr_means[i]);
    values[i] = gain;
    range.lo[c] = std::min(range.lo[c], gain);
    range.hi[c] = std::max(range.hi[c], gain);
  }
  return range;
}

// The content range narrowed by the boost limits; never inverted, never empty.
std::pair<float, float> final_range(const ChannelRange& content, std::size_t channels, const EncodeOptions& o) {
  // One range for all channels, as the hdrgm XMP readers of single values expect.
  float lo = content.lo[0];
  float hi = content.hi[0];
  // Only channels in use are merged, as the others still hold their inverted start values.
  for (std::size_t c = 1; c < channels; ++c) {
    lo = std::min(lo, content.lo[c]);
    hi = std::max(hi, content.hi[c]);
  }
  lo = std::clamp(lo, GAIN_FLOOR, GAIN_CEILING);
  hi = std::clamp(hi, GAIN_FLOOR, GAIN_CEILING);
  // Limits are given as linear factors and compared in log2, so a maximum boost of 4 caps the
  // range at 2.
  if (o.max_content_boost) hi = std::min(hi, static_cast<float>(std::log2(*o.max_content_boost)));
  if (o.min_content_boost) lo = std::max(lo, static_cast<float>(std::log2(*o.min_content_boost)));
  // Limits outside the content range would invert it (and decoders reject min > max): collapse the
  // range onto the limit that is nearest the content instead.
  if (lo > hi) lo = hi;
  // An image with a uniform gain of 1.5 gets the range 1.5 to 1.6. Its codes are all 0, which
  // decodes to the lower end and so still gives 1.5.
  if (hi - lo < MIN_RANGE) hi = lo + RANGE_WIDENING;
  return {lo, hi};
}

// Maps lo to code 0 and hi to code 255 in equal log2 steps. It needs hi above lo, which
// final_range ensures. With a range of 0 to 2 the scale is 127.5, so a gain of 1 becomes 127.5 and
// rounds to 128.
im::RasterU8 quantize(std::span<const float> gains, const MapGeometry& g, float lo, float hi) {
  im::RasterU8 codes(g.height, g.width, g.channels);
  const float scale = 255.0f / (hi - lo);
  auto out = codes.data();
  const std::size_t row = g.width * g.channels;
  im::for_each_row_band(g.height, im::rows_per_band(row), row, [&](std::size_t first_row, std::size_t end_row) {
    for (std::size_t i = first_row * row; i < end_row * row; ++i) {
      const float v = std::round((gains[i] - lo) * scale);
      // Boost limits can leave gains outside the range. They are clamped before the cast, because
      // converting a float that does not fit in 8 bits is undefined.
      out[i] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
  });
  return codes;
}

// The means are turned into gains in place (gains_for_rows writes through its span): taken by value to own them.
// cppcheck-suppress passedByValue
GainMap finish_gain_map(std::vector<float> hdr_means, std::span<const float> sdr_means, const MapGeometry& g,
                        const EncodeOptions& options) {
  // Serves both to add a band's result to a partial range and to merge partial ranges. Taking
  // minima and maxima makes the result independent of how the rows are split or in what order they
  // are joined.
  const auto widen = [](ChannelRange& range, const ChannelRange& other) {
    for (std::size_t c = 0; c < 3; ++c) {
      range.lo[c] = std::min(range.lo[c], other.lo[c]);
      range.hi[c] = std::max(range.hi[c], other.hi[c]);
    }
  };
  const std::size_t row = g.width * g.channels;
  const ChannelRange content = im::reduce_row_bands(
      g.height, im::rows_per_band(row), row, ChannelRange{},
      [&](ChannelRange& partial, std::size_t begin, std::size_t end) {
        widen(partial, gains_for_rows(hdr_means, sdr_means, g, begin, end));
      },
      widen);
  // Quantizing has to wait for this, since each code depends on the lowest and highest gain of the
  // whole map.
  const auto [lo, hi] = final_range(content, g.channels, options);

  GainMap result;
  // hdr_means holds log2 gains by now, written over the means during the reduction.
  result.codes = quantize(hdr_means, g, lo, hi);
  GainMapMetadata& m = result.metadata;
  // The metadata describes a single channel even for a three-channel map, because all channels
  // share one range. Gamma and offsets stay at the defaults of GainMapMetadata; a change to the
  // offset in gain_of or to the curve in quantize means setting them here as well.
  m.channel_count = 1;
  m.gain_map_min = {lo, lo, lo};
  m.gain_map_max = {hi, hi, hi};
  m.hdr_capacity_min = 0.0f;
  // The display's headroom over SDR white in log2: a 1000-nit target gives log2(1000 / 203), about
  // 2.3.
  m.hdr_capacity_max = static_cast<float>(std::log2(options.target_display_nits / SDR_WHITE_NITS));
  return result;
}

std::string describe(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

}  // namespace

// A row takes 8 bytes per pixel, four half floats, with no header or padding between rows.
FileHdrSource::FileHdrSource(const std::filesystem::path& path, int width, int height)
    : path_(path), row_bytes_(static_cast<std::size_t>(width) * 8) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw Error("cannot open HDR intent file " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  // A constructor that throws does not run the destructor, so the descriptor is closed by hand on
  // both failure paths below.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw Error("HDR intent " + path.string() + " is not a regular file");
  }
  const std::size_t needed = row_bytes_ * static_cast<std::size_t>(height);
  // Checked up front so that a short file fails before any pixel work. A longer file is accepted
  // and its extra bytes are not read.
  if (static_cast<std::size_t>(st.st_size) < needed) {
    ::close(fd_);
    throw Error("HDR intent file " + path.string() + " holds " + std::to_string(st.st_size) + " bytes; " +
                std::to_string(width) + " x " + std::to_string(height) + " RGBA half floats need " +
                std::to_string(needed) + " bytes");
  }
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

FileHdrSource::~FileHdrSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Fills `out` with `count` rows starting at row `first`, or throws; a partial read is never
// reported as success.
void FileHdrSource::read_rows(std::size_t first, std::size_t count, std::span<std::uint16_t> out) {
  const std::size_t bytes = count * row_bytes_;
  if (out.size() * 2 < bytes) throw Error("internal error: HDR row buffer too small");
  auto* dest = reinterpret_cast<char*>(out.data());
  std::size_t done = 0;
  auto offset = static_cast<off_t>(first * row_bytes_);
  while (done < bytes) {
    // pread may return fewer bytes than asked for, so the loop continues from what has arrived.
    // The explicit offset makes each call independent of the descriptor's file position.
    const ssize_t n = ::pread(fd_, dest + done, bytes - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file, which can still happen if the file shrinks after the
    // constructor measured it. errno is meaningful only for a negative result.
    if (n <= 0)
      throw Error("cannot read HDR intent file " + path_.string() +
                  (n < 0 ? ": " + std::string(std::strerror(errno)) : ": unexpected end"));
    done += static_cast<std::size_t>(n);
  }
  // The file stores little-endian half floats, so a big-endian host swaps each value after the
  // read.
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < count * row_bytes_ / 2; ++i) out[i] = std::byteswap(out[i]);
  }
}

// `out` must have room for count * width * 4 values; the check here covers the source side.
void MemoryHdrSource::read_rows(std::size_t first, std::size_t count, std::span<std::uint16_t> out) {
  const std::size_t row = static_cast<std::size_t>(width_) * 4;
  if ((first + count) * row > data_.size()) throw Error("HDR intent holds fewer rows than requested");
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(first * row), count * row, out.begin());
}

void check_encode_options(const EncodeOptions& o) {
  if (o.width <= 0 || o.height <= 0) throw Error("image width and height (-w, -h) must be positive");
  // The lower limit also protects the divisions that follow, so this test has to come before them.
  if (o.scale < 1 || o.scale > 128) throw Error("gain-map scale (-s) must be 1 to 128, not " + std::to_string(o.scale));
  // Guarantees a map of at least one sample in each direction.
  if (o.width / o.scale < 1 || o.height / o.scale < 1) {
    throw Error("gain-map scale (-s) " + std::to_string(o.scale) + " is larger than the image");
  }
  if (o.quality < 0 || o.quality > 100)
    throw Error("gain-map quality (-Q) must be 0 to 100, not " + std::to_string(o.quality));
  for (const auto& [limit, name] : {std::pair{o.min_content_boost, "min content boost (-k)"},
                                    std::pair{o.max_content_boost, "max content boost (-K)"}}) {
    // final_range takes the log2 of these limits, which has no finite value for zero or a negative
    // number.
    if (limit && (!std::isfinite(*limit) || *limit <= 0.0)) {
      throw Error(std::string(name) + " must be a positive finite number, not " + describe(*limit));
    }
  }
  // Equal limits are allowed; final_range widens the empty range that they produce.
  if (o.min_content_boost && o.max_content_boost && *o.min_content_boost > *o.max_content_boost) {
    throw Error("min content boost (-k) " + describe(*o.min_content_boost) + " is above max content boost (-K) " +
                describe(*o.max_content_boost));
  }
  // Capacity max must lie above capacity min (1, i.e. 203 nits): at exactly 203 nits decoders reject the file.
  if (!std::isfinite(o.target_display_nits) || o.target_display_nits <= SDR_WHITE_NITS ||
      o.target_display_nits > MAX_HDR_NITS) {
    throw Error("target display peak (-L) must be above 203 and at most 10000 nits, not " +
                describe(o.target_display_nits));
  }
}

// Variant for an SDR image that is already in memory. Nothing is threaded by this function itself,
// and the whole raster must stay valid during the call.
GainMap compute_gain_map(HdrSource& hdr, const im::RasterU8& sdr_rgb, const EncodeOptions& options) {
  check_encode_options(options);
  // sdr_means_of_row steps three bytes per pixel over image_width pixels, so another shape would
  // be read wrongly.
  if (sdr_rgb.width() != static_cast<std::size_t>(options.width) ||
      sdr_rgb.height() != static_cast<std::size_t>(options.height) || sdr_rgb.channels() != 3) {
    throw Error("SDR image does not match the HDR intent's size");
  }
  const MapGeometry g = geometry_of(options);
  return finish_gain_map(downsample_hdr(hdr, g), sdr_means_of(sdr_rgb, g), g, options);
}

std::vector<std::uint8_t> encode_gain_map_jpeg(HdrSource& hdr, std::span<const std::uint8_t> base_jpeg,
                                               const EncodeOptions& options) {
  check_encode_options(options);
  im::JpegStructure base;
  im::JpegHeaderInfo header;
  try {
    base = im::parse_jpeg_structure(base_jpeg);
    header = im::read_jpeg_header(base_jpeg);
  } catch (const im::FormatError& e) {
    throw Error(std::string("base image is not a usable JPEG: ") + e.what());
  }
  // The sizes are compared from the header alone, so a mismatch is reported before either image is
  // decoded.
  if (header.width != options.width || header.height != options.height) {
    throw Error("base JPEG is " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                ", but the HDR intent is " + std::to_string(options.width) + " x " + std::to_string(options.height));
  }
  if (header.components != 1 && header.components != 3) {
    throw Error("base JPEG has " + std::to_string(header.components) +
                " colour components; only grayscale and YCbCr/RGB bases can carry a gain map");
  }
  const MapGeometry g = geometry_of(options);

  // The base decodes on a second thread while this one streams the intent; it is reduced to its means on
  // the map grid row by row as it decodes, so the decoded base is never held whole.
  std::vector<float> sdr_means(g.width * g.height * g.channels);
  // These three are plain variables written by the decoder thread. The calling thread reads them,
  // and sdr_means, only after join, which provides the needed synchronization.
  std::size_t decoded_rows = 0;
  bool decoded_width_matches = true;
  std::exception_ptr decode_failure;
  // An exception that left the thread function would end the process, so it is stored and handled
  // after the join.
  std::thread decoder([&] {
    try {
      std::vector<std::uint8_t> block(g.scale * g.image_width * 3);
      std::vector<const std::uint8_t*> rows(g.scale);
      // The block is overwritten for each map row but never resized, so these pointers stay valid
      // throughout.
      for (std::size_t dy = 0; dy < g.scale; ++dy) rows[dy] = block.data() + dy * g.image_width * 3;
      std::vector<float> sums(g.width * 3);
      (void)im::decode_jpeg_rows(base_jpeg, [&](std::size_t y, std::span<const std::uint8_t> rgb) {
        decoded_rows = y + 1;
        // The buffers are sized from the header's width, and a longer row would be copied past the
        // end of the block.
        if (rgb.size() != g.image_width * 3) {
          decoded_width_matches = false;
          return;
        }
        const std::size_t my = y / g.scale;
        // Rows below the last whole box still count towards decoded_rows but add nothing to the
        // means.
        if (!decoded_width_matches || my >= g.height) return;
        std::copy(rgb.begin(), rgb.end(), block.begin() + static_cast<std::ptrdiff_t>((y % g.scale) * rgb.size()));
        // The box is complete once its last row is in: at scale 4, row 7 completes map row 1, made
        // of rows 4 to 7.
        if (y % g.scale == g.scale - 1) {
          sdr_means_of_row(rows.data(), g, sums, sdr_means.data() + my * g.width * g.channels);
        }
      });
    } catch (...) {
      decode_failure = std::current_exception();
    }
  });
  std::vector<float> hdr_means;
  try {
    hdr_means = downsample_hdr(hdr, g);
  } catch (...) {
    // Destroying a thread that is still joinable ends the process, and this one uses local
    // variables of the function. If both sides fail, the HDR error is the one reported.
    decoder.join();
    throw;
  }
  decoder.join();
  if (decode_failure) {
    try {
      // Rethrown so that format errors get a message about the base JPEG; other exceptions, such
      // as running out of memory, pass on unchanged.
      std::rethrow_exception(decode_failure);
    } catch (const im::FormatError& e) {
      throw Error(std::string("cannot decode the base JPEG: ") + e.what());
    }
  }
  // Catches a decoder that finishes without an error but delivers too few or too many rows, which
  // would leave means at zero or misplaced.
  if (!decoded_width_matches || decoded_rows != static_cast<std::size_t>(options.height)) {
    throw Error("decoded base JPEG does not have the size of its header");
  }
  GainMap map = finish_gain_map(std::move(hdr_means), sdr_means, g, options);
  sdr_means = {};

  im::JpegEncodeOptions jpeg_options;
  jpeg_options.quality = options.quality;
  // Keeps colour at full resolution, as a three-channel map stores separate gains for red, green
  // and blue and subsampling would blend their differences across neighbouring samples.
  jpeg_options.subsampling = im::ChromaSubsampling::s444;
  jpeg_options.write_jfif = true;
  const auto encoded = im::encode_jpeg(map.codes, jpeg_options);
  map.codes.release();
  // The parsed base is passed on, not the decoded pixels, so its scan data is copied and the SDR
  // picture loses no quality to a second compression.
  return assemble_gain_map_jpeg(base, encoded, map.metadata);
}

}  // namespace gainmap
