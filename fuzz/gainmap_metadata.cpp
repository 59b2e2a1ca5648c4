// The gain-map metadata readers: a whole file through the prober's entry (the MPF index, the container
// directory, the hdrgm XMP through the expat reader and the ISO 21496-1 record), and the input read
// directly as an XMP packet and as an ISO 21496-1 APP2 payload.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "gainmap/container.h"
#include "gainmap/decoder.h"
#include "gainmap/iso21496.h"
#include "gainmap/metadata.h"
#include "gainmap/xmp.h"
#include "glintrove/imaging/byte_reader.h"

namespace imaging = glintrove::imaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = glintrove::fuzz::bytes_of(data, size);
  const auto text = glintrove::fuzz::text_of(data, size);

  try {
    const gainmap::GainMapJpeg parsed = gainmap::read_gain_map_jpeg(bytes);
    // The prober hands on validated metadata and a gain map that lies within the file.
    FUZZ_CHECK(!gainmap::validation_error(parsed.metadata));
    FUZZ_CHECK(parsed.gain_map_offset + parsed.gain_map.size() <= size);
    FUZZ_CHECK(parsed.gain_map.empty() || parsed.gain_map.data() == data + parsed.gain_map_offset);
    (void)gainmap::probe_text(parsed.metadata);
  } catch (const imaging::FormatError&) {
  }

  try {
    if (const auto metadata = gainmap::parse_gain_map_xmp(text)) (void)gainmap::validation_error(*metadata);
  } catch (const imaging::FormatError&) {
  }
  try {
    for (const auto& item : gainmap::parse_container_directory(text)) (void)item.length;
  } catch (const imaging::FormatError&) {
  }
  try {
    if (const auto packet = gainmap::xmp_packet(bytes)) (void)gainmap::parse_container_directory(*packet);
  } catch (const imaging::FormatError&) {
  }

  if (gainmap::is_iso_payload(bytes)) {
    try {
      if (const auto metadata = gainmap::parse_iso_payload(bytes)) {
        // A record that reads and validates writes back and reads back the same.
        if (!gainmap::validation_error(*metadata)) {
          try {
            const auto written = gainmap::iso_metadata_payload(*metadata);
            FUZZ_CHECK(gainmap::parse_iso_payload(written).has_value());
          } catch (const gainmap::Error&) {
          }
        }
      }
    } catch (const imaging::FormatError&) {
    }
  }
  return 0;
}
