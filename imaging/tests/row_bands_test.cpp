/*
 * Runs row-band jobs on real threads and checks what callers can rely on: each row visited once,
 * results combined or consumed in band order, the first failing band's exception passed on, and a
 * thread count that fits the job and the process. The coverage and ordering tests go through JOBS,
 * hold a RowBandThreadsOverride in scope to set the thread count, and sleep in jitter so that
 * bands finish out of order. They record row numbers, so a skipped, repeated or misplaced band
 * shows as a wrong count or value. The last two tests set no override, because the default choice
 * of threads is what they measure.
 */
#include "glintrove/imaging/row_bands.h"

#include <gtest/gtest.h>
#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace glintrove::imaging {
namespace {

struct Job {
  std::size_t rows;
  std::size_t band_rows;
  std::size_t threads;
};

// Edge shapes: no rows, fewer rows than one band, exactly one band, a short last band (97 rows by
// 8 is 12 full bands and one of a single row), one-row bands, and more threads than bands.
const std::vector<Job> JOBS{{0, 4, 3}, {1, 4, 3}, {7, 7, 2}, {97, 8, 2}, {97, 8, 4}, {100, 1, 3}, {5, 16, 4}};

std::string describe(const Job& job) {
  return std::to_string(job.rows) + " rows, " + std::to_string(job.band_rows) + " a band, " +
         std::to_string(job.threads) + " threads";
}

// A short pause that lets later bands overtake earlier ones on other threads.
void jitter(std::size_t band) { std::this_thread::sleep_for(std::chrono::microseconds((band * 7919) % 5 * 100)); }

TEST(RowBands, EveryRowIsCoveredOnceByBandsOfTheFixedSize) {
  for (const Job& job : JOBS) {
    SCOPED_TRACE(describe(job));
    const RowBandThreadsOverride threads(job.threads);
    // Atomic, so that a row wrongly given to two bands at once counts as 2 instead of being lost
    // in a data race.
    std::vector<std::atomic<int>> hits(job.rows);
    std::atomic<bool> bad_band{false};
    for_each_row_band(job.rows, job.band_rows, 1, [&](std::size_t begin, std::size_t end) {
      // Only the band that ends the job may be short: with 97 rows by 8, band 96..97 passes
      // because its end is the row count. With no rows even an empty call 0..0 is an error.
      if (begin % job.band_rows != 0 || end <= begin || (end - begin != job.band_rows && end != job.rows)) {
        bad_band = true;
      }
      jitter(begin / job.band_rows);
      for (std::size_t r = begin; r < end; ++r) ++hits[r];
    });
    EXPECT_FALSE(bad_band);
    for (std::size_t r = 0; r < job.rows; ++r) EXPECT_EQ(hits[r].load(), 1) << "row " << r;
  }
}

TEST(RowBands, ReductionsCombinePartialsInBandOrder) {
  for (const Job& job : JOBS) {
    SCOPED_TRACE(describe(job));
    const RowBandThreadsOverride threads(job.threads);
    // Appending depends on order, unlike a sum, so a partial combined too early, twice or not at
    // all leaves some rows[r] different from r.
    const std::vector<std::size_t> rows = reduce_row_bands(
        job.rows, job.band_rows, 1, std::vector<std::size_t>{},
        [&](std::vector<std::size_t>& partial, std::size_t begin, std::size_t end) {
          jitter(begin / job.band_rows);
          for (std::size_t r = begin; r < end; ++r) partial.push_back(r);
        },
        [](std::vector<std::size_t>& all, const std::vector<std::size_t>& partial) {
          all.insert(all.end(), partial.begin(), partial.end());
        });
    // Must stop the test on a mismatch, since the loop below indexes up to job.rows.
    ASSERT_EQ(rows.size(), job.rows);
    for (std::size_t r = 0; r < job.rows; ++r) EXPECT_EQ(rows[r], r);
  }
}

TEST(RowBands, ProducedBandsAreConsumedInOrderFromTheirOwnSlot) {
  struct Slot {
    std::size_t begin = 0;
    std::vector<std::size_t> rows;
  };
  for (const Job& job : JOBS) {
    SCOPED_TRACE(describe(job));
    const RowBandThreadsOverride threads(job.threads);
    // Written by the consumer without a lock, like slot_matches below, so the test relies on
    // consumer calls never overlapping.
    std::vector<std::size_t> consumed;
    bool slot_matches = true;
    produce_row_bands_in_order<Slot>(
        job.rows, job.band_rows, 1,
        [&](Slot& slot, std::size_t begin, std::size_t end) {
          slot.begin = begin;
          // Keeps the size check below valid if a slot serves more than one band.
          slot.rows.clear();
          jitter(begin / job.band_rows);
          for (std::size_t r = begin; r < end; ++r) slot.rows.push_back(r);
        },
        [&](Slot& slot, std::size_t begin, std::size_t end) {
          // The band number stored by the producer shows that the consumer was handed the slot
          // filled for this very band, not a neighbour's.
          slot_matches = slot_matches && slot.begin == begin && slot.rows.size() == end - begin;
          consumed.insert(consumed.end(), slot.rows.begin(), slot.rows.end());
        });
    EXPECT_TRUE(slot_matches);
    ASSERT_EQ(consumed.size(), job.rows);
    for (std::size_t r = 0; r < job.rows; ++r) EXPECT_EQ(consumed[r], r);
  }
}

// Bands 3 and 6 of 10 fail; the caller sees band 3's exception whatever the timing, and no thread is left
// behind (the process would terminate).
TEST(RowBands, TheFirstFailingBandsExceptionReachesTheCaller) {
  // Bands are one row high here, so begin is the band number. Band 3 sleeps 300 microseconds and
  // band 6 only 100, so the later failure tends to happen first when both run together.
  auto failing = [](std::size_t begin) {
    jitter(10 - begin);
    if (begin == 3) throw std::runtime_error("band 3 failed");
    if (begin == 6) throw std::invalid_argument("band 6 failed");
  };
  for (const std::size_t n : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(n) + " threads");
    const RowBandThreadsOverride threads(n);
    // std::invalid_argument is not a std::runtime_error, so this fails if band 6's exception gets
    // out instead.
    EXPECT_THROW(for_each_row_band(10, 1, 1, [&](std::size_t begin, std::size_t) { failing(begin); }),
                 std::runtime_error);
    std::size_t combined = 0;
    EXPECT_THROW((void)reduce_row_bands(
                     10, 1, 1, 0, [&](int&, std::size_t begin, std::size_t) { failing(begin); },
                     [&](int&, const int&) { ++combined; }),
                 std::runtime_error);
    EXPECT_EQ(combined, 3U);  // bands 0, 1 and 2; nothing after the failure
    std::vector<std::size_t> consumed;
    EXPECT_THROW(produce_row_bands_in_order<int>(
                     10, 1, 1, [&](int&, std::size_t begin, std::size_t) { failing(begin); },
                     [&](int&, std::size_t begin, std::size_t) { consumed.push_back(begin); }),
                 std::runtime_error);
    // Bands after 3 may already have been produced, but none of them may reach the consumer.
    EXPECT_EQ(consumed, (std::vector<std::size_t>{0, 1, 2}));
    // The consumer's own failure stops the producers.
    consumed.clear();
    EXPECT_THROW(produce_row_bands_in_order<int>(
                     10, 1, 1, [](int&, std::size_t, std::size_t) {},
                     [&](int&, std::size_t begin, std::size_t) {
                       consumed.push_back(begin);
                       if (begin == 4) throw std::logic_error("sink failed");
                     }),
                 std::logic_error);
    // Bands 0 to 4: the failing call records its band before it throws.
    EXPECT_EQ(consumed.size(), 5U);
  }
}

