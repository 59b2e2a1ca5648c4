// Row-band work on the machine's cores: the threads, the hand-out of bands and the passing of exceptions.

#include "glintrove/imaging/row_bands.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "glintrove/common/process.h"

namespace glintrove::imaging {
namespace {

constexpr std::size_t MAX_ROW_BAND_THREADS = 8;

std::atomic<std::size_t> threads_override{0};  // 0: none

// The exception of the lowest failing band, kept while the other bands finish.
class FirstFailure {
 public:
  void record(std::size_t band, std::exception_ptr error) {
    const std::scoped_lock lock(mutex_);
    if (!error_ || band < band_) {
      band_ = band;
      error_ = std::move(error);
    }
    failed_.store(true, std::memory_order_relaxed);
  }
  [[nodiscard]] bool failed() const { return failed_.load(std::memory_order_relaxed); }
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
  std::size_t band_ = 0;
  std::exception_ptr error_;
};

// Starts up to `count` threads running `work`; returns those that started (none when the system refuses).
template <typename Work>
std::vector<std::thread> start_threads(std::size_t count, const Work& work) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads already started, and the caller, do the work
    }
  }
  return threads;
}

void join_all(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}

}  // namespace

std::size_t row_band_threads() {
  static const std::optional<std::size_t> requested = common::requested_thread_count();
  const std::size_t usable = common::usable_processors();
  return std::clamp<std::size_t>(std::min(usable, requested.value_or(usable)), 1, MAX_ROW_BAND_THREADS);
}

RowBandThreadsOverride::RowBandThreadsOverride(std::size_t threads)
    : previous_(threads_override.exchange(std::max<std::size_t>(1, threads))) {}

RowBandThreadsOverride::~RowBandThreadsOverride() { threads_override.store(previous_); }

namespace detail {

std::size_t threads_for(std::size_t bands, std::size_t work) {
  if (const std::size_t forced = threads_override.load(); forced != 0)
    return std::min(forced, std::max<std::size_t>(1, bands));
  if (bands < 2 || work < ROW_BAND_MIN_PARALLEL_WORK) return 1;
  return std::min(row_band_threads(), bands);
}

void run_bands(std::size_t bands, std::size_t threads, const std::function<void(std::size_t)>& band) {
  run_bands_ordered(bands, threads, band, {});
}

void run_bands_ordered(std::size_t bands, std::size_t threads, const std::function<void(std::size_t)>& band,
                       const std::function<void(std::size_t)>& done) {
  std::atomic<std::size_t> next{0};
  FirstFailure failure;
  std::mutex order_mutex;
  std::vector<bool> finished(done ? bands : 0, false);
  std::size_t next_done = 0;
  auto work = [&] {
    while (!failure.failed()) {
      const std::size_t b = next.fetch_add(1);
      if (b >= bands) return;
      try {
        band(b);
      } catch (...) {
        failure.record(b, std::current_exception());
        return;
      }
      if (!done) continue;
      const std::scoped_lock lock(order_mutex);
      finished[b] = true;
      while (next_done < bands && finished[next_done]) {
        try {
          done(next_done);
        } catch (...) {
          failure.record(next_done, std::current_exception());
          return;
        }
        ++next_done;
      }
    }
  };
  std::vector<std::thread> helpers = start_threads(threads - 1, work);
  work();
  join_all(helpers);
  failure.rethrow();
}

void run_bands_pipelined(std::size_t bands, std::size_t producers, std::size_t slots,
                         const std::function<void(std::size_t, std::size_t)>& produce,
                         const std::function<void(std::size_t, std::size_t)>& consume) {
  enum class State : unsigned char { pending, produced, abandoned };
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next_band = 0;  // the next band a producer takes
  std::size_t consumed = 0;   // bands 0..consumed-1 are consumed
  std::vector<State> state(bands, State::pending);
  bool stop = false;
  FirstFailure failure;

  auto producer = [&] {
    std::unique_lock lock(mutex);
    while (!stop && next_band < bands) {
      const std::size_t b = next_band++;
      // The slot of band b is free once band b - slots is consumed.
      changed.wait(lock, [&] { return stop || b < consumed + slots; });
      if (stop) {
        state[b] = State::abandoned;
        changed.notify_all();
        return;
      }
      lock.unlock();
      bool ok = true;
      try {
        produce(b, b % slots);
      } catch (...) {
        failure.record(b, std::current_exception());
        ok = false;
      }
      lock.lock();
      state[b] = ok ? State::produced : State::abandoned;
      stop = stop || !ok;
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads = start_threads(producers, producer);
  if (threads.empty()) {  // no thread could be started: band by band on this one
    for (std::size_t b = 0; b < bands; ++b) {
      produce(b, 0);
      consume(b, 0);
    }
    return;
  }
  // Every band before a failing one is consumed (those bands were all handed out before it).
  std::exception_ptr consumer_error;
  for (std::size_t b = 0; b < bands; ++b) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return state[b] != State::pending || (stop && b >= next_band); });
      if (state[b] != State::produced) break;
    }
    try {
      consume(b, b % slots);
    } catch (...) {
      consumer_error = std::current_exception();
    }
    const std::scoped_lock lock(mutex);
    if (consumer_error) {
      stop = true;
    } else {
      consumed = b + 1;
    }
    changed.notify_all();
    if (consumer_error) break;
  }
  join_all(threads);
  // A consumer's failure is at a band before any a producer could have failed on.
  if (consumer_error) std::rethrow_exception(consumer_error);
  failure.rethrow();
}

}  // namespace detail

}  // namespace glintrove::imaging
