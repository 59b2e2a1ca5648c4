// Writes a line, then ends itself with SIGSEGV (the default action is restored first, so that a
// sanitizer's own handler cannot turn the crash into an ordinary exit).
#include <signal.h>

#include <cstdio>

int main() {
  std::puts("about to crash");
  std::fflush(stdout);
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  return 0;
}
