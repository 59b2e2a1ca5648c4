#pragma once
// The text of the failure a call throws, for tests that check the exact words a user would see.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>

namespace glintrove::testing {

// Runs `f` and returns the what() text of the `Error` it throws. When `f` returns normally, records a
// test failure and returns "(no failure)", which no expected text equals. Other exception types pass
// through, so the test fails naming them.
template <typename Error = std::exception, typename F>
[[nodiscard]] std::string failure_text(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "the call did not fail";
  return "(no failure)";
}

// Like failure_text, for calls that must fail with an `Error` that is not an `Excluded` (a start failure
// that must not pass for a reported pipeline failure, say). An `Excluded` records a test failure naming
// its text and returns "(excluded failure)".
template <typename Excluded, typename Error = std::exception, typename F>
[[nodiscard]] std::string failure_text_other_than(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const Excluded& e) {
    ADD_FAILURE() << "the call failed with the excluded kind of failure: " << e.what();
    return "(excluded failure)";
  } catch (const Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "the call did not fail";
  return "(no failure)";
}

}  // namespace glintrove::testing
