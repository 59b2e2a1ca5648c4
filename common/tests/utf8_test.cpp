/*
 * Checks UTF-8 validation, lossy repair, decoding and file-name display against fixed byte
 * strings. A table drives the first test, which runs each input through the validator, the
 * one-pass repair and a decode-then-encode loop; the other two pin decoder positions and path
 * text.
 */
#include "glintrove/common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glintrove::common {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  // Equals `bytes` when `valid` is true; otherwise each rejected byte has become three, so
  // "\xC0\xAF" gives six bytes.
  std::string lossy;
};

TEST(Utf8, EveryByteOutsideAWellFormedSequenceBecomesItsOwnReplacement) {
  // A std::string, because `+` cannot join a literal to the bare pointer `R`.
  const std::string r = R;
  const std::vector<Utf8Case> cases = {
      {"empty", "", true, ""},
      {"ASCII", "DSCF0001.RAF", true, "DSCF0001.RAF"},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"Latin-1 byte", "caf\xE9.jpg", false, "caf" + r + ".jpg"},
      {"stray continuation", "a\x80z", false, "a" + r + "z"},
      {"overlong two bytes", "\xC0\xAF", false, r + r},
      {"overlong three bytes", "\xE0\x80\xAF", false, r + r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"lead byte F5", "\xF5", false, r},
      // A cut sequence leaves one mark per byte and keeps the character after it.
      {"cut before a letter",
       "\xE2\x82"
       "A",
       false, r + r + "A"},
      {"cut at the end", "ok\xF0\x9F\x98", false, "ok" + r + r + r},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
    // The decoder and the encoder give the same text as utf8_lossy.
    std::string again;
    // No increment here: decode_utf8 moves `i` itself, and must do so even on a bad byte or the
    // loop would never end.
    for (std::size_t i = 0; i < c.bytes.size();) append_utf8(again, decode_utf8(c.bytes, i));
    EXPECT_EQ(again, c.lossy);
  }
}

TEST(Utf8, DecodesCodePointsAndAdvancesPastThem) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
  std::vector<char32_t> seen;
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < text.size();) {
    seen.push_back(decode_utf8(text, i));
    ends.push_back(i);
  }
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600, 0xFFFD}));
  // Offsets after each character: lengths 1, 2, 3 and 4 add up to 10, then the invalid 0xFF takes
  // one byte.
  EXPECT_EQ(ends, (std::vector<std::size_t>{1, 3, 6, 10, 11}));
}

TEST(Utf8, PathTextReplacesUndecodableBytesOfAFileName) {
  EXPECT_EQ(path_text("/shoot/caf\xE9/A.DNG"), std::string("/shoot/caf") + R + "/A.DNG");
}

}  // namespace
}  // namespace glintrove::common
