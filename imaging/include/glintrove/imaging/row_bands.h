#pragma once
// Row-band work on the machine's cores. A job of `rows` rows is cut into bands of a fixed number of rows
// (never derived from the core count), so that anything combined across bands (sums, histograms,
// statistics) is combined in the same band order, and gives the same bytes, on every machine. Bands run on
// up to row_band_threads() threads, the caller's included; small jobs stay on the calling thread. An
// exception thrown by a band reaches the caller (that of the first failing band in band order); bands
// not yet started when one fails are skipped.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace glintrove::imaging {

// Below this much work (rows x work per row, in samples or similar units) a job runs on the calling thread:
// starting a thread costs more than it saves.
inline constexpr std::size_t ROW_BAND_MIN_PARALLEL_WORK = std::size_t{1} << 20;

// The threads a row-band job may use: the processors this process may run on (its affinity mask, else the
// machine's hardware threads), no more than common::THREAD_COUNT_VARIABLE asks for, at most 8 (the
// pipeline's row work is memory-bound beyond that), at least 1.
[[nodiscard]] std::size_t row_band_threads();

// Rows per band for a job whose rows cost `work_per_row` each: about ROW_BAND_TARGET_WORK a band, at
// least one row. Depends on the job alone, never on the machine.
inline constexpr std::size_t ROW_BAND_TARGET_WORK = std::size_t{1} << 18;
[[nodiscard]] inline std::size_t rows_per_band(std::size_t work_per_row) {
  return std::max<std::size_t>(1, ROW_BAND_TARGET_WORK / std::max<std::size_t>(1, work_per_row));
}

// The bands of a job: `rows` rows in bands of `band_rows` (the last band may be shorter).
struct RowBands {
  std::size_t rows = 0;
  std::size_t band_rows = 1;

  [[nodiscard]] std::size_t count() const { return band_rows == 0 ? 0 : (rows + band_rows - 1) / band_rows; }
  [[nodiscard]] std::size_t begin(std::size_t band) const { return band * band_rows; }
  [[nodiscard]] std::size_t end(std::size_t band) const { return std::min(rows, (band + 1) * band_rows); }
};

// Within its lifetime, row-band jobs of any size are run on `threads` threads (1: all on the calling
// thread, band by band). For tests that compare the threaded and the single-threaded result; not to be
// used while row-band jobs run on other threads.
class RowBandThreadsOverride {
 public:
  explicit RowBandThreadsOverride(std::size_t threads);
  RowBandThreadsOverride(const RowBandThreadsOverride&) = delete;
  RowBandThreadsOverride& operator=(const RowBandThreadsOverride&) = delete;
  ~RowBandThreadsOverride();

 private:
  std::size_t previous_;
};

namespace detail {

// The threads a job of `bands` bands and `work` units uses (1 for a small job or a single band).
[[nodiscard]] std::size_t threads_for(std::size_t bands, std::size_t work);
// Calls band(b) for every b in [0, bands) on `threads` threads, the calling thread being one of them.
// Rethrows the exception of the lowest failing band once every started band has finished.
void run_bands(std::size_t bands, std::size_t threads, const std::function<void(std::size_t)>& band);
// run_bands, with done(b) called for each band in band order under a lock, as soon as bands 0..b are done
// (the ordered combination of reductions). done is not called for bands after a failing one.
void run_bands_ordered(std::size_t bands, std::size_t threads, const std::function<void(std::size_t)>& band,
                       const std::function<void(std::size_t)>& done);
// Calls produce(b, slot) for the bands on worker threads and consume(b, slot) for each band in band order
// on the calling thread, with slot < slots: a slot is reused only after its band was consumed.
void run_bands_pipelined(std::size_t bands, std::size_t producers, std::size_t slots,
                         const std::function<void(std::size_t, std::size_t)>& produce,
                         const std::function<void(std::size_t, std::size_t)>& consume);

}  // namespace detail

