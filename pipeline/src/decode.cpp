// Exposure metadata through exiftool, the RAW file through LibRaw, the camera JPEG to linear light.
// This is the only file that includes LibRaw.

#include "glintrove/pipeline/decode.h"

#include <fmt/format.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "glintrove/common/files.h"
#include "glintrove/common/process.h"
#include "glintrove/common/text.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/dng_opcodes.h"
#include "glintrove/imaging/exif.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/row_bands.h"
#include "glintrove/imaging/srgb.h"
#include "glintrove/pipeline/apple_raw.h"
#include "glintrove/pipeline/cli.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/pipeline/lens_corrections.h"
#include "glintrove/pipeline/tools.h"
#include "ppg_interpolation.h"
#include "raw_pixel_loops.h"

namespace glintrove::pipeline {

namespace fs = std::filesystem;
using nlohmann::json;

// ---------------------------------------------------------------------------------------------------------
// Decode source

RawSourceChoice resolve_raw_source(const PipelineOptions& options) {
  if (options.raw_source == RawSource::libraw) return {RawSource::libraw, std::nullopt};
#if defined(__APPLE__)
  // The Apple RAW engine is reached through its probe helper; without one the request cannot be served.
  if (auto helper = resolve_apple_raw_helper(options.apple_raw_helper)) return {RawSource::apple_raw, *helper};
  throw PipelineError("Apple RAW decode requested but glintrove_apple_raw_probe was not found.");
#else
  // Refused before any helper lookup: the Apple RAW engine cannot run here, whatever helper is named.
  (void)options.apple_raw_helper;
  throw PipelineError("Apple RAW decode requested but this is not macOS.");
#endif
}

// ---------------------------------------------------------------------------------------------------------
// Coercions of exiftool values

namespace {

bool is_blank_text(const json& value) { return value.is_string() && value.get_ref<const std::string&>().empty(); }

// A decimal number written in full (blanks around it allowed): digits with an optional sign, fraction and
// exponent. "nan", "inf" and hexadecimal forms are not decimal numbers.
std::optional<double> parse_decimal(std::string_view text) {
  text = common::trim(text);
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return std::nullopt;
  bool seen_digit = false;
  for (const char ch : body) {
    if (ch >= '0' && ch <= '9')
      seen_digit = true;
    else if (ch != '-' && ch != '.' && ch != 'e' && ch != 'E' && ch != '+')
      return std::nullopt;
  }
  if (!seen_digit) return std::nullopt;
  double result = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), result);
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(result)) return std::nullopt;
  return result;
}

std::optional<double> json_number(const json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

}  // namespace

double coerce_float(const json& value, double fallback) {
  if (value.is_null() || is_blank_text(value)) return fallback;
  if (const auto number = json_number(value)) return *number;
  if (value.is_string()) {
    if (const auto parsed = parse_decimal(value.get_ref<const std::string&>())) return *parsed;
  }
  return fallback;
}

std::optional<std::string> coerce_optional_text(const json& value) {
  if (value.is_null() || is_blank_text(value)) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // A whole number keeps the ".0" a float shows; anything else its shortest round-trip form.
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e16) {
      return fmt::format("{:.1f}", number);
    }
    return fmt::format("{}", number);
  }
  return std::nullopt;
}

std::optional<std::vector<int>> coerce_int_tuple(const json& value, std::size_t length) {
  if (value.is_null() || is_blank_text(value)) return std::nullopt;
  std::vector<double> numbers;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (const auto number = json_number(item))
        numbers.push_back(*number);
      else if (item.is_string()) {
        const auto parsed = parse_decimal(item.get_ref<const std::string&>());
        if (!parsed) return std::nullopt;
        numbers.push_back(*parsed);
      } else {
        return std::nullopt;
      }
    }
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto separator = [](char ch) {
        return ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
      };
      while (pos < text.size() && separator(text[pos])) ++pos;
      std::size_t end = pos;
      while (end < text.size() && !separator(text[end])) ++end;
      if (end > pos) {
        const auto parsed = parse_decimal(std::string_view(text).substr(pos, end - pos));
        if (!parsed) return std::nullopt;
        numbers.push_back(*parsed);
      }
      pos = end;
    }
  } else if (const auto number = json_number(value)) {
    numbers.push_back(*number);
  } else {
    return std::nullopt;
  }
  if (numbers.size() != length) return std::nullopt;
  std::vector<int> result;
  result.reserve(length);
  for (const double number : numbers) {
    const double truncated = std::trunc(number);
    if (!std::isfinite(truncated) || truncated < std::numeric_limits<int>::min() ||
        truncated > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    result.push_back(static_cast<int>(truncated));
  }
  return result;
}

