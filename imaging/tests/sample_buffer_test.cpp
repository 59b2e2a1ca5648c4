#include "glintrove/imaging/sample_buffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace glintrove::imaging::memory {
namespace {

TEST(HugePageEnvironment, AddsTheAllocatorTunableAndKeepsTheOthers) {
  const struct {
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

}  // namespace
}  // namespace glintrove::imaging::memory
