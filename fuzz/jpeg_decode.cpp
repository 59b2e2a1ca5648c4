// The JPEG decode adapter over libjpeg: the header read and the decode (whole and reduced), under the
// memory ceiling the pipeline sets, so that a hostile header cannot make it allocate without bound.
#include <cstdint>

#include "fuzz_check.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/jpeg_codec.h"

namespace imaging = glintrove::imaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = glintrove::fuzz::bytes_of(data, size);
  imaging::JpegDecodeOptions options;
  options.max_memory_bytes = std::size_t{256} << 20;
  // The reduced decode first: it bounds the size of what follows for large frames.
  imaging::JpegDecodeOptions reduced = options;
  reduced.min_long_side = 64;
  reduced.min_short_side = 48;
  try {
    const imaging::JpegHeaderInfo header = imaging::read_jpeg_header(bytes, reduced);
    FUZZ_CHECK(header.decoded_width > 0 && header.decoded_height > 0);
    const imaging::DecodedJpeg decoded = imaging::decode_jpeg(bytes, reduced);
    FUZZ_CHECK(decoded.rgb.width() == static_cast<std::size_t>(header.decoded_width) &&
               decoded.rgb.height() == static_cast<std::size_t>(header.decoded_height) && decoded.rgb.channels() == 3);
    // Full-size decodes only for frames small enough to keep the fuzzer fast.
    const imaging::JpegHeaderInfo full = imaging::read_jpeg_header(bytes, options);
    if (static_cast<std::size_t>(full.decoded_width) * static_cast<std::size_t>(full.decoded_height) <= 1u << 20) {
      std::size_t rows = 0;
      (void)imaging::decode_jpeg_rows(bytes, options, [&](std::size_t y, std::span<const std::uint8_t> rgb) {
        FUZZ_CHECK(y == rows && rgb.size() == static_cast<std::size_t>(full.decoded_width) * 3);
        ++rows;
      });
      FUZZ_CHECK(rows == static_cast<std::size_t>(full.decoded_height));
    }
  } catch (const imaging::FormatError&) {
  }
  return 0;
}
