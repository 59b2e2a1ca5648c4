// Ignores SIGTERM, says "ready" and sleeps for a minute: only SIGKILL stops it early.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main() {
  signal(SIGTERM, SIG_IGN);
  std::puts("ready");
  std::fflush(stdout);
  for (int i = 0; i < 60; ++i) sleep(1);
  return 0;
}
