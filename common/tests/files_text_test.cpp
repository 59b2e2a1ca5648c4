/*
 * Exercises file reading and writing, home folder expansion and the text helpers against a real
 * file system. Files are made in a temporary folder per test, while /proc and fixed missing paths
 * supply the cases a plain file cannot. Failures are compared word for word, so a change to an
 * error text has to be made here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "glintrove/common/files.h"
#include "glintrove/common/text.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::common {
namespace {

TEST(Files, WriteThenReadRoundTripsBinaryBytes) {
  const glintrove::testing::TempDir temp;
  const auto path = temp / "bytes";
  std::vector<std::uint8_t> bytes(200000);
  // The cast keeps the low eight bits; as 7 is odd, every byte value turns up within each run of
  // 256.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  bytes[10] = 0;
  ASSERT_TRUE(write_file_bytes(path, bytes));
  auto back = read_file_bytes(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, bytes);
  ASSERT_TRUE(write_file_text(path, "short"));  // replaces, does not keep the old tail
  EXPECT_EQ(read_file_text(path).value(), "short");
}

TEST(Files, FailuresNameThePathAndReason) {
  EXPECT_EQ(read_file_bytes("/nonexistent/x").error(), "cannot read /nonexistent/x: No such file or directory");
  // Linux lets a directory be opened for reading and fails the read itself, so this reason can
  // come from a later step than the one above.
  EXPECT_EQ(read_file_text("/").error(), "cannot read /: Is a directory");
  const std::vector<std::uint8_t> none;
  // Writing no bytes still has to create the file, so the failure must show even here.
  EXPECT_EQ(write_file_bytes("/nonexistent/x", none).error(), "cannot write /nonexistent/x: No such file or directory");
}

TEST(Files, RegularFileReadsStopAtTheLimitAndRefuseWhatCouldBlock) {
  const glintrove::testing::TempDir temp;
  const std::vector<std::uint8_t> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF};
  ASSERT_TRUE(write_file_bytes(temp / "ten", ten));
  ASSERT_TRUE(write_file_text(temp / "empty", ""));
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);  // no writer: opening it plainly would wait

  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9 below.
  EXPECT_EQ(read_regular_file(temp / "ten", 10).value(), ten);
  EXPECT_EQ(read_regular_file(temp / "ten", 1000).value(), ten);
  EXPECT_TRUE(read_regular_file(temp / "empty", 0).value().empty());
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::uint64_t limit;
    std::string reason;
    // Filled for the over-limit case alone; the other refusals leave it empty, which lets a caller
    // tell them apart.
    std::optional<std::uint64_t> size_over_limit;
  };
  const Case cases[] = {
      {"one byte over", temp / "ten", 9, "larger than 9 bytes", 10},
      {"missing", temp / "none", 10, "No such file or directory", std::nullopt},
      {"directory", temp.path(), 10, "Is a directory", std::nullopt},
      {"fifo", temp / "fifo", 10, "not a regular file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_regular_file(c.path, c.limit);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().reason, c.reason);
    EXPECT_EQ(read.error().size_over_limit, c.size_over_limit);
  }
}

TEST(Files, RegularFileReadsFollowAFileLongerThanItsStatedSize) {
  // The kernel's files state a size of 0 and hold more: the read goes on to the end, and stops at the
  // limit as for a file that grows while it is read.
  const auto status = read_regular_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value()) << status.error().reason;
  EXPECT_THAT(std::string(status->begin(), status->end()), ::testing::StartsWith("Name:"));
  EXPECT_GT(status->size(), 100U);
  // With a stated size of 0, the size reported is how far the read got: 101, the first count above
  // the limit of 100.
  const auto cut = read_regular_file("/proc/self/status", 100);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().size_over_limit, 101U);
}

// HOME is changed for the whole test process and not put back.
TEST(Files, ExpandUserPath) {
  ::setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(expand_user_path("~"), "/home/tester");
  EXPECT_EQ(expand_user_path("~/Pictures/a b"), "/home/tester/Pictures/a b");
  // A tilde counts only at the start and when alone or followed by a slash, so another user's home
  // is left as written.
  EXPECT_EQ(expand_user_path("~other/x"), "~other/x");
  EXPECT_EQ(expand_user_path("/abs/~/x"), "/abs/~/x");
  EXPECT_EQ(expand_user_path("rel"), "rel");
}

TEST(Text, Helpers) {
  EXPECT_EQ(trim("  \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(to_lower("MiXeD.JPG 123"), "mixed.jpg 123");
  EXPECT_TRUE(starts_with("progress:{}", "progress:"));
  EXPECT_FALSE(starts_with("prog", "progress:"));
  EXPECT_TRUE(ends_with("a.DNG", ".DNG"));
  EXPECT_EQ(join({"a", "b c", ""}, " "), "a b c ");
  EXPECT_EQ(join({}, ","), "");
}

}  // namespace
}  // namespace glintrove::common
