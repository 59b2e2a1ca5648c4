// The entry point every benchmark program shares: what a run throws ends it as a failed run with the
// reason and exit status 1, instead of through std::terminate.
#pragma once

#include <cstdio>
#include <exception>

namespace bench {

inline int run_reporting_failure(int (*run)(int, char**), int argc, char** argv) noexcept {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "bench failed\n");
  }
  return 1;
}

}  // namespace bench
