// The TIFF-structured metadata reader: a DNG's (or any TIFF's) IFDs read from the start of the input, a
// JPEG's EXIF read from its APP1 segment, every entry's typed views, the orientation, and the small EXIF
// the web output builds from the camera's.
#include "glintrove/imaging/exif.h"

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/pipeline/passthrough.h"

namespace imaging = glintrove::imaging;
namespace pipeline = glintrove::pipeline;

namespace {

void read_ifd(const imaging::ExifIfd& ifd) {
  for (const auto& entry : ifd.entries) {
    // The reader keeps only entries whose value it could copy whole.
    const std::size_t unit = imaging::exif_type_size(entry.type);
    FUZZ_CHECK(unit != 0 && entry.value.size() == unit * entry.count);
    (void)entry.as_ascii();
    (void)entry.as_unsigned();
    (void)entry.as_integers();
    if (const auto rationals = entry.as_rationals()) {
      for (const auto& r : *rationals) (void)r.value();
    }
  }
}

void read_tiff(std::span<const std::uint8_t> tiff) {
  try {
    const imaging::ExifData exif = imaging::ExifData::parse(tiff);
    for (const auto* ifd : {&exif.ifd0, &exif.exif, &exif.gps, &exif.interop, &exif.ifd1}) read_ifd(*ifd);
  } catch (const imaging::FormatError&) {
  }
  const int orientation = imaging::read_orientation(tiff);
  FUZZ_CHECK(orientation >= 1 && orientation <= 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = glintrove::fuzz::bytes_of(data, size);
  read_tiff(bytes);

  const imaging::JpegSegmentScan scan = imaging::scan_jpeg_segments(bytes);
  std::vector<imaging::JpegSegment> segments;
  for (const auto& view : scan.segments) {
    if (view.marker == imaging::marker::SOS) break;
    if (view.payload_starts_with(imaging::EXIF_APP1_PREFIX)) {
      read_tiff(view.payload.subspan(imaging::EXIF_APP1_PREFIX.size()));
    }
    segments.push_back(imaging::JpegSegment{imaging::Bytes(data + view.offset, data + view.end)});
  }
  if (!segments.empty()) {
    try {
      if (const auto payload = pipeline::build_web_exif_payload(segments, pipeline::ImageSize{640, 480})) {
        // What the web output writes must read back.
        FUZZ_CHECK(payload->size() > imaging::EXIF_APP1_PREFIX.size());
        const std::span<const std::uint8_t> written(*payload);
        (void)imaging::ExifData::parse(written.subspan(imaging::EXIF_APP1_PREFIX.size()));
      }
    } catch (const pipeline::PipelineError&) {
    }
    (void)pipeline::frame_size(segments);
  }
  return 0;
}
