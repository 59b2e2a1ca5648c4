// The manual page and the bash completion as they are installed: made from the option table at build time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "glintrove/common/process.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::app {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Hands the built manual page and completion script to the programs that read them, groff, man and
// bash, and compares the result with cli::batch_options(). shell() runs one bash script, in a
// given folder where the completion needs one, and returns an empty result after recording a
// failure if bash cannot be started.
common::ProcessResult shell(const std::string& script, const std::optional<fs::path>& folder = std::nullopt) {
  common::ProcessOptions options;
  options.working_directory = folder;
  // A fixed width and locale, so that the text does not depend on the caller's. The longest
  // command looked for has 72 characters and must not be wrapped.
  options.extra_environment = {"MANWIDTH=120", "LC_ALL=C.UTF-8"};
  auto result = common::run_process({"bash", "-c", script}, options);
  EXPECT_TRUE(result.has_value());
  return result ? *result : common::ProcessResult{};
}

TEST(CliDocsTest, ManualPageRendersWithoutWarningsAndNamesEveryOption) {
  const std::string page = GLINTROVE_MANUAL_PAGE;
  const auto checked = shell("zcat '" + page + "' | groff -man -Tutf8 -ww -z");
  EXPECT_EQ(checked.exit_code, 0);
  // This also catches messages of zcat, whose exit status the pipe hides.
  EXPECT_EQ(checked.stderr_text, "") << "groff warns about the page";

  // col -b removes the backspaces used for bold type, which would split the option names.
  const auto shown = shell("man -l '" + page + "' | col -b");
  ASSERT_EQ(shown.exit_code, 0) << shown.stderr_text;
  for (const auto& option : cli::batch_options()) {
    EXPECT_THAT(shown.stdout_text, HasSubstr(std::string(option.name)));
  }
  for (const char* text :
       {"glintrove batch FOLDER --list [--json] [options]", "EXIT STATUS", "outputExists",
        "glintrove-hdr-pipeline --stage full --raw {1} --jpg {2} --output-jpg {3}", "--colsep '\\t'"}) {
    EXPECT_THAT(shown.stdout_text, HasSubstr(text));
  }
}

TEST(CliDocsTest, BashCompletesOptionsTheirValuesAndFolders) {
  glintrove::testing::TempDir dir;
  fs::create_directories(dir.path() / "shoot 1");
  fs::create_directories(dir.path() / "out");
  // A regular file that starts like the folder and must not be offered.
  dir.write("shoot.txt");
  struct Case {
    std::vector<std::string> words;  // the command line, the word being completed last
    std::vector<std::string> offered;
  };
  std::vector<std::string> every_option;
  for (const auto& option : cli::batch_options()) every_option.emplace_back(option.name);
  const std::vector<Case> cases = {
      {{"glintrove", ""}, {"batch", "out", "shoot 1"}},
      {{"glintrove", "--"}, {"--help", "--version"}},
      {{"glintrove", "batch", "s"}, {"shoot 1"}},
      {{"glintrove", "batch", "shoot 1", "--"}, every_option},
      {{"glintrove", "batch", "shoot 1", "--s"}, {"--select", "--strength", "--skip-existing"}},
      {{"glintrove", "batch", "shoot 1", "--flavor", ""}, {"ultrahdr", "web"}},
      {{"glintrove", "batch", "shoot 1", "--raw-source", "a"}, {"apple-raw"}},
      {{"glintrove", "batch", "shoot 1", "--strength", ""}, {"-0.25", "0", "0.5", "1.0"}},
      {{"glintrove", "batch", "shoot 1", "--output-dir", ""}, {"out", "shoot 1"}},
      {{"glintrove", "batch", "shoot 1", "--select", ""}, {}},
      {{"glintrove", "shoot 1", "--"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::string words;
    // The quotes keep "shoot 1" one word and let an empty word count as one.
    for (const auto& word : c.words) words += " '" + word + "'";
    // Does by hand what bash does on Tab: sets the words and the zero-based index of the current
    // one, calls the function and reads COMPREPLY. Three words give index 2.
    const auto result = shell("source '" + std::string(GLINTROVE_BASH_COMPLETION) + "'\nCOMP_WORDS=(" + words +
                                  ")\nCOMP_CWORD=" + std::to_string(c.words.size() - 1) +
                                  "\n_glintrove\nprintf '%s\\n' \"${COMPREPLY[@]}\" | sort",
                              dir.path());
    EXPECT_EQ(result.stderr_text, "");
    std::vector<std::string> offered;
    std::string line;
    for (const char ch : result.stdout_text) {
      if (ch != '\n') {
        // With nothing to offer, printf still writes one empty line, which must not count as an
        // offer.
        line += ch;
      } else if (!line.empty()) {
        offered.push_back(std::exchange(line, {}));
      }
    }
    std::vector<std::string> expected = c.offered;
    // Both sides are sorted, so order does not matter but a duplicate still fails.
    std::sort(expected.begin(), expected.end());
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, expected);
  }
}

}  // namespace
}  // namespace glintrove::app
