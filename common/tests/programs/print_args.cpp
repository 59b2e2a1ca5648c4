// Prints each argument on its own line to stdout, then "cwd=", "nice=" and, for each name in the
// environment variable PRINT_ENV (comma-separated), "NAME=value" (or "NAME unset") to stderr.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("%s\n", argv[i]);
  char cwd[4096];
  std::fprintf(stderr, "cwd=%s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  std::fprintf(stderr, "nice=%d\n", getpriority(PRIO_PROCESS, 0));
  if (const char* names = std::getenv("PRINT_ENV")) {
    std::string list(names);
    std::size_t start = 0;
    while (start <= list.size()) {
      const std::size_t end = list.find(',', start);
      const std::string name = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (const char* v = std::getenv(name.c_str())) {
        std::fprintf(stderr, "%s=%s\n", name.c_str(), v);
      } else {
        std::fprintf(stderr, "%s unset\n", name.c_str());
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return 0;
}
