// The camera JPEG's EXIF orientation.

#include <stdexcept>
#include <string_view>

#include "glintrove/common/files.h"
#include "glintrove/imaging/exif.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/pipeline/align.h"

namespace glintrove::pipeline {

// Only the marker segments are read: the orientation lives in the first APP1 "Exif" segment.
int read_jpeg_orientation(const std::filesystem::path& jpeg_path) {
  auto bytes = common::read_file_bytes(jpeg_path);
  if (!bytes) throw std::runtime_error(bytes.error());
  const imaging::JpegStructure structure = imaging::parse_jpeg_structure(*bytes, jpeg_path.string());
  static constexpr std::string_view EXIF_HEADER{"Exif\0\0", 6};
  for (const imaging::JpegSegment& segment : structure.segments) {
    if (segment.marker() != imaging::marker::APP1 || !segment.payload_starts_with(EXIF_HEADER)) continue;
    return imaging::read_orientation(segment.payload().subspan(EXIF_HEADER.size()));
  }
  return 1;
}

}  // namespace glintrove::pipeline
