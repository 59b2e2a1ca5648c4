// ultrahdr_app: the gain-map encoder, prober and decoder the pipeline runs by name.
//   encode: -m 0 -p HDR.raw -i BASE.jpg -w W -h H -a 4 -c 0 -C 0 -t 0 -R 1 -M {0|1} -s S -Q Q -D 1
//           -k MIN -K MAX -L NITS -z OUT.jpg
//   probe:  -m 1 -j FILE.jpg -P
//   decode: -m 1 -j FILE.jpg -z OUT.raw [-o 0 -O 4 | -o 3 -O 3]

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gainmap/container.h"
#include "gainmap/decoder.h"
#include "gainmap/encoder.h"
#include "glintrove/common/files.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/jpeg_codec.h"

namespace {

// Command-line front end of the gain-map encoder and decoder. main turns the arguments into an
// Options map, reads -m and hands over to encode or decode, which check their options before they
// open a file. Helpers report failure by throwing, and main alone turns exceptions into a stderr
// message and an exit code. The exception type therefore decides what the caller sees: UsageError
// gives code 2 with the usage text, anything else derived from std::exception gives code 1.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE =
    "Usage: ultrahdr_app -m MODE [options]\n"
    "  -m  mode: 0 encode, 1 decode\n"
    "encode options:\n"
    "  -p  HDR intent: packed little-endian RGBA half floats, linear, 1.0 = SDR white (203 nits)\n"
    "  -i  base (SDR) JPEG; its first image becomes the primary image unchanged\n"
    "  -w  width, -h height of the HDR intent; must equal the base JPEG's size\n"
    "  -a  HDR intent format: 4 (RGBA half float)\n"
    "  -c  SDR colour gamut, -C HDR colour gamut: 0 (BT.709)\n"
    "  -t  HDR transfer: 0 (linear)\n"
    "  -R  HDR range: 0 limited, 1 full (no effect for half floats)\n"
    "  -M  gain map: 0 one channel (luminance), 1 three channels\n"
    "  -s  gain-map downsampling factor, 1 to 128\n"
    "  -Q  gain-map JPEG quality, 0 to 100\n"
    "  -D  encoder preset: 0 or 1 (both compute two-pass, content-derived boost ranges)\n"
    "  -k  min content boost, -K max content boost (linear; they only narrow the content's range)\n"
    "  -L  target display peak in nits, above 203 and at most 10000\n"
    "  -z  output file\n"
    "decode options:\n"
    "  -j  gain-map JPEG to read\n"
    "  -P  print the gain-map metadata\n"
    "  -z  output file for the decoded image\n"
    "  -o  output transfer: 0 linear (default), 3 sRGB\n"
    "  -O  output format: 4 RGBA half float (default, with -o 0), 3 RGBA8888 (with -o 3)\n";

// Marks a mistake in the shape of the command line, such as a missing or unknown option. A
// well-formed option with an unsupported or unreadable value throws gainmap::Error instead, so it
// ends with code 1 and no usage text.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Option values stay as raw text under their letter and are converted only when asked for, so a
// malformed number goes unnoticed if the chosen mode never reads that option.
struct Options {
  std::map<char, std::string> values;
  bool print_metadata = false;