int coerce_orientation(const json& value, int fallback) {
  std::optional<double> number;
  if (value.is_number()) {
    number = std::trunc(value.get<double>());
  } else if (value.is_string()) {
    const std::string_view text = common::trim(value.get_ref<const std::string&>());
    int parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && text.front() != '-') {
      number = parsed;
    }
  }
  if (!number || !(*number >= 1.0 && *number <= 8.0)) return fallback;
  return static_cast<int>(*number);
}

// ---------------------------------------------------------------------------------------------------------
// Exposure metadata

namespace {

template <std::size_t N>
std::optional<std::array<int, N>> tuple_field(const json& tags, const char* key) {
  const auto items = coerce_int_tuple(tags.contains(key) ? tags.at(key) : json(), N);
  if (!items) return std::nullopt;
  std::array<int, N> result{};
  for (std::size_t i = 0; i < N; ++i) result[i] = (*items)[i];
  return result;
}

json tag(const json& tags, const char* key) { return tags.contains(key) ? tags.at(key) : json(); }

ExposureMetadata defaults_with(int fallback_orientation) {
  ExposureMetadata metadata;
  metadata.orientation = fallback_orientation;
  return metadata;
}

}  // namespace

ExposureMetadata exposure_metadata_from_exiftool_output(const std::string& stdout_text, int fallback_orientation) {
  json document;
  try {
    document = json::parse(stdout_text);
  } catch (const json::parse_error& error) {
    ExposureMetadata metadata = defaults_with(fallback_orientation);
    metadata.warnings.push_back(fmt::format(
        "ExifTool returned unreadable JSON; defaulting exposure metadata to 0.0. Details: {}", error.what()));
    return metadata;
  }
  // The tags are the first element of the top-level array; anything that is not an object of tags counts
  // as an empty set of tags.
  json tags = json::object();
  if (document.is_array() && !document.empty() && document.front().is_object())
    tags = document.front();
  else if (document.is_object())
    tags = document;

  ExposureMetadata metadata = defaults_with(fallback_orientation);
  metadata.baseline_exposure = coerce_float(tag(tags, "BaselineExposure"), 0.0);
  metadata.baseline_exposure_offset = coerce_float(tag(tags, "BaselineExposureOffset"), 0.0);
  if (!tags.contains("BaselineExposure")) {
    metadata.warnings.emplace_back("BaselineExposure not available in source RAW metadata; using 0.0.");
  }
  metadata.orientation = coerce_orientation(tag(tags, "Orientation"), fallback_orientation);
  metadata.original_raw_file_name = coerce_optional_text(tag(tags, "OriginalRawFileName"));
  metadata.unique_camera_model = coerce_optional_text(tag(tags, "UniqueCameraModel"));
  metadata.default_crop_origin = tuple_field<2>(tags, "DefaultCropOrigin");
  metadata.default_crop_size = tuple_field<2>(tags, "DefaultCropSize");
  metadata.active_area = tuple_field<4>(tags, "ActiveArea");
  metadata.raw_image_crop_top_left = tuple_field<2>(tags, "RawImageCropTopLeft");
  metadata.raw_image_cropped_size = tuple_field<2>(tags, "RawImageCroppedSize");
  return metadata;
}

ExposureMetadata read_exposure_metadata(const fs::path& raw_path) {
  return read_exposure_metadata(raw_path, find_exiftool());
}

