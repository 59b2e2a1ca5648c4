#include "glintrove/imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <numbers>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "glintrove/imaging/row_bands.h"

namespace glintrove::imaging {
namespace {

constexpr double LOBES = 3.0;

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= LOBES) return 0.0;
  const double px = std::numbers::pi * x;
  return LOBES * std::sin(px) * std::sin(px / LOBES) / (px * px);
}

// Per-axis filter: each output index reads `taps` consecutive inputs from `start[i]`, with the weights
// weights[i * taps ...]. Every output has the same tap count (zero-padded), which keeps the loops simple.
struct AxisFilter {
  std::size_t taps = 0;
  std::vector<std::size_t> start;
  std::vector<float> weights;
};

AxisFilter make_filter(std::size_t in_size, std::size_t out_size) {
  const double scale = double(in_size) / double(out_size);
  const double filter_scale = std::max(scale, 1.0);
  const double support = LOBES * filter_scale;
  std::vector<std::size_t> lo(out_size);
  std::vector<std::size_t> hi(out_size);
  std::size_t taps = 1;
  for (std::size_t i = 0; i < out_size; ++i) {
    const double center = (double(i) + 0.5) * scale;
    lo[i] = static_cast<std::size_t>(std::clamp(std::floor(center - support), 0.0, double(in_size - 1)));
    hi[i] = static_cast<std::size_t>(std::clamp(std::ceil(center + support), double(lo[i] + 1), double(in_size)));
    taps = std::max(taps, hi[i] - lo[i]);
  }
  AxisFilter f;
  f.taps = taps;
  f.start.resize(out_size);
  f.weights.assign(out_size * taps, 0.0f);
  std::vector<double> w(taps);
  for (std::size_t i = 0; i < out_size; ++i) {
    const double center = (double(i) + 0.5) * scale;
    const std::size_t s = std::min(lo[i], in_size - taps);  // keep the tap window inside the input
    double total = 0.0;
    for (std::size_t k = 0; k < taps; ++k) {
      const std::size_t j = s + k;
      w[k] = j >= lo[i] && j < hi[i] ? lanczos3((double(j) + 0.5 - center) / filter_scale) : 0.0;
      total += w[k];
    }
    f.start[i] = s;
    for (std::size_t k = 0; k < taps; ++k)
      f.weights[i * taps + k] = static_cast<float>(total != 0.0 ? w[k] / total : 0.0);
  }
  return f;
}

inline float to_float(float v) { return v; }
inline float to_float(std::uint8_t v) { return static_cast<float>(v); }

inline void store(float v, float& out) { out = v; }
inline void store(float v, std::uint8_t& out) {
  out = static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));  // +0.5 then truncate: round half up
}

// Four float lanes (one SSE register on plain x86-64).
using Lanes = float __attribute__((vector_size(16)));

// The horizontal pass of one row of float RGB: the three channels of an output pixel are summed in three
// lanes of one register, tap by tap in the same order as the plain loop, so every sum is the same float.
// The fourth lane reads the next sample and is discarded; the last pixel whose taps end at the row's end
// takes the plain loop, so nothing past the row is read.
void horizontal_row_rgb(const float* src, float* dst, std::size_t in_w, std::size_t out_w, const AxisFilter& f) {
  for (std::size_t x = 0; x < out_w; ++x) {
    const float* w = f.weights.data() + x * f.taps;
    const float* p = src + f.start[x] * 3;
    if (f.start[x] + f.taps < in_w) {
      Lanes acc = {};
      for (std::size_t k = 0; k < f.taps; ++k) {
        Lanes v;
        std::memcpy(&v, p + k * 3, sizeof(Lanes));
        acc += w[k] * v;
      }
      dst[x * 3] = acc[0];
      dst[x * 3 + 1] = acc[1];
      dst[x * 3 + 2] = acc[2];
    } else {
      float acc[3] = {};
      for (std::size_t k = 0; k < f.taps; ++k) {
        for (std::size_t c = 0; c < 3; ++c) acc[c] += w[k] * p[k * 3 + c];
      }
      for (std::size_t c = 0; c < 3; ++c) dst[x * 3 + c] = acc[c];
    }
  }
}

