// The one place that calls libjpeg. libjpeg reports fatal errors through error_exit, which must not
// return; here it longjmps back into the one function that called into the library (see `protected_call`),
// and the message becomes a FormatError once the libjpeg objects are destroyed. No C++ object with a
// destructor lives in a frame that the longjmp skips.

#include "glintrove/imaging/jpeg_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "glintrove/common/files.h"
#include "glintrove/common/utf8.h"

namespace glintrove::imaging {
namespace {

constexpr int APP1 = JPEG_APP0 + 1;
constexpr int APP2 = JPEG_APP0 + 2;
constexpr unsigned char EXIF_SIGNATURE[6] = {'E', 'x', 'i', 'f', 0, 0};

// libjpeg's error manager extended with the jump target and the first fatal message.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Whether a warning means that part of the picture could not be decoded: the entropy-coded data ends
// early (a cut file closed with an end marker), holds a code no table has, or misses a restart marker.
// Extraneous bytes before a marker and other warnings leave the picture whole.
bool is_lost_image_data_warning(int code) {
  return code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE || code == JWRN_MUST_RESYNC;
}

// Warnings are not printed. Running out of data and data that cannot be decoded are fatal here: libjpeg
// would otherwise pad the image with grey and report success, and a half-grey camera image must never pass
// for a decoded one.
void on_emit_message(j_common_ptr cinfo, int level) {
  if (level != -1) return;
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JPEG_EOF) {
    std::snprintf(errors->message, sizeof errors->message, "%s", "truncated JPEG data");
    std::longjmp(errors->jump, 1);
  }
  if (is_lost_image_data_warning(code)) {
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
  }
}

void install_errors(ErrorManager& errors) {
  jpeg_std_error(&errors.pub);
  errors.pub.error_exit = on_error_exit;
  errors.pub.emit_message = on_emit_message;
  errors.message[0] = '\0';
}

// Library messages made readable for the people who will see them.
std::string readable_message(const char* message) {
  const std::string text(message);
  if (text.starts_with("Not a JPEG file")) return "not a JPEG file";
  if (constexpr std::string_view corrupt = "Corrupt JPEG data: "; text.starts_with(corrupt)) {
    return "corrupt JPEG data: " + text.substr(corrupt.size());
  }
  if (text.starts_with("Empty input file")) return "not a JPEG file: no data";
  if (text.starts_with("Backing store not supported")) return "image too large to decode within the memory limit";
  if (constexpr std::string_view precision = "Unsupported JPEG data precision "; text.starts_with(precision)) {
    return "unsupported JPEG: " + text.substr(precision.size()) + "-bit samples (only 8-bit JPEG is supported)";
  }
  return "JPEG decoding failed: " + text;
}

// Everything the decoder produces, filled from inside the protected call.
struct DecodeState {
  jpeg_decompress_struct cinfo;
  ErrorManager errors;
  bool created = false;
  bool header_only = false;
  JpegHeaderInfo header;
  DecodedJpeg* out = nullptr;
  JpegDecodeOptions options;
  std::vector<std::uint8_t> cmyk_row;
  const JpegRowSink* row_sink = nullptr;  // when set, rows go here through sink_row instead of into out->rgb
  std::vector<std::uint8_t> sink_row;
};

void convert_cmyk_row(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t width, bool adobe_inverted) {
  for (std::size_t x = 0; x < width; ++x) {
    unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
    if (!adobe_inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Inverted values are the amounts of light left: R = (1 - C)(1 - K) with C and K as ink fractions.
    rgb[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
    rgb[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    rgb[3 * x + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

void fill_header(DecodeState& s) {
  const jpeg_decompress_struct& c = s.cinfo;
  s.header.width = static_cast<int>(c.image_width);
  s.header.height = static_cast<int>(c.image_height);
  s.header.components = c.num_components;
  s.header.progressive = c.progressive_mode != 0;
  if (c.num_components >= 3 && c.comp_info[1].h_samp_factor > 0 && c.comp_info[1].v_samp_factor > 0) {
    s.header.h_sampling = c.comp_info[0].h_samp_factor / c.comp_info[1].h_samp_factor;
    s.header.v_sampling = c.comp_info[0].v_samp_factor / c.comp_info[1].v_samp_factor;
  }
}

// Picks the strongest DCT reduction whose output still covers the requested minimum sides.
void choose_scale(jpeg_decompress_struct& cinfo, const JpegDecodeOptions& options) {
  if (options.min_long_side <= 0 && options.min_short_side <= 0) return;
  for (const unsigned denominator : {8U, 4U, 2U}) {
    cinfo.scale_num = 1;
    cinfo.scale_denom = denominator;
    jpeg_calc_output_dimensions(&cinfo);
    const auto longer = static_cast<long>(std::max(cinfo.output_width, cinfo.output_height));
    const auto shorter = static_cast<long>(std::min(cinfo.output_width, cinfo.output_height));
    if (longer >= options.min_long_side && shorter >= options.min_short_side) return;
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = 1;
}

// The payload of the first Exif APP1 segment (after its signature) among the saved markers; empty without one.
std::vector<std::uint8_t> first_exif_payload(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == APP1 && m->data_length >= sizeof EXIF_SIGNATURE &&
        std::memcmp(m->data, EXIF_SIGNATURE, sizeof EXIF_SIGNATURE) == 0) {
      return {m->data + sizeof EXIF_SIGNATURE, m->data + m->data_length};
    }
  }
  return {};
}

// All libjpeg calls of a decode. Returns false when libjpeg failed; the message is in s.errors.
bool protected_decode(DecodeState& s, const unsigned char* data, unsigned long size) {
  if (setjmp(s.errors.jump) != 0) return false;
  jpeg_create_decompress(&s.cinfo);
  s.created = true;
  // Without backing store, libjpeg refuses whole-image buffers beyond this ceiling (JERR_NO_BACKING_STORE).
  if (s.options.max_memory_bytes > 0) s.cinfo.mem->max_memory_to_use = static_cast<long>(s.options.max_memory_bytes);
  jpeg_mem_src(&s.cinfo, data, size);
  jpeg_save_markers(&s.cinfo, APP1, 0xFFFF);
  if (!s.header_only) jpeg_save_markers(&s.cinfo, APP2, 0xFFFF);
  jpeg_read_header(&s.cinfo, TRUE);
  fill_header(s);
  if (s.header_only) {
    s.header.exif = first_exif_payload(s.cinfo);
    choose_scale(s.cinfo, s.options);
    jpeg_calc_output_dimensions(&s.cinfo);
    s.header.decoded_width = static_cast<int>(s.cinfo.output_width);
    s.header.decoded_height = static_cast<int>(s.cinfo.output_height);
    return true;
  }

  DecodedJpeg& out = *s.out;
  out.components = s.cinfo.num_components;
  JOCTET* icc = nullptr;
  unsigned int icc_size = 0;
  if (jpeg_read_icc_profile(&s.cinfo, &icc, &icc_size)) {
    out.icc.assign(icc, icc + icc_size);
    std::free(icc);
  }
  out.exif = first_exif_payload(s.cinfo);

  // libjpeg turns YCCK into CMYK but converts neither to RGB; that conversion happens below.
  const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
  s.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  s.cinfo.dct_method = JDCT_ISLOW;
  choose_scale(s.cinfo, s.options);
  jpeg_start_decompress(&s.cinfo);
  const std::size_t width = s.cinfo.output_width;
  const std::size_t height = s.cinfo.output_height;
  // With a row sink every row goes through one row buffer to the sink; otherwise into the raster.
  if (s.row_sink != nullptr) {
    s.sink_row.resize(width * 3);
  } else {
    out.rgb = RasterU8(height, width, 3);
  }
  if (cmyk) s.cmyk_row.resize(width * 4);
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    const std::size_t y = s.cinfo.output_scanline;
    std::uint8_t* rgb_row = s.row_sink != nullptr ? s.sink_row.data() : out.rgb.row(y).data();
    JSAMPROW row = cmyk ? s.cmyk_row.data() : rgb_row;
    jpeg_read_scanlines(&s.cinfo, &row, 1);
    if (cmyk) convert_cmyk_row(s.cmyk_row.data(), rgb_row, width, s.cinfo.saw_Adobe_marker != 0);
    if (s.row_sink != nullptr) (*s.row_sink)(y, std::span<const std::uint8_t>(rgb_row, width * 3));
  }
  jpeg_finish_decompress(&s.cinfo);
  return true;
}

void run_decode(DecodeState& s, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) throw FormatError("not a JPEG file: no data");
  install_errors(s.errors);
  s.cinfo.err = &s.errors.pub;
  bool ok = false;
  try {
    ok = protected_decode(s, bytes.data(), static_cast<unsigned long>(bytes.size()));
  } catch (...) {  // a row sink's own failure
    if (s.created) jpeg_destroy_decompress(&s.cinfo);
    throw;
  }
  if (s.created) jpeg_destroy_decompress(&s.cinfo);
  if (!ok) {
    const std::string message(s.errors.message);
    throw FormatError(message == "truncated JPEG data" ? message : readable_message(message.c_str()));
  }
}

struct EncodeState {
  jpeg_compress_struct cinfo;
  ErrorManager errors;
  bool created = false;
  bool cmyk = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<JSAMPLE> cmyk_row;  // here, not in the function that setjmp may leave by longjmp
};

// Each call into libjpeg below sets its own jump target, so a failure lands in the function that made it.
bool protected_start(EncodeState& s, std::size_t width, std::size_t height, std::size_t channels,
                     const JpegEncodeOptions& options) {
  if (setjmp(s.errors.jump) != 0) return false;
  jpeg_create_compress(&s.cinfo);
  s.created = true;
  jpeg_mem_dest(&s.cinfo, &s.buffer, &s.size);
  s.cinfo.image_width = static_cast<JDIMENSION>(width);
  s.cinfo.image_height = static_cast<JDIMENSION>(height);
  s.cmyk = options.cmyk && channels == 3;
  s.cinfo.input_components = s.cmyk ? 4 : static_cast<int>(channels);
  s.cinfo.in_color_space = s.cmyk ? JCS_CMYK : channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&s.cinfo);
  jpeg_set_quality(&s.cinfo, options.quality, TRUE);
  s.cinfo.optimize_coding = FALSE;
  s.cinfo.dct_method = JDCT_ISLOW;
  s.cinfo.write_JFIF_header = options.write_jfif && !s.cmyk ? TRUE : FALSE;
  s.cinfo.restart_interval = options.restart_interval;
  if (channels == 3 && !s.cmyk) {
    int h = 2;
    int v = 1;
    switch (options.subsampling) {
      case ChromaSubsampling::s444:
        h = 1;
        break;
      case ChromaSubsampling::s422:
        break;
      case ChromaSubsampling::s420:
        v = 2;
        break;
      case ChromaSubsampling::s440:
        h = 1;
        v = 2;
        break;
      case ChromaSubsampling::s411:
        h = 4;
        break;
    }
    s.cinfo.comp_info[0].h_samp_factor = h;
    s.cinfo.comp_info[0].v_samp_factor = v;
    for (int i = 1; i < 3; ++i) s.cinfo.comp_info[i].h_samp_factor = s.cinfo.comp_info[i].v_samp_factor = 1;
  }
  if (options.progressive) jpeg_simple_progression(&s.cinfo);
  jpeg_start_compress(&s.cinfo, TRUE);
  // Inverted CMYK without black ink: C, M, Y hold R, G, B and K is 255, which readers turn back into R, G, B.
  s.cmyk_row.resize(s.cmyk ? width * 4 : 0);
  return true;
}

// `count` rows of `row_samples` samples each from `rows`.
bool protected_write(EncodeState& s, const std::uint8_t* rows, std::size_t count, std::size_t row_samples) {
  if (setjmp(s.errors.jump) != 0) return false;
  for (std::size_t r = 0; r < count; ++r) {
    // libjpeg does not write through the row pointer; its API is just not const-correct.
    auto* row = const_cast<JSAMPLE*>(rows + r * row_samples);
    if (s.cmyk) {
      for (std::size_t x = 0; x < s.cinfo.image_width; ++x) {
        std::copy_n(row + x * 3, 3, s.cmyk_row.data() + x * 4);
        s.cmyk_row[x * 4 + 3] = 255;
      }
      row = s.cmyk_row.data();
    }
    jpeg_write_scanlines(&s.cinfo, &row, 1);
  }
  return true;
}

bool protected_finish(EncodeState& s) {
  if (setjmp(s.errors.jump) != 0) return false;
  jpeg_finish_compress(&s.cinfo);
  return true;
}

}  // namespace

DecodedJpeg decode_jpeg(std::span<const std::uint8_t> bytes) {
  DecodedJpeg out;
  DecodeState state{};
  state.out = &out;
  run_decode(state, bytes);
  return out;
}

DecodedJpeg decode_jpeg_file(const std::filesystem::path& path) { return decode_jpeg_file(path, {}); }

DecodedJpeg decode_jpeg(std::span<const std::uint8_t> bytes, const JpegDecodeOptions& options) {
  DecodedJpeg out;
  DecodeState state{};
  state.out = &out;
  state.options = options;
  run_decode(state, bytes);
  return out;
}

DecodedJpeg decode_jpeg_rows(std::span<const std::uint8_t> bytes, const JpegRowSink& sink) {
  return decode_jpeg_rows(bytes, {}, sink);
}

DecodedJpeg decode_jpeg_rows(std::span<const std::uint8_t> bytes, const JpegDecodeOptions& options,
                             const JpegRowSink& sink) {
  DecodedJpeg out;
  DecodeState state{};
  state.out = &out;
  state.options = options;
  state.row_sink = &sink;
  run_decode(state, bytes);
  return out;
}

DecodedJpeg decode_jpeg_file(const std::filesystem::path& path, const JpegDecodeOptions& options) {
  auto bytes = common::read_file_bytes(path);
  if (!bytes) throw FormatError(bytes.error());
  try {
    return decode_jpeg(*bytes, options);
  } catch (const FormatError& error) {
    // Of several files in one run, the text must say which one could not be read.
    throw FormatError(common::path_text(path) + ": " + error.what());
  }
}

JpegHeaderInfo read_jpeg_header(std::span<const std::uint8_t> bytes) { return read_jpeg_header(bytes, {}); }

JpegHeaderInfo read_jpeg_header(std::span<const std::uint8_t> bytes, const JpegDecodeOptions& options) {
  DecodeState state{};
  state.header_only = true;
  state.options = options;
  run_decode(state, bytes);
  return state.header;
}

struct JpegRowEncoder::State {
  EncodeState encode{};
  std::size_t row_samples = 0;
  bool failed = false;  // after a failure libjpeg may already have freed the buffer it last reported
  bool finished = false;

  ~State() {
    if (encode.created) jpeg_destroy_compress(&encode.cinfo);
    // The buffer is freed only after a finished encode: before that (or after a failure) the library may
    // already have replaced and freed the one it last reported.
    if (finished) std::free(encode.buffer);
  }

  [[noreturn]] void fail() {
    failed = true;
    throw FormatError(std::string("JPEG encoding failed: ") + encode.errors.message);
  }
};

JpegRowEncoder::JpegRowEncoder(std::size_t width, std::size_t height, std::size_t channels,
                               const JpegEncodeOptions& options)
    : state_(std::make_unique<State>()) {
  if (width == 0 || height == 0) throw std::invalid_argument("cannot encode an empty image as JPEG");
  if (channels != 1 && channels != 3) {
    throw std::invalid_argument("JPEG encoding takes 1 or 3 channels, not " + std::to_string(channels));
  }
  if (options.quality < 1 || options.quality > 100) {
    throw std::invalid_argument("JPEG quality must be 1 to 100, not " + std::to_string(options.quality));
  }
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    throw FormatError("image too large for JPEG: " + std::to_string(width) + "x" + std::to_string(height) +
                      " (at most 65500 pixels a side)");
  }
  EncodeState& s = state_->encode;
  install_errors(s.errors);
  s.cinfo.err = &s.errors.pub;
  state_->row_samples = width * channels;
  if (!protected_start(s, width, height, channels, options)) state_->fail();
}

JpegRowEncoder::~JpegRowEncoder() = default;

void JpegRowEncoder::write_rows(std::span<const std::uint8_t> rows) {
  State& state = *state_;
  if (state.failed || state.finished) throw std::logic_error("the JPEG encoder has stopped");
  if (rows.size() % state.row_samples != 0) throw std::invalid_argument("JPEG encoder input must be whole rows");
  const std::size_t count = rows.size() / state.row_samples;
  if (count > state.encode.cinfo.image_height - state.encode.cinfo.next_scanline) {
    throw std::logic_error("more rows than the JPEG image's height");
  }
  if (!protected_write(state.encode, rows.data(), count, state.row_samples)) state.fail();
}

std::vector<std::uint8_t> JpegRowEncoder::finish() {
  State& state = *state_;
  if (state.failed || state.finished) throw std::logic_error("the JPEG encoder has stopped");
  if (state.encode.cinfo.next_scanline != state.encode.cinfo.image_height) {
    throw std::logic_error("the JPEG encoder has not received every row");
  }
  if (!protected_finish(state.encode)) state.fail();
  state.finished = true;
  return {state.encode.buffer, state.encode.buffer + state.encode.size};
}

std::vector<std::uint8_t> encode_jpeg(const RasterU8& image, const JpegEncodeOptions& options) {
  if (image.empty()) throw std::invalid_argument("cannot encode an empty image as JPEG");
  JpegRowEncoder encoder(image.width(), image.height(), image.channels(), options);
  encoder.write_rows(image.data());
  return encoder.finish();
}

}  // namespace glintrove::imaging