ExposureMetadata read_exposure_metadata(const fs::path& raw_path, const std::optional<fs::path>& exiftool) {
  const int fallback_orientation = read_image_orientation_fallback(raw_path);
  if (!exiftool) return defaults_with(fallback_orientation);

  const std::vector<std::string> argv = exiftool_tag_read_arguments(*exiftool, raw_path);
  auto result = common::run_process(argv);
  if (!result) {
    // exiftool was found but could not be started: like a failing call, a warning and the defaults.
    ExposureMetadata metadata = defaults_with(fallback_orientation);
    metadata.warnings.push_back(
        fmt::format("ExifTool metadata read failed; defaulting exposure metadata to 0.0. Details: {}", result.error()));
    return metadata;
  }
  if (!result->succeeded()) {
    ExposureMetadata metadata = defaults_with(fallback_orientation);
    metadata.warnings.push_back(
        fmt::format("ExifTool metadata read failed; defaulting exposure metadata to 0.0. Details: {}",
                    common::tool_details_text(argv, *result)));
    return metadata;
  }
  return exposure_metadata_from_exiftool_output(result->stdout_text, fallback_orientation);
}

namespace {

// The bytes of the file from its start through the end of its first image directory (the TIFF header
// names where that lies), so that the pixel data need not be read; empty when the file is not TIFF.
std::vector<std::uint8_t> read_tiff_prefix(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::vector<std::uint8_t> bytes(8);
  if (!file.read(reinterpret_cast<char*>(bytes.data()), 8)) return {};
  imaging::ByteOrder order{};
  if (bytes[0] == 'I' && bytes[1] == 'I')
    order = imaging::ByteOrder::little_endian;
  else if (bytes[0] == 'M' && bytes[1] == 'M')
    order = imaging::ByteOrder::big_endian;
  else
    return {};
  imaging::ByteReader header(bytes, order);
  header.seek(4);
  const std::uint64_t ifd_offset = header.u32();
  std::array<std::uint8_t, 2> count_bytes{};
  file.seekg(static_cast<std::streamoff>(ifd_offset));
  if (!file.read(reinterpret_cast<char*>(count_bytes.data()), 2)) return {};
  imaging::ByteReader count_reader(count_bytes, order);
  std::error_code error;
  const std::uint64_t file_size = fs::file_size(path, error);
  if (error) return {};
  const std::uint64_t end = std::min<std::uint64_t>(ifd_offset + 2 + 12ULL * count_reader.u16() + 4, file_size);
  bytes.resize(static_cast<std::size_t>(end));
  file.clear();
  file.seekg(0);
  // A directory cut short by the end of the file is handed over as far as it goes.
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(end));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

}  // namespace

int read_image_orientation_fallback(const fs::path& raw_path) {
  try {
    const std::vector<std::uint8_t> prefix = read_tiff_prefix(raw_path);
    if (prefix.empty()) return 1;
    return coerce_orientation(imaging::read_orientation(prefix), 1);
  } catch (const std::exception&) {
    return 1;
  }
}

// ---------------------------------------------------------------------------------------------------------
// LibRaw

namespace {

// LibRaw whose processed image becomes the rendering where it lies: the raw data is freed first and the image's four
// samples a pixel are turned into the rendering's three inside the same buffer, in row bands on the machine's cores, so
// that the decode needs no memory beyond what LibRaw's processing took. A copy into a buffer of our own would hold the
// processed image (8 bytes a pixel), the raw data (2) and the copy (6) at once: for a 61 MP sensor over 900 MiB instead
// of under 600.
class LibRawRenderer : public LibRaw {
 public:
  LibRawRenderer() : LibRaw(LIBRAW_OPTIONS_NONE) {}