// acc[i] += weight * src[i] for a whole row, eight samples at a time in vector registers (the optimiser
// leaves a loop of unknown length scalar at the default optimisation level): one register on a processor
// with AVX2, two halves elsewhere. No fused multiply-add, so every sum is the same float on every machine.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void accumulate_row(float* __restrict__ acc, const float* __restrict__ src, float weight, std::size_t n) {
  using Wide = float __attribute__((vector_size(32)));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Wide sum;
    Wide value;
    std::memcpy(&sum, acc + i, sizeof(Wide));
    std::memcpy(&value, src + i, sizeof(Wide));
    sum += weight * value;
    std::memcpy(acc + i, &sum, sizeof(Wide));
  }
  for (; i < n; ++i) acc[i] += weight * src[i];
}

// Horizontal pass of one row: `src` (in_w x C samples) to `dst` (out_w x C floats).
template <std::size_t C, typename In>
void horizontal_row(const In* src, float* dst, std::size_t out_w, const AxisFilter& f, std::size_t channels) {
  const std::size_t ch = C != 0 ? C : channels;
  for (std::size_t x = 0; x < out_w; ++x) {
    const float* w = f.weights.data() + x * f.taps;
    const In* p = src + f.start[x] * ch;
    if constexpr (C != 0) {
      float acc[C] = {};
      for (std::size_t k = 0; k < f.taps; ++k) {
        for (std::size_t c = 0; c < C; ++c) acc[c] += w[k] * to_float(p[k * C + c]);
      }
      for (std::size_t c = 0; c < C; ++c) dst[x * C + c] = acc[c];
    } else {
      for (std::size_t c = 0; c < ch; ++c) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < f.taps; ++k) acc += w[k] * to_float(p[k * ch + c]);
        dst[x * ch + c] = acc;
      }
    }
  }
}

template <typename In>
void horizontal_row(const In* src, float* dst, std::size_t in_w, std::size_t out_w, const AxisFilter& f,
                    std::size_t channels) {
  if constexpr (std::is_same_v<In, float>) {
    if (channels == 3) return horizontal_row_rgb(src, dst, in_w, out_w, f);
  }
  switch (channels) {
    case 1:
      return horizontal_row<1>(src, dst, out_w, f, 1);
    case 3:
      return horizontal_row<3>(src, dst, out_w, f, 3);
    case 4:
      return horizontal_row<4>(src, dst, out_w, f, 4);
    default:
      return horizontal_row<0>(src, dst, out_w, f, channels);
  }
}

// Horizontal pass over rows [y0, y1): `in` rows (in_w x C) to float rows (out_w x C).
template <typename In>
void horizontal(const Raster<In>& in, RasterF32& out, const AxisFilter& f, std::size_t y0, std::size_t y1) {
  for (std::size_t y = y0; y < y1; ++y) {
    horizontal_row(in.row(y).data(), out.row(y).data(), in.width(), out.width(), f, in.channels());
  }
}

// Whether the two-pass resampler runs the horizontal pass first. The vertical pass vectorises over whole
// rows and the horizontal one does not, so the horizontal pass goes where it has the fewest rows: after
// the vertical pass when the height shrinks.
bool horizontal_pass_first(std::size_t in_w, std::size_t in_h, std::size_t out_w, std::size_t out_h,
                           const AxisFilter& fx, const AxisFilter& fy) {
  const double horizontal_first =
      double(in_h) * double(out_w) * double(fx.taps) * 4.0 + double(out_h) * double(out_w) * double(fy.taps);
  const double vertical_first =
      double(out_h) * double(in_w) * double(fy.taps) + double(out_h) * double(out_w) * double(fx.taps) * 4.0;
  return horizontal_first <= vertical_first;
}

