/*
 * Checks two lookups that concern huge pages: the GLIBC_TUNABLES entry built from an inherited
 * value, and whether a balloon driver's folder shows a device that reports free pages. Both tests
 * walk a table of cases. The first passes the inherited value as an argument and leaves the
 * process environment alone; the second builds a small device tree in a temporary folder and
 * passes its path.
 */
#include "glintrove/imaging/sample_buffer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/testing/temp_dir.h"

namespace glintrove::imaging::memory {
namespace {

TEST(HugePageEnvironment, AddsTheAllocatorTunableAndKeepsTheOthers) {
  const struct {
    // nullopt stands for a variable that is not set at all.
    std::optional<std::string_view> inherited;
    std::string expected;
  } cases[] = {
      {std::nullopt, "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"},
      {"", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=2", "GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      // The user's own choice stands, wherever it is in the list.
      {"glibc.malloc.hugetlb=0", "GLIBC_TUNABLES=glibc.malloc.hugetlb=0"},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2",
       "GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2"},
      // A longer name that begins with the same words is another tunable.
      {"glibc.malloc.hugetlbx=0", "GLIBC_TUNABLES=glibc.malloc.hugetlbx=0:glibc.malloc.hugetlb=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.inherited.value_or("(unset)")));
    EXPECT_EQ(huge_page_environment_entry(c.inherited), c.expected);
  }
}

TEST(HugePages, FreePageReportingIsReadFromTheBalloonDevicesFeatures) {
  const struct {
    std::string name;
    std::vector<std::string> devices;  // each device's features line; "-" for a device folder without one
    // Decided by the sixth character, index 5: the two long lines differ only there, and "01100"
    // ends at index 4, so it counts as not reporting.
    bool reporting;
  } cases[] = {
      {"no balloon device", {}, false},
      {"a device that reports free pages", {"01100101000000000000000000000000100000000"}, true},
      {"a device that does not", {"01100001000000000000000000000000100000000"}, false},
      {"features too short to say", {"01100"}, false},
      {"a device without features beside one that reports", {"-", "000001"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that devices of an earlier case are not found.
    const testing::TempDir driver;
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      const std::filesystem::path device = driver.path() / ("virtio" + std::to_string(i));
      std::filesystem::create_directory(device);
      // The temporary stream closes at the end of the statement, so the line is on disk before it
      // is read back.
      if (c.devices[i] != "-") std::ofstream(device / "features") << c.devices[i] << "\n";
    }
    EXPECT_EQ(free_page_reporting(driver.path()), c.reporting);
  }
  const testing::TempDir empty;
  // A driver folder that does not exist gives false, not an exception.
  EXPECT_FALSE(free_page_reporting(empty.path() / "absent"));
}

}  // namespace
}  // namespace glintrove::imaging::memory
