// `glintrove` as a user starts it where no window can open: the command line is checked first, and a
// missing display ends the program with a message that points to the terminal front end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glintrove/common/process.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* stderr_has;  // "" when nothing in particular
  const char* stdout_has;  // nullptr: stdout must stay empty
};

TEST(WindowCommandLineTest, WithoutADisplayOrWithBadArgumentsTheProgramExplainsAndEnds) {
  glintrove::testing::TempDir dir;
  dir.write("shoot/IMG_0001.JPG", "x");
  const std::string shoot = (dir.path() / "shoot").string();
  const std::string file = (dir.path() / "shoot" / "IMG_0001.JPG").string();

  const Case cases[] = {
      {"no arguments", {}, 1, "run: glintrove batch FOLDER", nullptr},
      {"a folder", {shoot}, 1, "no display is available", nullptr},
      {"automation", {"--automation"}, 1, "no display is available", nullptr},
      {"a file instead of a folder", {file}, 2, " is neither a command nor an existing folder", nullptr},
      {"an unknown option", {"--frobnicate"}, 2, "glintrove: unknown option --frobnicate", nullptr},
      {"two folders", {shoot, shoot}, 2, "only one folder, please", nullptr},
      {"help", {"--help"}, 0, "", "glintrove [FOLDER]                 open the window"},
      {"version", {"--version"}, 0, "", "Glintrove 1.3.4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No display of any kind: X11 and Wayland variables removed, an empty runtime directory.
    std::vector<std::string> command{"/usr/bin/env",
                                     "-u",
                                     "DISPLAY",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     "XDG_RUNTIME_DIR=" + dir.path().string(),
                                     "XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                     GLINTROVE_PROGRAM};
    command.insert(command.end(), c.args.begin(), c.args.end());
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    const auto result = common::run_process(command, options);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, c.status) << result->stderr_text;
    EXPECT_THAT(result->stderr_text, HasSubstr(c.stderr_has));
    if (c.stdout_has == nullptr) {
      EXPECT_EQ(result->stdout_text, "");
    } else {
      EXPECT_THAT(result->stdout_text, HasSubstr(c.stdout_has));
    }
    EXPECT_THAT(result->stderr_text, Not(HasSubstr("CRITICAL")));
  }
}

}  // namespace
}  // namespace glintrove::app
