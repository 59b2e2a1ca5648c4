#pragma once
// The shared sample files the tests read, found through the folder the build names in
// GLINTROVE_FIXTURES_DIR.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace glintrove::testing {

// Where `relative` (for example "jpeg/testorig.jpg") lies in the fixtures folder.
inline std::filesystem::path fixture_path(const std::filesystem::path& relative) {
  return std::filesystem::path(GLINTROVE_FIXTURES_DIR) / relative;
}

// The bytes of the fixture at `relative`. A file that cannot be read is a test failure naming it, and
// gives no bytes.
inline std::vector<std::uint8_t> read_fixture(const std::filesystem::path& relative) {
  const auto path = fixture_path(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read fixture " << path;
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace glintrove::testing
