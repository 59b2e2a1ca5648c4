#pragma once
// SIGCHLD ignored for a scope, as some host programs set it: the system then reaps children itself, so
// waiting for one fails with ECHILD. The previous action comes back at scope end.

#include <signal.h>

namespace glintrove::testing {

class ChildSignalIgnored {
 public:
  ChildSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGCHLD, &ignore, &previous_);
  }
  ChildSignalIgnored(const ChildSignalIgnored&) = delete;
  ChildSignalIgnored& operator=(const ChildSignalIgnored&) = delete;
  ~ChildSignalIgnored() { ::sigaction(SIGCHLD, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

}  // namespace glintrove::testing
