#include <gtest/gtest.h>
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
  EXPECT_EQ(read_file_text("/").error(), "cannot read /: Is a directory");
  const std::vector<std::uint8_t> none;
  EXPECT_EQ(write_file_bytes("/nonexistent/x", none).error(), "cannot write /nonexistent/x: No such file or directory");
}

TEST(Files, ExpandUserPath) {
  ::setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(expand_user_path("~"), "/home/tester");
  EXPECT_EQ(expand_user_path("~/Pictures/a b"), "/home/tester/Pictures/a b");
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
