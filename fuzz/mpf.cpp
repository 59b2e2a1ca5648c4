// The Multi-Picture Format index: locating its segment in a file, reading it, writing it back, and the
// rewrites the output flavors make (the gain map's image type, a preview inserted as the second picture,
// the offsets after other segments change size), plus reading the pictures it points at.
#include "glintrove/imaging/mpf.h"

#include <cstdint>
#include <filesystem>

#include "fuzz_check.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/pipeline/flavors.h"
#include "glintrove/pipeline/passthrough.h"

namespace imaging = glintrove::imaging;
namespace pipeline = glintrove::pipeline;

namespace {

bool same_entries(const imaging::MpfIndex& a, const imaging::MpfIndex& b) {
  if (a.order != b.order || a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const auto& x = a.entries[i];
    const auto& y = b.entries[i];
    if (x.attribute != y.attribute || x.size != y.size || x.offset != y.offset || x.dependent1 != y.dependent1 ||
        x.dependent2 != y.dependent2) {
      return false;
    }
  }
  return true;
}

// The payload on its own: read, write, read again gives the same index; the in-place rewrites keep the
// payload's length or fail with their texts.
void fuzz_payload(std::span<const std::uint8_t> payload) {
  try {
    const imaging::MpfIndex index = imaging::MpfIndex::parse_payload(payload);
    const imaging::MpfIndex again = imaging::MpfIndex::parse_payload(index.serialize_payload());
    FUZZ_CHECK(same_entries(index, again));
  } catch (const imaging::FormatError&) {
  }
  for (const int entry_number : {1, 2, 3}) {
    try {
      const imaging::Bytes patched = pipeline::patch_mpf_gainmap_type_in_payload(payload, entry_number);
      FUZZ_CHECK(patched.size() == payload.size());
    } catch (const pipeline::PipelineError&) {
    } catch (const imaging::FormatError&) {
    }
  }
  try {
    (void)pipeline::build_three_image_mpf_payload(payload, 1000);
  } catch (const pipeline::PipelineError&) {
  } catch (const imaging::FormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = glintrove::fuzz::bytes_of(data, size);
  const std::filesystem::path name("input.jpg");

  // The whole input as an APP2 payload, so that the index reader is reached without a JPEG around it.
  fuzz_payload(bytes);

  // The whole input as a file.
  if (const auto location = imaging::locate_mpf_segment(bytes)) {
    FUZZ_CHECK(location->payload_start + location->payload_length <= size);
    fuzz_payload(location->payload(bytes));
    try {
      const imaging::MpfIndex index = pipeline::read_mpf_index(bytes, name);
      for (std::size_t n = 1; n <= index.entries.size() && n <= 4; ++n) {
        try {
          const imaging::Bytes image = pipeline::extract_mp_image_bytes(bytes, name, static_cast<int>(n));
          FUZZ_CHECK(image.size() <= size);
        } catch (const pipeline::PipelineError&) {
        }
      }
    } catch (const pipeline::PipelineError&) {
    }
  }
  try {
    const imaging::JpegStructure original = imaging::parse_jpeg_structure(bytes, "input");
    // The same file with a comment segment in front, as the metadata passthrough rebuilds it.
    imaging::JpegStructure rebuilt = original;
    const std::uint8_t comment[] = {'f', 'u', 'z', 'z'};
    rebuilt.segments.insert(rebuilt.segments.begin(), imaging::make_segment(imaging::marker::COM, comment));
    pipeline::update_mpf_index(original, rebuilt);
    const imaging::Bytes written = rebuilt.serialize();
    FUZZ_CHECK(written.size() == size + 8);
  } catch (const imaging::FormatError&) {
  } catch (const pipeline::PipelineError&) {
  }
  return 0;
}