// Calls body(begin, end) once for each band of rows [0, rows), `band_rows` rows a band; `work_per_row`
// sizes the job (small jobs run on the calling thread). Bands may run in any order and at once: each must
// write only its own rows.
template <typename Body>
void for_each_row_band(std::size_t rows, std::size_t band_rows, std::size_t work_per_row, Body&& body) {
  const RowBands bands{rows, band_rows};
  const std::size_t count = bands.count();
  if (count == 0) return;
  const std::size_t threads = detail::threads_for(count, rows * work_per_row);
  if (threads <= 1) {
    for (std::size_t b = 0; b < count; ++b) body(bands.begin(b), bands.end(b));
    return;
  }
  detail::run_bands(count, threads, [&](std::size_t b) { body(bands.begin(b), bands.end(b)); });
}

// A reduction over the bands: body(partial, begin, end) accumulates one band into its own partial (equal
// to `init` when the body starts), and the partials are folded into the result with combine(result,
// partial) in band order, starting from `init`. Partials are combined as soon as their turn comes and
// then reused for later bands (so buffers they hold are allocated a few times, on the calling thread, not
// once a band on worker threads, whose allocator would keep the memory).
template <typename T, typename Body, typename Combine>
[[nodiscard]] T reduce_row_bands(std::size_t rows, std::size_t band_rows, std::size_t work_per_row, const T& init,
                                 Body&& body, Combine&& combine) {
  const RowBands bands{rows, band_rows};
  const std::size_t count = bands.count();
  T result = init;
  if (count == 0) return result;
  const std::size_t threads = detail::threads_for(count, rows * work_per_row);
  if (threads <= 1) {
    T partial = init;
    for (std::size_t b = 0; b < count; ++b) {
      if (b > 0) partial = init;
      body(partial, bands.begin(b), bands.end(b));
      combine(result, partial);
    }
    return result;
  }
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<T>> pool;
  for (std::size_t i = 0; i < std::min(count, 2 * threads); ++i) pool.push_back(std::make_unique<T>(init));
  std::vector<std::unique_ptr<T>> partials(count);
  detail::run_bands_ordered(
      count, threads,
      [&](std::size_t b) {
        std::unique_ptr<T> partial;
        {
          const std::scoped_lock lock(pool_mutex);
          if (!pool.empty()) {
            partial = std::move(pool.back());
            pool.pop_back();
          }
        }
        if (partial) {
          *partial = init;
        } else {
          partial = std::make_unique<T>(init);  // every pooled partial waits for an earlier band
        }
        body(*partial, bands.begin(b), bands.end(b));
        partials[b] = std::move(partial);
      },
      [&](std::size_t b) {
        combine(result, *partials[b]);
        const std::scoped_lock lock(pool_mutex);
        pool.push_back(std::move(partials[b]));
      });
  return result;
}

// Bands made on worker threads and taken in band order on the calling thread: produce(slot, begin, end)
// fills `slot` (one of a few Slot objects, reused from band to band) with a band's result, and
// consume(slot, begin, end) takes it, band after band. While the caller consumes one band, the next ones
// are being produced. A small job runs produce and consume band by band on the calling thread.
template <typename Slot, typename Produce, typename Consume>
void produce_row_bands_in_order(std::size_t rows, std::size_t band_rows, std::size_t work_per_row, Produce&& produce,
                                Consume&& consume) {
  const RowBands bands{rows, band_rows};
  const std::size_t count = bands.count();
  if (count == 0) return;
  const std::size_t threads = detail::threads_for(count, rows * work_per_row);
  if (threads <= 1) {
    Slot slot{};
    for (std::size_t b = 0; b < count; ++b) {
      produce(slot, bands.begin(b), bands.end(b));
      consume(slot, bands.begin(b), bands.end(b));
    }
    return;
  }
  // The caller consumes; the other threads produce, a slot each and one more so that a finished band
  // waits for the caller without holding up its producer.
  const std::size_t producers = threads - 1;
  std::vector<Slot> slots(producers + 1);
  detail::run_bands_pipelined(
      count, producers, slots.size(),
      [&](std::size_t b, std::size_t s) { produce(slots[s], bands.begin(b), bands.end(b)); },
      [&](std::size_t b, std::size_t s) { consume(slots[s], bands.begin(b), bands.end(b)); });
}

}  // namespace glintrove::imaging
