#pragma once
// The lens corrections a DNG carries as opcode lists, applied where the DNG's own processing order puts
// them: OpcodeList1 and OpcodeList2 on LibRaw's raw samples between unpacking and processing (the stored
// raw data, and its active area after black subtraction), OpcodeList3 on the rendering before alignment.
// Applied: GainMap, FixVignetteRadial (both stages) and WarpRectilinear (the rendering only: a warp of
// mosaic samples would mix colours). Everything else is named in a warning and left out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "glintrove/imaging/dng_opcodes.h"
#include "glintrove/imaging/raster.h"

namespace glintrove::pipeline {

// Raw samples of one opcode stage, in place: `planes` samples per pixel, `pixel_stride` samples from one
// pixel to the next and `row_stride` from one row to the next. A pixel's black level is black[(row %
// BLACK_PERIOD) * BLACK_PERIOD + col % BLACK_PERIOD][plane] (empty: 0); gains act on the value above black
// and results are clipped at `white`.
struct RawSamples {
  static constexpr std::size_t BLACK_PERIOD = 48;  // a multiple of every CFA and black-level repeat in use

  std::uint16_t* data = nullptr;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t planes = 1;
  std::size_t pixel_stride = 1;
  std::size_t row_stride = 0;
  std::vector<float> black;  // BLACK_PERIOD x BLACK_PERIOD x planes, or empty
  float white = 65535.0F;
};

// What the corrections did, for the report.
class LensCorrectionLog {
 public:
  // The list's own warnings (skipped opcodes, a refused list).
  void add_list_warnings(const imaging::DngOpcodeList& list);
  void warn(std::string text) { warnings_.push_back(std::move(text)); }
  void applied(imaging::OpcodeStage stage, std::uint32_t opcode_id);

  // The warnings in order, then one line naming the corrections that changed the image (none: no line).
  [[nodiscard]] std::vector<std::string> warnings() const;

 private:
  struct Applied {
    imaging::OpcodeStage stage;
    std::uint32_t id;
    int count;
  };
  std::vector<std::string> warnings_;
  std::vector<Applied> applied_;
};

// Applies an OpcodeList1 or OpcodeList2 to raw samples (the whole stored raster for list 1, the active area
// for list 2). A list that does not fit the image (a gain grid with more points than pixels) is refused whole
// with a warning.
void apply_raw_opcode_list(const imaging::DngOpcodeList& list, RawSamples& samples, LensCorrectionLog& log);

// Applies an OpcodeList3 to the rendering (linear 16-bit RGB, the stored frame of the active area); a warp
// replaces the raster by a new one of the same size.
void apply_rendered_opcode_list(const imaging::DngOpcodeList& list, imaging::RasterU16& rendering,
                                LensCorrectionLog& log);

}  // namespace glintrove::pipeline