// Vertical pass for output rows [y0, y1): a weighted sum of whole input rows, row by row (the inner
// loop runs over contiguous samples and vectorises).
template <typename In, typename Out>
void vertical(const Raster<In>& in, Raster<Out>& out, const AxisFilter& f, std::size_t y0, std::size_t y1) {
  const std::size_t n = in.width() * in.channels();
  std::vector<float> acc_buffer(n);
  float* __restrict__ acc = acc_buffer.data();
  for (std::size_t y = y0; y < y1; ++y) {
    std::fill(acc, acc + n, 0.0f);
    const float* w = f.weights.data() + y * f.taps;
    for (std::size_t k = 0; k < f.taps; ++k) {
      const float wk = w[k];
      if (wk == 0.0f) continue;
      const In* __restrict__ src = in.row(f.start[y] + k).data();
      if constexpr (std::is_same_v<In, float>) {
        accumulate_row(acc, src, wk, n);
      } else {
        for (std::size_t i = 0; i < n; ++i) acc[i] += wk * to_float(src[i]);
      }
    }
    Out* __restrict__ dst = out.row(y).data();
    for (std::size_t i = 0; i < n; ++i) store(acc[i], dst[i]);
  }
}

// Runs body(begin, end) over row bands of [0, count) on the machine's cores; every output row depends on
// the input alone, so the bands do not change the result.
template <typename Body>
void split_rows(std::size_t count, std::size_t work_per_row, Body body) {
  constexpr std::size_t MIN_BAND_ROWS = 8;  // each band allocates its own row buffer
  for_each_row_band(count, std::max(MIN_BAND_ROWS, rows_per_band(work_per_row)), work_per_row, body);
}

template <typename T>
Raster<T> resample(const Raster<T>& source, std::size_t width, std::size_t height) {
  if (source.empty()) throw std::invalid_argument("cannot resample an empty raster");
  if (width == 0 || height == 0) throw std::invalid_argument("resample target size must be positive");
  if (width == source.width() && height == source.height()) return source.clone();

  const std::size_t channels = source.channels();
  Raster<T> out(height, width, channels);
  const AxisFilter fy = make_filter(source.height(), height);
  auto run_vertical = [&](const auto& in, auto& dst) {
    split_rows(height, in.width() * channels * fy.taps,
               [&](std::size_t a, std::size_t b) { vertical(in, dst, fy, a, b); });
  };
  if (width == source.width()) {
    run_vertical(source, out);
    return out;
  }
  const AxisFilter fx = make_filter(source.width(), width);
  auto run_horizontal = [&](const auto& in, RasterF32& dst) {
    split_rows(in.height(), width * channels * fx.taps,
               [&](std::size_t a, std::size_t b) { horizontal(in, dst, fx, a, b); });
  };
  if (height == source.height()) {
    if constexpr (std::is_same_v<T, float>) {
      run_horizontal(source, out);
    } else {
      RasterF32 wide(source.height(), width, channels);
      run_horizontal(source, wide);
      for (std::size_t i = 0; i < wide.data().size(); ++i) store(wide.data()[i], out.data()[i]);
    }
    return out;
  }
  if (horizontal_pass_first(source.width(), source.height(), width, height, fx, fy)) {
    RasterF32 wide(source.height(), width, channels);
    run_horizontal(source, wide);
    run_vertical(wide, out);
  } else {
    RasterF32 tall(height, source.width(), channels);
    run_vertical(source, tall);
    if constexpr (std::is_same_v<T, float>) {
      split_rows(height, width * channels * fx.taps,
                 [&](std::size_t a, std::size_t b) { horizontal(tall, out, fx, a, b); });
    } else {
      RasterF32 narrow(height, width, channels);
      run_horizontal(tall, narrow);
      for (std::size_t i = 0; i < narrow.data().size(); ++i) store(narrow.data()[i], out.data()[i]);
    }
  }
  return out;
}

}  // namespace

