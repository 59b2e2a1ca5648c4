/*
 * Checks that integers are written and read back in the chosen byte order, that a write at a given
 * offset stays inside its buffer, and that a prefix matches only when all its bytes are there. The
 * first test feeds a ByteWriter's output to a ByteReader of the same order. The second compares
 * whole buffers, so a byte written in the wrong place shows up.
 */
#include "glintrove/imaging/byte_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace glintrove::imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteWriter, WritesBothByteOrdersAndReadsBackThroughTheReader) {
  struct Case {
    ByteOrder order;
    Bytes expected;
  };
  const Case cases[] = {
      {ByteOrder::big_endian, {0xAB, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 'M', 'P', 0xFE}},
      {ByteOrder::little_endian, {0xAB, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01, 'M', 'P', 0xFE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order == ByteOrder::big_endian ? "big endian" : "little endian");
    ByteWriter w(c.order);
    w.u8(0xAB);
    w.u16(0x1234);
    w.u32(0x01020304);
    w.append("MP");
    w.append(Bytes{0xFE});
    EXPECT_EQ(w.bytes(), c.expected);

    ByteReader r(w.bytes(), c.order);
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.u32(), 0x01020304u);
  }
}

TEST(ByteWriter, PatchesAndStoresOnlyWithinTheirWindow) {
  ByteWriter w(ByteOrder::little_endian);
  w.u32(0);
  w.u16(0);
  w.patch_u32(1, 0xA1B2C3D4);
  EXPECT_EQ(w.bytes(), (Bytes{0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0x00}));
  w.patch_u16(4, 0x0102);
  EXPECT_EQ(w.bytes(), (Bytes{0x00, 0xD4, 0xC3, 0xB2, 0x02, 0x01}));
  EXPECT_THROW(w.patch_u32(3, 1), FormatError);
  EXPECT_THROW(w.patch_u16(5, 1), FormatError);
  // SIZE_MAX + 2 wraps round to 1, so a bounds check that adds the width to the offset would let
  // this one through.
  EXPECT_THROW(w.patch_u16(SIZE_MAX, 1), FormatError);
  EXPECT_EQ(w.size(), 6u);

  Bytes window(6, 0);
  store_u32(std::span(window).subspan(2), 0, ByteOrder::big_endian, 0x0A0B0C0D);
  EXPECT_EQ(window, (Bytes{0, 0, 0x0A, 0x0B, 0x0C, 0x0D}));
  // Four bytes from here would fit in the six-byte vector, but the span holds only three. The span
  // sets the bound, and the failed store must leave no partial write.
  EXPECT_THROW(store_u32(std::span(window).subspan(2, 3), 0, ByteOrder::big_endian, 1), FormatError);
  EXPECT_EQ(window, (Bytes{0, 0, 0x0A, 0x0B, 0x0C, 0x0D}));
}

TEST(BytePrefix, MatchesWholeSignaturesOnly) {
  const Bytes mpf = {'M', 'P', 'F', 0x00, 'M', 'M'};
  // The explicit length keeps the NUL in the signature; built from the literal alone, the view
  // would stop after MPF.
  EXPECT_TRUE(starts_with_bytes(mpf, std::string_view("MPF\0", 4)));
  EXPECT_FALSE(starts_with_bytes(mpf, std::string_view("MPF\0MMx", 7)));  // longer than the data
  EXPECT_FALSE(starts_with_bytes(Bytes{'M', 'P', 'F', 'X'}, std::string_view("MPF\0", 4)));
  EXPECT_TRUE(starts_with_bytes(Bytes{}, ""));
}

}  // namespace
}  // namespace glintrove::imaging
