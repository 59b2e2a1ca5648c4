// The DNG opcode-list reader and the corrections it feeds: the first byte picks the list (1, 2 or 3), the
// rest is the list's bytes as a DNG carries them. A list that parses is applied to a small image of that
// stage, so that parameters the reader lets through cannot make the corrections read or write outside it.
#include "glintrove/imaging/dng_opcodes.h"

#include <cstdint>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "glintrove/imaging/raster.h"
#include "glintrove/pipeline/lens_corrections.h"

namespace imaging = glintrove::imaging;
namespace pipeline = glintrove::pipeline;

namespace {

constexpr std::size_t WIDTH = 24;
constexpr std::size_t HEIGHT = 16;

void check_parsed(const imaging::DngOpcodeList& list) {
  if (list.refused) FUZZ_CHECK(list.opcodes.empty() && !list.warnings.empty());
  for (const auto& opcode : list.opcodes) {
    if (const auto* gain = std::get_if<imaging::GainMapOpcode>(&opcode.parameters)) {
      FUZZ_CHECK(gain->gains.size() ==
                 std::size_t{gain->points_v} * std::size_t{gain->points_h} * std::size_t{gain->map_planes});
    }
    if (const auto* warp = std::get_if<imaging::WarpRectilinearOpcode>(&opcode.parameters)) {
      FUZZ_CHECK(!warp->planes.empty() && warp->planes.size() <= 4);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto stage = static_cast<imaging::OpcodeStage>(1 + data[0] % 3);
  const imaging::DngOpcodeList list =
      imaging::parse_dng_opcode_list(glintrove::fuzz::bytes_of(data + 1, size - 1), stage);
  check_parsed(list);
  pipeline::LensCorrectionLog log;
  if (stage == imaging::OpcodeStage::list3) {
    imaging::RasterU16 rendering(HEIGHT, WIDTH, 3);
    auto pixels = rendering.data();
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint16_t>(i * 97 % 65536);
    pipeline::apply_rendered_opcode_list(list, rendering, log);
    FUZZ_CHECK(rendering.height() == HEIGHT && rendering.width() == WIDTH && rendering.channels() == 3);
  } else {
    std::vector<std::uint16_t> samples(HEIGHT * WIDTH, 1000);
    pipeline::RawSamples raw;
    raw.data = samples.data();
    raw.width = WIDTH;
    raw.height = HEIGHT;
    raw.row_stride = WIDTH;
    raw.white = 4095.0F;
    pipeline::apply_raw_opcode_list(list, raw, log);
    for (const std::uint16_t sample : samples) FUZZ_CHECK(sample <= 4095);
  }
  (void)log.warnings();
  return 0;
}