  // Whether render_in_place can serve a rendering of width x height (the size get_mem_image_format gives):
  // an unturned rendering (flip 0) with 16-bit output and three colours, in a processed image of exactly that
  // size and apart from the raw data. When not, the caller copies with copy_mem_image.
  [[nodiscard]] bool can_render_in_place(int width, int height) const {
    const auto& sizes = imgdata.sizes;
    return sizes.flip == 0 && imgdata.params.output_bps == 16 && imgdata.idata.colors == 3 &&
           imgdata.image != nullptr && imgdata.image != imgdata.rawdata.raw_alloc && width == sizes.width &&
           height == sizes.height && sizes.iwidth == sizes.width && sizes.iheight == sizes.height;
  }

  // Bayer images go through the PPG demosaic here rather than LibRaw's own: the same samples (see
  // ppg_interpolation.h) in one pass on every core. Only for a processing that asks for PPG.
  void interpolate_ppg_here() { callbacks.interpolate_bayer_cb = &LibRawRenderer::interpolate_bayer; }

  // Turns the processed image into the rendering (height x width x 3 in RGB order, through the output curve
  // the way copy_mem_image copies it) inside its own buffer, which then shrinks to the rendering's size, after
  // freeing the raw data and closing the file. The rendering stays valid until the next recycle(), which
  // frees it through LibRaw's allocator (the one that made it and keeps track of it).
  [[nodiscard]] std::uint16_t* render_in_place() {
    const std::size_t width = imgdata.sizes.width;
    const std::size_t height = imgdata.sizes.height;
    // The curve copy_mem_image makes before copying; without automatic brightening its white is 0x2000.
    if (libraw_internal_data.output_data.histogram != nullptr) {
      gamma_curve(imgdata.params.gamm[0], imgdata.params.gamm[1], 2,
                  static_cast<int>((0x2000 << 3) / imgdata.params.bright));
    }
    // The raw data (2 bytes a pixel) goes before the rendering is made, freed the way recycle() frees it, and
    // the file is closed; so does the histogram, needed only for the curve and lying right after the image,
    // where it would part the memory the image gives up when it shrinks from the free memory beyond. recycle()
    // itself cannot serve: it frees every block LibRaw's allocator has made, the processed image among them.
    LibRaw::free(std::exchange(libraw_internal_data.output_data.histogram, nullptr));
    LibRaw::free(std::exchange(imgdata.rawdata.raw_alloc, nullptr));
    imgdata.rawdata.raw_image = nullptr;
    imgdata.rawdata.color3_image = nullptr;
    imgdata.rawdata.color4_image = nullptr;
    imgdata.rawdata.float_image = nullptr;
    imgdata.rawdata.float3_image = nullptr;
    imgdata.rawdata.float4_image = nullptr;
    recycle_datastream();
    const std::uint16_t* curve = imgdata.color.curve;
    ushort(*image)[4] = imgdata.image;

    // Each band is converted into a band buffer on the workers and copied into place in band order. Band k
    // (rows [s_k, e_k)) lands in samples [3 W s_k, 3 W e_k), short of the first sample of any later band's
    // source (4 W s_k+1 = 4 W e_k), and every earlier band was read before its turn came.
    std::uint16_t* samples = &image[0][0];
    imaging::produce_row_bands_in_order<std::vector<std::uint16_t>>(
        height, imaging::rows_per_band(width * 4), width * 4,
        [&](std::vector<std::uint16_t>& band, std::size_t begin, std::size_t end) {
          band.resize((end - begin) * width * 3);
          std::uint16_t* out = band.data();
          for (std::size_t y = begin; y < end; ++y) {
            const ushort(*in)[4] = image + y * width;
            for (std::size_t x = 0; x < width; ++x, out += 3) {
              out[0] = curve[in[x][0]];
              out[1] = curve[in[x][1]];
              out[2] = curve[in[x][2]];
            }
          }
        },
        [&](const std::vector<std::uint16_t>& band, std::size_t begin, std::size_t) {
          std::ranges::copy(band, samples + begin * width * 3);
        });
    // The allocator that made the buffer shrinks it and keeps track of the shrunk block; where it cannot,
    // the whole block stays (and is still freed by recycle()).
    if (void* shrunk = memmgr.realloc(image, height * width * 3 * sizeof(std::uint16_t))) {
      imgdata.image = static_cast<ushort(*)[4]>(shrunk);
    }
    return &imgdata.image[0][0];
  }

