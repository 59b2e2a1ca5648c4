#pragma once
// Separable Lanczos-3 resampling to an exact size. When reducing, the filter is widened by the reduction
// factor so that it covers each output pixel's whole footprint (no aliasing); near the borders the
// weights that fall inside the image are renormalised. Pixel centres are aligned ((x + 0.5) * scale).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "glintrove/imaging/raster.h"

namespace glintrove::imaging {

// Resampled float raster of `width` x `height`, any channel count, no clamping (ringing may leave values
// slightly outside the input range). A raster already at that size comes back as an unchanged copy.
// Throws std::invalid_argument for an empty source or a zero target size.
[[nodiscard]] RasterF32 resample_lanczos3(const RasterF32& source, std::size_t width, std::size_t height);

// The same for 8-bit samples: filtered in float, then rounded to nearest and clamped to 0..255.
[[nodiscard]] RasterU8 resample_lanczos3(const RasterU8& source, std::size_t width, std::size_t height);

// The 8-bit samples that the 8-bit resample_lanczos3 makes of its filtered float samples (rounded half up,
// clamped to 0..255): 8-bit rows streamed through RowStreamResampler as floats come back the same way.
void round_resampled_to_u8(std::span<const float> samples, std::span<std::uint8_t> out);

// resample_lanczos3 of a float raster that arrives row by row, in order, so that the source is never held
// whole: only the output and the rows still open under the vertical filter (a few dozen) are kept. The
// result is the same, sample for sample, as resampling the whole raster (also when it keeps its size).
class RowStreamResampler {
 public:
  // Receives finished output rows in order: `rows` whole rows (out_width x channels samples each) starting
  // at output row `first_row`; valid only during the call.
  using RowSink = std::function<void(std::span<const float> samples, std::size_t first_row, std::size_t rows)>;

  RowStreamResampler(std::size_t in_width, std::size_t in_height, std::size_t channels, std::size_t out_width,
                     std::size_t out_height);
  // The same rows handed to `sink` a few at a time as they are finished, so that the output is never held
  // whole either; finish() then only checks that every row went through and gives an empty raster. An
  // empty `sink` keeps the output as the constructor above does.
  RowStreamResampler(std::size_t in_width, std::size_t in_height, std::size_t channels, std::size_t out_width,
                     std::size_t out_height, RowSink sink);
  // Where a sink is called. On a thread of its own, the sink takes one band of rows while the next band is
  // being resampled (into a second band buffer): still band after band in order, one call at a time, and
  // every call has returned when finish() returns. An exception from the sink is thrown by the next
  // push_rows() or by finish(). Where no thread can be started, the sink is called on the caller's.
  enum class SinkThread : unsigned char { caller, own };
  RowStreamResampler(std::size_t in_width, std::size_t in_height, std::size_t channels, std::size_t out_width,
                     std::size_t out_height, RowSink sink, SinkThread sink_thread);
  RowStreamResampler(const RowStreamResampler&) = delete;
  RowStreamResampler& operator=(const RowStreamResampler&) = delete;
  ~RowStreamResampler();
  // Whole input rows (in_width x channels samples each), continuing where the last call stopped.
  void push_rows(std::span<const float> rows);
  // The resampled raster, once every input row was pushed (std::logic_error otherwise).
  [[nodiscard]] RasterF32 finish();

 private:
  struct Filters;
  class SinkWorker;
  void push_block(const float* rows, std::size_t count);
  void complete_rows();
  float* next_output_row();
  void row_written();
  void flush_rows();

  std::size_t in_width_;
  std::size_t in_height_;
  std::size_t channels_;
  std::size_t out_width_;
  std::size_t out_height_;
  std::unique_ptr<Filters> filters_;
  bool resize_x_ = false;
  bool resize_y_ = false;
  bool horizontal_first_ = false;
  std::size_t rows_in_ = 0;
  std::size_t rows_out_ = 0;             // output rows through the vertical pass
  std::size_t written_rows_ = 0;         // output rows finished (in the raster or handed to the sink)
  std::deque<std::vector<float>> open_;  // vertical sums of output rows rows_out_, rows_out_ + 1, ...
  std::vector<float> wide_;              // the rows of one block after the horizontal pass, when that comes first
  std::vector<float> tall_;              // output rows after the vertical pass, when the horizontal one is second
  RasterF32 out_;
  RowSink sink_;
  std::vector<float> pending_;  // finished rows not yet handed to the sink
  std::size_t pending_rows_ = 0;
  std::unique_ptr<SinkWorker> sink_worker_;  // the sink's own thread, when it has one
};

}  // namespace glintrove::imaging
