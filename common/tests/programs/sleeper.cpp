// Prints "started", then sleeps for argv[1] seconds (default 30). With "--spawn" as argv[2] it first
// starts a grandchild that sleeps as long and shares its output pipes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const unsigned seconds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 30U;
  if (argc > 2 && std::strcmp(argv[2], "--spawn") == 0 && fork() == 0) {
    sleep(seconds);
    return 0;
  }
  std::puts("started");
  std::fflush(stdout);
  sleep(seconds);
  return 0;
}