 protected:
  // LibRaw's Bayer interpolation hook stands in for every method it would have chosen: four colours take VNG
  // there, and what the own PPG does not serve takes LibRaw's.
  static void interpolate_bayer(void* processor) {
    auto& self = static_cast<LibRawRenderer&>(*static_cast<LibRaw*>(processor));
    const auto& sizes = self.imgdata.sizes;
    if (self.imgdata.idata.colors > 3) {
      self.vng_interpolate();
    } else if (sizes.iwidth != sizes.width || sizes.iheight != sizes.height ||
               !detail::ppg_interpolation_applies(self.imgdata.idata.filters, sizes.height, sizes.width)) {
      self.ppg_interpolate();
    } else {
      self.border_interpolate(3);
      detail::ppg_interpolate_interior(self.imgdata.image, sizes.height, sizes.width, self.imgdata.idata.filters);
    }
  }

  // LibRaw's colour scaling, on every core; the rare black-level pattern is left to LibRaw.
  void scale_colors_loop(float scale_mul[4]) override {
    const auto& color = imgdata.color;
    if (color.cblack[4] != 0 && color.cblack[5] != 0) {
      LibRaw::scale_colors_loop(scale_mul);
      return;
    }
    detail::scale_raw_pixels(imgdata.image, imgdata.sizes.iheight, imgdata.sizes.iwidth,
                             {color.cblack[0], color.cblack[1], color.cblack[2], color.cblack[3]},
                             {scale_mul[0], scale_mul[1], scale_mul[2], scale_mul[3]});
  }