struct RowStreamResampler::Filters {
  AxisFilter fx;
  AxisFilter fy;
};

// Calls the sink on a thread of its own, one band at a time: hand() gives it a full band buffer and takes
// back the buffer of the band before, once the sink is done with it.
class RowStreamResampler::SinkWorker {
 public:
  SinkWorker(const RowSink& sink, std::size_t buffer_size) : sink_(sink), buffer_(buffer_size) {
    thread_ = std::thread([this] { run(); });
  }
  SinkWorker(const SinkWorker&) = delete;
  SinkWorker& operator=(const SinkWorker&) = delete;
  ~SinkWorker() {
    {
      const std::scoped_lock lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Swaps `band` (holding `rows` finished rows from `first_row`) with the free buffer once the sink has
  // taken the previous band, and has the sink take it. Rethrows the sink's exception instead.
  void hand(std::vector<float>& band, std::size_t samples, std::size_t first_row, std::size_t rows) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    if (error_) std::rethrow_exception(error_);
    buffer_.swap(band);
    samples_ = samples;
    first_row_ = first_row;
    rows_ = rows;
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
  }

  // Waits for the sink to take the last band handed over; rethrows its exception.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return busy_ || stop_; });
      if (stop_) return;
      lock.unlock();
      std::exception_ptr error;
      try {
        sink_(std::span<const float>(buffer_.data(), samples_), first_row_, rows_);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error && !error_) error_ = error;
      busy_ = false;
      changed_.notify_all();
    }
  }

  const RowSink& sink_;
  std::vector<float> buffer_;  // the band the sink takes, or the free one
  std::size_t samples_ = 0;
  std::size_t first_row_ = 0;
  std::size_t rows_ = 0;
  bool busy_ = false;  // the sink has a band it has not finished
  bool stop_ = false;
  std::exception_ptr error_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

RowStreamResampler::RowStreamResampler(std::size_t in_width, std::size_t in_height, std::size_t channels,
                                       std::size_t out_width, std::size_t out_height)
    : RowStreamResampler(in_width, in_height, channels, out_width, out_height, RowSink()) {}

RowStreamResampler::RowStreamResampler(std::size_t in_width, std::size_t in_height, std::size_t channels,
                                       std::size_t out_width, std::size_t out_height, RowSink sink)
    : RowStreamResampler(in_width, in_height, channels, out_width, out_height, std::move(sink), SinkThread::caller) {}

RowStreamResampler::RowStreamResampler(std::size_t in_width, std::size_t in_height, std::size_t channels,
                                       std::size_t out_width, std::size_t out_height, RowSink sink,
                                       SinkThread sink_thread)
    : in_width_(in_width),
      in_height_(in_height),
      channels_(channels),
      out_width_(out_width),
      out_height_(out_height),
      filters_(std::make_unique<Filters>()),
      sink_(std::move(sink)) {
  if (in_width == 0 || in_height == 0 || channels == 0) throw std::invalid_argument("cannot resample an empty raster");
  if (out_width == 0 || out_height == 0) throw std::invalid_argument("resample target size must be positive");
  resize_x_ = out_width != in_width;
  resize_y_ = out_height != in_height;
  if (resize_x_) filters_->fx = make_filter(in_width, out_width);
  if (resize_y_) filters_->fy = make_filter(in_height, out_height);
  horizontal_first_ = resize_x_ && (!resize_y_ || horizontal_pass_first(in_width, in_height, out_width, out_height,
                                                                        filters_->fx, filters_->fy));
  if (!sink_) {
    out_ = RasterF32(out_height, out_width, channels);
    return;
  }
  // Enough rows per call that the sink's per-call work is small beside the rows' own.
  constexpr std::size_t SINK_BAND_SAMPLES = std::size_t{1} << 18;
  const std::size_t row_samples = out_width * channels;
  pending_.resize(std::max<std::size_t>(1, SINK_BAND_SAMPLES / row_samples) * row_samples);
  // A single band gains nothing from a second thread.
  if (sink_thread == SinkThread::own && pending_.size() / row_samples < out_height) {
    try {
      sink_worker_ = std::make_unique<SinkWorker>(sink_, pending_.size());
    } catch (const std::system_error&) {
      // no thread: the sink is called on this one
    }
  }
}

