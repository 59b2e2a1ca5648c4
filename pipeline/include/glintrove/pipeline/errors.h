#pragma once
// The pipeline's one expected-failure type. The entry point turns it into the "failed" progress line,
// the line "error: {text}" on stderr and exit status 1; anything else is an unexpected failure.

#include <stdexcept>
#include <string>

namespace glintrove::pipeline {

class PipelineError : public std::runtime_error {
 public:
  explicit PipelineError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace glintrove::pipeline