  // LibRaw's conversion to the output primaries, on every core, for three colours without automatic
  // brightening (the one user of the histogram it also counts, which is left zeroed); else LibRaw's own.
  void convert_to_rgb_loop(float out_cam[3][4]) override {
    auto* histogram = libraw_internal_data.output_data.histogram;
    if (imgdata.params.no_auto_bright == 0 || imgdata.idata.colors != 3 ||
        libraw_internal_data.internal_output_params.raw_color != 0 || histogram == nullptr) {
      LibRaw::convert_to_rgb_loop(out_cam);
      return;
    }
    std::memset(histogram, 0, sizeof(*histogram) * 4);
    const float(&matrix)[3][4] = *reinterpret_cast<const float(*)[3][4]>(out_cam);
    detail::convert_raw_pixels_to_rgb(imgdata.image, imgdata.sizes.height, imgdata.sizes.width, matrix);
  }
};

struct LibRawDeleter {
  void operator()(LibRawRenderer* processor) const {
    processor->recycle();
    delete processor;
  }
};
using LibRawHandle = std::unique_ptr<LibRawRenderer, LibRawDeleter>;

// The rendering made by render_in_place, as a raster that owns the processor holding it: the processor
// (a few hundred KiB beside the rendering) goes when the raster lets the rendering go.
imaging::RasterU16 take_rendering(LibRawHandle processor) {
  const std::size_t width = processor->imgdata.sizes.width;
  const std::size_t height = processor->imgdata.sizes.height;
  std::uint16_t* samples = processor->render_in_place();
  auto buffer = imaging::SampleBuffer<std::uint16_t>::adopt(
      samples, height * width * 3, processor.release(),
      [](void* owner) noexcept { LibRawDeleter{}(static_cast<LibRawRenderer*>(owner)); });
  return imaging::RasterU16::adopt(height, width, 3, std::move(buffer));
}

// LibRaw's number for a demosaic method (its user_qual setting).
int libraw_quality(Demosaic demosaic) {
  switch (demosaic) {
    case Demosaic::linear:
      return 0;
    case Demosaic::vng:
      return 1;
    case Demosaic::ppg:
      return 2;
    case Demosaic::ahd:
      return 3;
    case Demosaic::dht:
      return 11;
    case Demosaic::aahd:
      return 12;
  }
  return 3;
}

// Largest rendering accepted before unpacking: far above any camera, small enough that a corrupt header
// cannot ask for an absurd allocation.
constexpr std::uint64_t MAX_RENDER_PIXELS = 400ULL * 1000 * 1000;
constexpr int MAX_RENDER_SIDE = 65535;

[[noreturn]] void libraw_failure(std::string_view action, const fs::path& path, int code) {
  throw std::runtime_error(fmt::format("LibRaw could not {} {}: {}", action, path.string(), libraw_strerror(code)));
}

// The raw samples of one opcode stage in LibRaw's unpacked buffer: the whole stored raster as it was
// read (list 1: no black level, the DNG's stage 1) or the active area above its black levels (list 2);
// none when LibRaw keeps the data in a form the corrections do not know (floating point).
std::optional<RawSamples> raw_samples(LibRaw& processor, imaging::OpcodeStage stage) {
  auto& raw = processor.imgdata.rawdata;
  const auto& sizes = processor.imgdata.sizes;
  const auto& color = processor.imgdata.color;
  RawSamples s;
  std::size_t pixel_stride = 0;
  if (raw.raw_image != nullptr) {
    s.data = raw.raw_image;
    pixel_stride = 1;
  } else if (raw.color4_image != nullptr) {
    s.data = &raw.color4_image[0][0];
    pixel_stride = 4;
  } else if (raw.color3_image != nullptr) {
    s.data = &raw.color3_image[0][0];
    pixel_stride = 3;
  } else {
    return std::nullopt;
  }
  s.pixel_stride = pixel_stride;
  s.planes = pixel_stride == 1 ? 1 : std::min<std::size_t>(3, static_cast<std::size_t>(processor.imgdata.idata.colors));
  s.row_stride = sizes.raw_pitch / sizeof(std::uint16_t);
  if (s.row_stride < std::size_t{sizes.raw_width} * pixel_stride) return std::nullopt;
  if (stage == imaging::OpcodeStage::list1) {
    s.width = sizes.raw_width;
    s.height = sizes.raw_height;
    return s;
  }
  if (std::size_t{sizes.top_margin} + sizes.height > sizes.raw_height ||
      std::size_t{sizes.left_margin} + sizes.width > sizes.raw_width) {
    return std::nullopt;
  }
  s.data += std::size_t{sizes.top_margin} * s.row_stride + std::size_t{sizes.left_margin} * pixel_stride;
  s.width = sizes.width;
  s.height = sizes.height;
  s.white = static_cast<float>(color.maximum);
  // LibRaw keeps the black level as a common part, a part per colour and a repeating pattern over the
  // visible image (folded together only during processing).
  constexpr std::size_t P = RawSamples::BLACK_PERIOD;
  s.black.assign(P * P * s.planes, 0.0F);
  const unsigned pattern_rows = color.cblack[4];
  const unsigned pattern_cols = color.cblack[5];
  const bool has_pattern =
      pattern_rows > 0 && pattern_cols > 0 && std::size_t{pattern_rows} * pattern_cols <= LIBRAW_CBLACK_SIZE - 6;
  for (std::size_t r = 0; r < P; ++r) {
    for (std::size_t c = 0; c < P; ++c) {
      for (std::size_t plane = 0; plane < s.planes; ++plane) {
        const int colour =
            pixel_stride == 1 ? processor.COLOR(static_cast<int>(r), static_cast<int>(c)) : static_cast<int>(plane);
        float black = static_cast<float>(color.black);
        if (colour >= 0 && colour < 4) black += static_cast<float>(color.cblack[colour]);
        if (has_pattern && pixel_stride == 1) {
          black += static_cast<float>(color.cblack[6 + (r % pattern_rows) * pattern_cols + c % pattern_cols]);
        }
        s.black[(r * P + c) * s.planes + plane] = black;
      }
    }
  }
  return s;
}

}  // namespace

