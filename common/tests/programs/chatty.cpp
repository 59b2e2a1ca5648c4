// Writes argv[1] lines (default 40000, about 1.6 MiB) to stdout and as many to stderr, alternating in
// bursts larger than a pipe buffer, so a reader that drains one stream at a time deadlocks.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 40000;
  const int burst = 2000;  // about 80 KiB per burst
  for (int start = 0; start < lines; start += burst) {
    for (int i = start; i < start + burst && i < lines; ++i)
      std::fprintf(stdout, "out line %08d ........................\n", i);
    std::fflush(stdout);
    for (int i = start; i < start + burst && i < lines; ++i)
      std::fprintf(stderr, "err line %08d ........................\n", i);
    std::fflush(stderr);
  }
  return 3;
}