  [[nodiscard]] std::optional<std::string> text(char key) const {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] std::string required(char key, const char* what) const {
    auto v = text(key);
    if (!v) throw UsageError(std::string("missing -") + key + " (" + what + ")");
    return *v;
  }
  // Returns nullopt only when the option is absent; text that is present but unreadable throws, so
  // a caller's value_or default never hides a typo.
  [[nodiscard]] std::optional<long> integer(char key) const {
    const auto v = text(key);
    if (!v) return std::nullopt;
    long n = 0;
    const auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The pointer test demands that the whole text was consumed: "12x" parses as 12 but stops at
    // the x and is rejected, as is "4.0". Empty text and values too large for long fail through
    // ec.
    if (ec != std::errc() || ptr != v->data() + v->size()) {
      throw gainmap::Error(std::string("-") + key + " needs an integer, not \"" + *v + "\"");
    }
    return n;
  }
  [[nodiscard]] std::optional<double> real(char key) const {
    const auto v = text(key);
    if (!v) return std::nullopt;
    double d = 0.0;
    // from_chars ignores the locale, so the decimal separator is a point whatever the user's
    // settings; "1e3" reads as 1000.
    const auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
    if (ec != std::errc() || ptr != v->data() + v->size()) {
      throw gainmap::Error(std::string("-") + key + " needs a number, not \"" + *v + "\"");
    }
    return d;
  }
};

// Accepts only two-character words, so "-w100" is an error and "-w 100" is required. Letters are
// checked against one list for both modes; an encode option given to decode is accepted and
// ignored.
Options parse_options(int argc, char** argv) {
  static constexpr std::string_view WITH_VALUE = "mpiwhacCtRMsQDkKLzjoO";
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word.size() != 2 || word[0] != '-') throw UsageError("unexpected argument \"" + std::string(word) + "\"");
    const char key = word[1];
    if (key == 'P') {
      options.print_metadata = true;
    } else if (WITH_VALUE.find(key) != std::string_view::npos) {
      if (i + 1 >= argc) throw UsageError("option " + std::string(word) + " needs a value");
      // The next word is taken as the value even if it starts with a dash, which lets "-k -1"
      // through to the number parser. A repeated option keeps its last value.
      options.values[key] = argv[++i];
    } else {
      throw UsageError("unknown option " + std::string(word));
    }
  }
  return options;
}

std::vector<std::uint8_t> read_file(const std::string& path, const char* what) {
  std::error_code ec;
  // The error_code overload keeps a missing path from throwing a filesystem exception, so it gets
  // the same message as a folder does.
  if (!std::filesystem::is_regular_file(path, ec))
    throw gainmap::Error(std::string(what) + " " + path + " is not a readable file");
  auto bytes = glintrove::common::read_file_bytes(path);
  if (!bytes) throw gainmap::Error(std::string(what) + ": " + bytes.error());
  return std::move(*bytes);
}

void write_file(const std::string& path, const void* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw gainmap::Error("cannot create output file " + path + ": " + std::strerror(errno));
  const bool written = std::fwrite(data, 1, size, f) == size;
  // Saved before fclose, which may overwrite errno.
  const int write_errno = errno;
  // Buffered data may reach the disk only here, so a full disk can show up as a failed close after
  // a successful fwrite.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    // The reason (a full disk, a quota) is what the user can act on; the first failure's is kept.
    const int reason = written ? errno : write_errno;
    // Leaves no truncated file behind that a caller could take for a finished result.
    std::remove(path.c_str());
    throw gainmap::Error("cannot write output file " + path + ": " + std::strerror(reason));
  }
}

// An absent option passes, so only an explicit, different value is refused; options that must be
// present need their own test beforehand, as -a has in encode.
void require_value(const Options& o, char key, long expected, const char* meaning) {
  const auto v = o.integer(key);
  if (v && *v != expected) {
    throw gainmap::Error(std::string("-") + key + " " + std::to_string(*v) + " is not supported; only " +
                         std::to_string(expected) + " (" + meaning + ") is");
  }
}

int encode(const Options& o) {
  const std::string hdr_path = o.required('p', "HDR intent file");
  const std::string base_path = o.required('i', "base JPEG");
  const std::string out_path = o.required('z', "output file");
  const auto width = o.integer('w');
  const auto height = o.integer('h');
  if (!width || !height) throw UsageError("missing -w or -h (HDR intent size)");
  const auto format = o.integer('a');
  if (!format) throw UsageError("missing -a (HDR intent format)");
  require_value(o, 'a', 4, "RGBA half float");
  require_value(o, 'c', 0, "BT.709");
  require_value(o, 'C', 0, "BT.709");
  require_value(o, 't', 0, "linear");
  for (const char key : {'R', 'D', 'M'}) {
    const auto v = o.integer(key);
    if (v && *v != 0 && *v != 1) throw gainmap::Error(std::string("-") + key + " must be 0 or 1");
  }

  gainmap::EncodeOptions options;
  // Bounds the long before it is narrowed to int, so the cast cannot change the value. This is
  // only a coarse range: 0 passes here, and the finer limits are left to check_encode_options.
  const auto in_int_range = [](long v, const char* what) {
    if (v < 0 || v > 1'000'000) throw gainmap::Error(std::string(what) + " " + std::to_string(v) + " is out of range");
    return static_cast<int>(v);
  };
  options.width = in_int_range(*width, "width");
  options.height = in_int_range(*height, "height");
  options.multi_channel = o.integer('M').value_or(0) == 1;
  // The fallbacks on these lines are the command's own: without -Q the quality is 95, not the 85
  // that EncodeOptions starts with.
  options.scale = in_int_range(o.integer('s').value_or(1), "gain-map scale");
  options.quality = in_int_range(o.integer('Q').value_or(95), "gain-map quality");
  options.min_content_boost = o.real('k');
  options.max_content_boost = o.real('K');
  options.target_display_nits = o.real('L').value_or(gainmap::MAX_HDR_NITS);
  gainmap::check_encode_options(options);

  const auto base = read_file(base_path, "base JPEG");
  gainmap::FileHdrSource hdr(hdr_path, options.width, options.height);
  const auto output = gainmap::encode_gain_map_jpeg(hdr, base, options);
  write_file(out_path, output.data(), output.size());
  return 0;
}

