// The program `glintrove`. The window comes later; for now the program is the terminal front end.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "lib/config.h"

int main(int argc, char** argv) {
  using glintrove::app::cli::usage_text;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (args[0] == "--version") {
    std::printf("%s %s\n", std::string(glintrove::app::config::PRODUCT_NAME).c_str(),
                std::string(glintrove::app::config::VERSION).c_str());
    return 0;
  }
  if (args[0] == "batch") return glintrove::app::cli::run_batch({args.begin() + 1, args.end()});
  std::fprintf(stderr, "glintrove: unknown command %s\n\n%s", args[0].c_str(), usage_text().c_str());
  return 2;
}
