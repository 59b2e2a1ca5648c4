// The JPEG marker-segment reader: the header scan, the structure split and its byte-exact serialization,
// and the search for the end of the first image.
#include "glintrove/imaging/jpeg_segments.h"

#include <cstdint>

#include "fuzz_check.h"
#include "glintrove/imaging/byte_reader.h"

namespace imaging = glintrove::imaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = glintrove::fuzz::bytes_of(data, size);

  const imaging::JpegSegmentScan scan = imaging::scan_jpeg_segments(bytes);
  std::size_t previous_end = 2;
  for (const auto& view : scan.segments) {
    // Every view lies wholly within the data, in file order, and its payload is where it says.
    FUZZ_CHECK(view.offset >= previous_end);
    FUZZ_CHECK(view.offset <= view.marker_offset && view.marker_offset < size);
    FUZZ_CHECK(bytes[view.marker_offset] == view.marker);
    FUZZ_CHECK(view.payload_offset <= view.end && view.end <= size);
    FUZZ_CHECK(view.payload.empty() || (view.payload.data() == data + view.payload_offset &&
                                        view.payload_offset + view.payload.size() <= size));
    previous_end = view.end;
  }
  if (!scan.reached_sos()) (void)scan.failure_text("input");

  try {
    const imaging::JpegStructure structure = imaging::parse_jpeg_structure(bytes, "input");
    const imaging::Bytes again = structure.serialize();
    FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), bytes.begin()));
    FUZZ_CHECK(structure.primary_size() + structure.trailing.size() == size);
    for (const auto& segment : structure.segments) {
      (void)segment.marker();
      (void)segment.payload();
    }
  } catch (const imaging::FormatError&) {
  }

  if (scan.reached_sos() && !scan.segments.empty()) {
    try {
      const std::size_t end = imaging::find_image_end(bytes, scan.segments.back().offset, "input");
      FUZZ_CHECK(end <= size);
    } catch (const imaging::FormatError&) {
    }
  }
  return 0;
}
