/*
 * Checks the digests of in-memory bytes and of files against published values, and that a missing
 * file gives no digest.
 */
#include "glintrove/common/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "glintrove/testing/temp_dir.h"

namespace glintrove::common {
namespace {

// The span borrows the text's memory; string literals, as used here, outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Published test vectors (FIPS 180-2 and RFC 1321).
TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input has a digest of its own and is not an error.
  EXPECT_EQ(sha256_hex(bytes_of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_hex(DigestKind::md5, bytes_of("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, FileDigestReadsPastOneChunk) {
  glintrove::testing::TempDir dir;
  // One million "a": the FIPS 180-2 long-message vector, longer than one read.
  const auto file = dir.write("a", std::string(1000000, 'a'));
  EXPECT_EQ(sha256_file_hex(file), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // A file that cannot be opened yields an empty optional, so callers can tell it from a digest.
  EXPECT_EQ(sha256_file_hex(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace glintrove::common