RowStreamResampler::~RowStreamResampler() = default;

// Where the next finished output row goes: its place in the raster, or the next free row of the band
// waiting for the sink.
float* RowStreamResampler::next_output_row() {
  if (!sink_) return out_.row(written_rows_).data();
  return pending_.data() + pending_rows_ * out_width_ * channels_;
}

// Hands the waiting rows to the sink; called when the band is full and after the last row.
void RowStreamResampler::flush_rows() {
  if (pending_rows_ == 0) return;
  const std::size_t rows = std::exchange(pending_rows_, 0);
  const std::size_t samples = rows * out_width_ * channels_;
  if (sink_worker_) {
    sink_worker_->hand(pending_, samples, written_rows_ - rows, rows);
    return;
  }
  sink_(std::span<const float>(pending_.data(), samples), written_rows_ - rows, rows);
}

// Counts a finished output row written at next_output_row() and hands the band on when it is full or the
// output complete.
void RowStreamResampler::row_written() {
  ++written_rows_;
  if (!sink_) return;
  ++pending_rows_;
  if (pending_rows_ * out_width_ * channels_ == pending_.size() || written_rows_ == out_height_) flush_rows();
}

// The horizontal pass, when it comes second, of the rows that the vertical pass has finished since the
// last call: on the machine's cores, each row on its own (the same sums as one at a time).
void RowStreamResampler::complete_rows() {
  const std::size_t in_samples = in_width_ * channels_;
  const std::size_t out_samples = out_width_ * channels_;
  const std::size_t rows = tall_.size() / in_samples;
  const std::size_t work = out_samples * filters_->fx.taps;
  std::size_t done = 0;
  while (done < rows) {
    // Into the raster, or as many rows as the band waiting for the sink has room for.
    const std::size_t room = sink_ ? pending_.size() / out_samples - pending_rows_ : rows - done;
    const std::size_t count = std::min(rows - done, room);
    float* first = next_output_row();
    for_each_row_band(count, rows_per_band(work), work, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        horizontal_row(tall_.data() + (done + r) * in_samples, first + r * out_samples, in_width_, out_width_,
                       filters_->fx, channels_);
      }
    });
    for (std::size_t r = 0; r < count; ++r) row_written();
    done += count;
  }
  tall_.clear();
}

void RowStreamResampler::push_rows(std::span<const float> rows) {
  const std::size_t row_samples = in_width_ * channels_;
  if (rows.size() % row_samples != 0) throw std::invalid_argument("resampler input must be whole rows");
  const std::size_t count = rows.size() / row_samples;
  if (count > in_height_ - rows_in_) throw std::logic_error("more rows than the resampler's input height");
  if (count == 0) return;
  if (horizontal_first_) {
    // The horizontal pass of every row of the block first, on the machine's cores (each row on its own),
    // then the vertical accumulation of the block.
    const std::size_t wide_samples = out_width_ * channels_;
    wide_.resize(count * wide_samples);
    const std::size_t work = wide_samples * filters_->fx.taps;
    for_each_row_band(count, rows_per_band(work), work, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        horizontal_row(rows.data() + r * row_samples, wide_.data() + r * wide_samples, in_width_, out_width_,
                       filters_->fx, channels_);
      }
    });
    push_block(wide_.data(), count);
    return;
  }
  push_block(rows.data(), count);
  // Enough rows at a time that starting the threads pays; all of them after the last input row.
  constexpr std::size_t TALL_BATCH_SAMPLES = std::size_t{1} << 20;
  if (tall_.size() >= TALL_BATCH_SAMPLES || rows_in_ == in_height_) complete_rows();
}