RawDecode decode_dng_rendering(const fs::path& raw_path, Demosaic demosaic) {
  // The lens corrections the file carries; reading them takes a few small reads of its directories.
  const std::vector<imaging::DngOpcodeList> opcode_lists = imaging::read_dng_opcode_lists(raw_path);
  LensCorrectionLog corrections;

  LibRawHandle processor(new LibRawRenderer());
  auto& params = processor->imgdata.params;
  params.gamm[0] = 1.0;  // power 1
  params.gamm[1] = 1.0;  // toe slope 1: linear output
  params.no_auto_bright = 1;
  params.output_bps = 16;
  params.use_camera_wb = 1;
  params.highlight = 0;
  params.output_color = 1;  // sRGB primaries
  params.user_flip = 0;     // the sensor's raster; orientation is handled by alignment
  // The demosaic: PPG by default (DEFAULT_DEMOSAIC), not LibRaw's default AHD. Measured with
  // bench_demosaic_fidelity against AHD's output (full "ultrahdr" stage, multi-channel gain map at half size):
  //   generated 6000x4000   decode 1.41 s against 4.28 s (AHD; machine under load), same alignment, midtone
  //                         offset +0.0000 EV, gain map p50/p99/max 0/0/11 codes, along edges 0/1/11
  //   generated 1800x1200   (bright sky and sun; clipped JPEG with a turned RAW) same alignment, +0.0000 EV,
  //                         0/0/13 codes, along edges p99 2 and 3
  //   real Canon 550D DNG   same alignment, -0.0001 EV, 0/5/19 codes (one code 0.011 EV), along edges 0/9/19:
  //                         on real sensor noise the two methods interpolate the noise differently, and the
  //                         half-size gain map keeps part of that (the camera JPEG cancels out of the change)
  // Linear interpolation moves the alignment score and edges more (p99 along edges 6 to 12 codes); VNG and DHT
  // are slower than AHD. PPG takes about 55 % less time in LibRaw's processing at the same memory.
  // LibRaw's PPG is then run by ppg_interpolation.cpp, which gives its samples exactly: at 24 MP on two
  // cores 0.04 s against LibRaw's 0.15 s (border interpolation included).
  params.user_qual = libraw_quality(demosaic);
  if (demosaic == Demosaic::ppg) processor->interpolate_ppg_here();

  if (const int code = processor->open_file(raw_path.c_str()); code != LIBRAW_SUCCESS) {
    libraw_failure("open", raw_path, code);
  }
  const auto& sizes = processor->imgdata.sizes;
  if (sizes.width == 0 || sizes.height == 0 || sizes.raw_width == 0 || sizes.raw_height == 0) {
    throw std::runtime_error(fmt::format("LibRaw found no image in {}", raw_path.string()));
  }
  if (std::uint64_t{sizes.raw_width} * sizes.raw_height > MAX_RENDER_PIXELS ||
      std::uint64_t{sizes.width} * sizes.height > MAX_RENDER_PIXELS) {
    throw std::runtime_error(
        fmt::format("LibRaw image in {} is too large ({}x{})", raw_path.string(), sizes.raw_width, sizes.raw_height));
  }
  if (const int code = processor->unpack(); code != LIBRAW_SUCCESS) libraw_failure("unpack", raw_path, code);

  // OpcodeList1 and OpcodeList2 act on the unpacked raw samples, before LibRaw subtracts the black level
  // and demosaics them.
  for (const auto& list : opcode_lists) {
    if (list.stage == imaging::OpcodeStage::list3) continue;
    if (auto samples = raw_samples(*processor, list.stage)) {
      apply_raw_opcode_list(list, *samples, corrections);
    } else {
      corrections.add_list_warnings(list);
      if (!list.opcodes.empty()) {
        corrections.warn(
            fmt::format("DNG {}: the raw data of this file cannot take its corrections; they are not applied.",
                        imaging::opcode_list_name(list.stage)));
      }
    }
  }

  if (const int code = processor->dcraw_process(); code != LIBRAW_SUCCESS) {
    libraw_failure("process", raw_path, code);
  }

  int width = 0;
  int height = 0;
  int colors = 0;
  int bps = 0;
  processor->get_mem_image_format(&width, &height, &colors, &bps);
  if (width <= 0 || height <= 0 || width > MAX_RENDER_SIDE || height > MAX_RENDER_SIDE || colors != 3 || bps != 16) {
    throw std::runtime_error(fmt::format("LibRaw rendered {} as an unexpected image ({}x{}, {} colours, {} bits)",
                                         raw_path.string(), width, height, colors, bps));
  }
  const bool same_frame = width == sizes.width && height == sizes.height;
  RawDecode decoded;
  if (processor->can_render_in_place(width, height)) {
    decoded.rendering = take_rendering(std::move(processor));
  } else {
    decoded.rendering = imaging::RasterU16(static_cast<std::size_t>(height), static_cast<std::size_t>(width), 3);
    const int stride = width * 3 * static_cast<int>(sizeof(std::uint16_t));
    if (const int code = processor->copy_mem_image(decoded.rendering.data().data(), stride, 0);
        code != LIBRAW_SUCCESS) {
      libraw_failure("copy the rendering of", raw_path, code);
    }
    // LibRaw's buffers go before OpcodeList3, whose warp needs a second full-size raster.
    processor.reset();
  }

  // OpcodeList3 acts on the demosaiced image of the active area: LibRaw's rendering, before alignment.
  for (const auto& list : opcode_lists) {
    if (list.stage != imaging::OpcodeStage::list3) continue;
    if (same_frame) {
      apply_rendered_opcode_list(list, decoded.rendering, corrections);
    } else {
      corrections.add_list_warnings(list);
      if (!list.opcodes.empty()) {
        corrections.warn(
            "DNG OpcodeList3: the rendering is not the file's active area; its corrections are not applied.");
      }
    }
  }
  decoded.warnings = corrections.warnings();
  return decoded;
}