int decode(const Options& o) {
  const std::string path = o.required('j', "gain-map JPEG");
  const auto out_path = o.text('z');
  if (!o.print_metadata && !out_path) throw UsageError("decode mode needs -z OUTPUT or -P");
  const long transfer = o.integer('o').value_or(0);
  // The default format follows the transfer, so "-o 3" alone selects format 3. The reverse does
  // not hold: "-O 3" alone leaves the transfer at 0, and the pair is refused below.
  const long format = o.integer('O').value_or(transfer == 3 ? 3 : 4);
  if (!((transfer == 0 && format == 4) || (transfer == 3 && format == 3))) {
    throw gainmap::Error("output transfer -o " + std::to_string(transfer) + " with format -O " +
                         std::to_string(format) +
                         " is not supported; use -o 0 -O 4 (linear half float) or -o 3 -O 3 (sRGB RGBA8888)");
  }
  std::vector<std::uint8_t> file;
  try {
    file = read_file(path, "input");
  } catch (const gainmap::Error& e) {
    // Rethrown as FormatError so that an unreadable input gets the same "not a valid gain-map
    // JPEG" prefix in main as a malformed one.
    throw glintrove::imaging::FormatError(e.what());
  }
  // Runs even when only -z is given, so a file without a valid gain map fails before any output is
  // created.
  const auto parsed = gainmap::read_gain_map_jpeg(file);
  if (out_path) {
    if (transfer == 0) {
      const auto hdr = gainmap::decode_gain_map_jpeg(file);
      // write_file counts bytes while rgba counts 16-bit halves, hence the factor.
      write_file(*out_path, hdr.rgba.data(), hdr.rgba.size() * sizeof(std::uint16_t));
    } else {
      // The sRGB output is the primary image alone; the gain map is not applied to it.
      const auto sdr = glintrove::imaging::decode_jpeg(file);
      // Filling with 255 sets every alpha byte in advance, so the loop copies colour only: pixel 1
      // takes source bytes 3 to 5 into 4 to 6, and byte 7 stays 255.
      std::vector<std::uint8_t> rgba(sdr.rgb.pixel_count() * 4, 255);
      const auto src = sdr.rgb.data();
      for (std::size_t i = 0; i < sdr.rgb.pixel_count(); ++i) {
        rgba[i * 4] = src[i * 3];
        rgba[i * 4 + 1] = src[i * 3 + 1];
        rgba[i * 4 + 2] = src[i * 3 + 2];
      }
      write_file(*out_path, rgba.data(), rgba.size());
    }
  }
  // Printed last, so a failed decode or write leaves standard output empty.
  if (o.print_metadata) std::cout << gainmap::probe_text(parsed.metadata) << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared outside the try block so the handlers can see it; it stays -1 until -m has been read.
  long mode = -1;
  try {
    const Options options = parse_options(argc, argv);
    const auto m = options.integer('m');
    if (!m) throw UsageError("missing -m (mode)");
    mode = *m;
    if (mode == 0) return encode(options);
    if (mode == 1) return decode(options);
    throw UsageError("mode -m must be 0 (encode) or 1 (decode)");
  } catch (const UsageError& e) {
    std::cerr << e.what() << "\n" << USAGE;
    return EXIT_USAGE;
  } catch (const glintrove::imaging::FormatError& e) {
    std::cerr << (mode == 1 ? "not a valid gain-map JPEG: " : "") << e.what() << "\n";
    return EXIT_FAILED;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return EXIT_FAILED;
  }
}