// `count` input rows (already through the horizontal pass when that comes first) through the vertical
// accumulation into every output row whose window holds them. Every sample of an output row gets the
// same products added in the same order (input row after input row) as the whole-raster resampler gives
// it, so the block is split into column bands that run on the machine's cores. Output rows whose windows
// end within the block are finished afterwards, in order: kept for the horizontal pass when it comes
// second (complete_rows), or written out.
void RowStreamResampler::push_block(const float* rows, std::size_t count) {
  const AxisFilter& fy = filters_->fy;
  const std::size_t n = (horizontal_first_ ? out_width_ : in_width_) * channels_;
  auto finish_row = [&](const float* vertical_output) {
    ++rows_out_;
    if (resize_x_ && !horizontal_first_) {
      tall_.insert(tall_.end(), vertical_output, vertical_output + n);
      return;
    }
    std::copy(vertical_output, vertical_output + n, next_output_row());
    row_written();
  };
  if (!resize_y_) {
    for (std::size_t i = 0; i < count; ++i) finish_row(rows + i * n);
    rows_in_ += count;
    return;
  }
  const std::size_t first = rows_in_;
  const std::size_t last = rows_in_ + count - 1;
  // Open the output rows whose window starts within the block.
  while (rows_out_ + open_.size() < out_height_ && fy.start[rows_out_ + open_.size()] <= last) {
    open_.emplace_back(n, 0.0f);
  }
  const std::size_t open = open_.size();
  constexpr std::size_t COLUMN_BAND_SAMPLES = 4096;
  const std::size_t column_bands = (n + COLUMN_BAND_SAMPLES - 1) / COLUMN_BAND_SAMPLES;
  const std::size_t work_per_band = COLUMN_BAND_SAMPLES * count * std::max<std::size_t>(1, open);
  for_each_row_band(column_bands, 1, work_per_band, [&](std::size_t band_begin, std::size_t band_end) {
    const std::size_t c0 = band_begin * COLUMN_BAND_SAMPLES;
    const std::size_t c1 = std::min(n, band_end * COLUMN_BAND_SAMPLES);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t r = first + i;
      for (std::size_t a = 0; a < open; ++a) {
        const std::size_t y = rows_out_ + a;
        if (fy.start[y] > r) continue;
        const std::size_t k = r - fy.start[y];
        if (k >= fy.taps) continue;
        const float wk = fy.weights[y * fy.taps + k];
        if (wk == 0.0f) continue;
        accumulate_row(open_[a].data() + c0, rows + i * n + c0, wk, c1 - c0);
      }
    }
  });
  rows_in_ += count;
  // Windows end in the order of their output rows.
  while (!open_.empty() && fy.start[rows_out_] + fy.taps - 1 <= last) {
    finish_row(open_.front().data());
    open_.pop_front();
  }
}

RasterF32 RowStreamResampler::finish() {
  if (rows_in_ != in_height_ || rows_out_ != out_height_ || written_rows_ != out_height_) {
    throw std::logic_error("the resampler has not received every input row");
  }
  if (sink_worker_) {
    sink_worker_->wait();
    sink_worker_.reset();
  }
  return std::move(out_);
}

RasterF32 resample_lanczos3(const RasterF32& source, std::size_t width, std::size_t height) {
  return resample(source, width, height);
}

RasterU8 resample_lanczos3(const RasterU8& source, std::size_t width, std::size_t height) {
  return resample(source, width, height);
}

void round_resampled_to_u8(std::span<const float> samples, std::span<std::uint8_t> out) {
  if (out.size() < samples.size()) throw std::invalid_argument("8-bit output shorter than the samples");
  for (std::size_t i = 0; i < samples.size(); ++i) store(samples[i], out[i]);
}

}  // namespace glintrove::imaging