imaging::RasterU16 decode_dng_to_linear_rgb16(const fs::path& raw_path) {
  return std::move(decode_dng_rendering(raw_path).rendering);
}

// ---------------------------------------------------------------------------------------------------------
// JPEG to linear light

imaging::RasterU8 decode_jpeg_rgb8(const fs::path& jpeg_path) {
  imaging::DecodedJpeg decoded = imaging::decode_jpeg_file(jpeg_path);
  return std::move(decoded.rgb);
}

imaging::RasterF32 decode_jpeg_to_linear_rgb(const fs::path& jpeg_path) {
  imaging::DecodedJpeg decoded = imaging::decode_jpeg_file(jpeg_path);
  imaging::RasterU8 rgb = std::move(decoded.rgb);
  decoded = {};
  return imaging::srgb_u8_to_linear(rgb);
}

// ---------------------------------------------------------------------------------------------------------
// Luma

const std::vector<float>& unit_u16_table() {
  static const std::vector<float> unit = [] {
    std::vector<float> table(65536);
    for (std::size_t v = 0; v < table.size(); ++v) table[v] = static_cast<float>(v) / 65535.0F;
    return table;
  }();
  return unit;
}

imaging::RasterF32 bt709_luma(const imaging::RasterF32& rgb) {
  imaging::RasterF32 luma(rgb.height(), rgb.width(), 1);
  const auto in = rgb.data();
  const auto out = luma.data();
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = LUMA_R * in[3 * i] + LUMA_G * in[3 * i + 1] + LUMA_B * in[3 * i + 2];
  }
  return luma;
}

imaging::RasterF32 bt709_luma(const imaging::RasterU16& rgb, float scale) {
  imaging::RasterF32 luma(rgb.height(), rgb.width(), 1);
  const auto in = rgb.data();
  const auto out = luma.data();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float sum = LUMA_R * static_cast<float>(in[3 * i]) + LUMA_G * static_cast<float>(in[3 * i + 1]) +
                      LUMA_B * static_cast<float>(in[3 * i + 2]);
    out[i] = sum * scale;
  }
  return luma;
}

}  // namespace glintrove::pipeline