TEST(RowBands, SmallJobsStayOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  // 64 rows of 64 units: far below the parallel threshold.
  for_each_row_band(64, 1, 64, [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != caller) elsewhere = true;
  });
  produce_row_bands_in_order<int>(
      64, 1, 64,
      [&](int&, std::size_t, std::size_t) {
        if (std::this_thread::get_id() != caller) elsewhere = true;
      },
      [](int&, std::size_t, std::size_t) {});
  EXPECT_FALSE(elsewhere);
  EXPECT_GE(row_band_threads(), 1U);
  EXPECT_LE(row_band_threads(), 8U);
}

#ifdef __linux__
// A process confined to one core (taskset, a container's CPU set) runs its row-band jobs on one thread,
// not on as many threads as the machine has cores.
TEST(RowBands, ThreadsFollowTheProcessorsTheProcessMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  // A core the test is running on is one it may use, so the mask built from it is accepted.
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // Results are kept in locals and checked only after the saved mask is back; an assertion that
  // returned early here would leave later tests confined to one core.
  const std::size_t confined = row_band_threads();
  std::atomic<bool> elsewhere{false};
  const std::thread::id caller = std::this_thread::get_id();
  // Each of the 4096 rows alone carries the minimum parallel work, so the job is not kept on the
  // caller for being small.
  for_each_row_band(1 << 12, 1, ROW_BAND_MIN_PARALLEL_WORK, [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != caller) elsewhere = true;
  });
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(confined, 1U);
  EXPECT_FALSE(elsewhere);
  // On a machine with more cores this also fails if the count of 1 seen while confined was cached.
  // With 12 usable cores the expected value is 8.
  EXPECT_EQ(row_band_threads(), std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&saved)), 1, 8));
}
#endif

}  // namespace
}  // namespace glintrove::imaging
