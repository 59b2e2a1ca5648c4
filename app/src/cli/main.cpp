// The program `glintrove`: the desktop window, or `glintrove batch` in a terminal.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/options.h"
#include "glintrove/app/lib/config.h"
#include "glintrove/app/shell/window.h"
#include "glintrove/app/shell/window_options.h"

// Only the first argument picks a branch, so `batch`, the help words and `--version` count in
// first place alone. Anything else, including no argument, goes to the window's parser, and a word
// it refuses ends with status 2, the same as bad arguments of `batch`.
int main(int argc, char** argv) {
  using glintrove::app::cli::usage_text;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    }
    if (args[0] == "--version") {
      std::printf("%s %s\n", std::string(glintrove::app::config::PRODUCT_NAME).c_str(),
                  std::string(glintrove::app::config::VERSION).c_str());
      return 0;
    }
    // Drops the word `batch` itself; run_batch's return value becomes the exit status unchanged.
    if (args[0] == "batch") return glintrove::app::cli::run_batch({args.begin() + 1, args.end()});
  }
  auto options = glintrove::app::shell::parse_window_args(args);
  if (!options) {
    std::fprintf(stderr, "glintrove: %s\n\n%s", options.error().c_str(), usage_text().c_str());
    return 2;
  }
  return glintrove::app::shell::run_window(*options);
}
