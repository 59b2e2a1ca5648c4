// Writes the manual page or the bash completion of `glintrove` from its option table (a build step):
//   glintrove_write_docs manual|bash-completion OUTPUT
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "cli/options.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: glintrove_write_docs manual|bash-completion OUTPUT\n", stderr);
    return 2;
  }
  const std::string_view kind = argv[1];
  std::string text;
  if (kind == "manual") {
    text = glintrove::app::cli::manual_page();
  } else if (kind == "bash-completion") {
    text = glintrove::app::cli::bash_completion_script();
  } else {
    std::fprintf(stderr, "glintrove_write_docs: unknown kind %s\n", argv[1]);
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "glintrove_write_docs: could not write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
