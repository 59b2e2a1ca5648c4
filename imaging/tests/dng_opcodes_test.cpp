/*
 * Builds DNG opcode lists byte by byte and checks what parse_dng_opcode_list makes of them.
 * ListWriter writes the count first, then the chained calls append opcodes, and bytes() hands the
 * result to the parser. Counts and sizes can be set apart from the data that follows, which is how
 * the malformed lists are made. The tests cover three outcomes: corrections kept in order, opcodes
 * skipped with a warning, and a whole list refused with a single warning.
 */
#include "glintrove/imaging/dng_opcodes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "glintrove/imaging/byte_writer.h"

namespace glintrove::imaging {
namespace {

// Opcode lists are big-endian whatever the file's byte order.
class ListWriter {
 public:
  // The count is written as given and not compared with the opcodes appended later, so a test can
  // state a wrong one.
  explicit ListWriter(std::uint32_t count) { w_.u32(count); }
  // Writes the four words that precede an opcode's parameters. byte_count is only a claim about
  // the bytes to follow; the caller must append that many for the list to be well formed.
  ListWriter& header(std::uint32_t id, std::uint32_t flags, std::uint32_t byte_count) {
    w_.u32(id);
    w_.u32(0x01030000);  // DNG 1.3.0.0
    w_.u32(flags);
    w_.u32(byte_count);
    return *this;
  }
  ListWriter& u32(std::uint32_t v) {
    w_.u32(v);
    return *this;
  }
  // Sends the bit pattern as two words, high word first, which with the writer's big-endian words
  // makes one big-endian 64-bit value: 1.0 goes out as 3F F0 and six zero bytes.
  ListWriter& f64(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    w_.u32(static_cast<std::uint32_t>(bits >> 32));
    w_.u32(static_cast<std::uint32_t>(bits));
    return *this;
  }
  ListWriter& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  // The grid size and the number of gains are independent, so a test can claim 1000 x 1000 points
  // and supply six. A byte_count of 0 means that the size is worked out from the gains supplied.
  ListWriter& gain_map(std::uint32_t points_v, std::uint32_t points_h, std::uint32_t map_planes,
                       const std::vector<float>& gains, double spacing = 0.5, std::uint32_t pitch = 2,
                       std::uint32_t byte_count = 0) {
    // The 76 fixed bytes are eight words of area, planes and pitches (32), two point counts (8),
    // four doubles (32) and the map plane count (4). Six gains bring it to 76 + 24 = 100.
    header(dng_opcode_id::GAIN_MAP, 0,
           byte_count != 0 ? byte_count : 76 + 4 * static_cast<std::uint32_t>(gains.size()));
    u32(1).u32(0).u32(41).u32(61);        // area: top, left, bottom, right
    u32(0).u32(1).u32(pitch).u32(pitch);  // plane, planes, row pitch, column pitch
    u32(points_v).u32(points_h);
    f64(spacing).f64(spacing).f64(0.0).f64(0.0);
    u32(map_planes);
    for (const float g : gains) f32(g);
    return *this;
  }
  // The size is 4 bytes for the plane count, six doubles (48) per plane and two doubles (16) for
  // the centre: 68 for one plane, 164 for three. A nonzero byte_count replaces only the claim, not
  // the data written.
  ListWriter& warp(std::uint32_t planes, double center_h = 0.5, std::uint32_t byte_count = 0) {
    header(dng_opcode_id::WARP_RECTILINEAR, 0, byte_count != 0 ? byte_count : 4 + 48 * planes + 16);
    u32(planes);
    // The second radial term depends on the plane, so planes read in the wrong order or from the
    // wrong offset give different values.
    for (std::uint32_t p = 0; p < planes; ++p) f64(1.0).f64(-0.05 * (p + 1)).f64(0.01).f64(0.0).f64(0.001).f64(-0.002);
    return f64(center_h).f64(0.4);
  }
  // Seven doubles are written whatever byte_count says, so only the default of 56 agrees with the
  // data.
  ListWriter& vignette(std::uint32_t byte_count = 56) {
    header(dng_opcode_id::FIX_VIGNETTE_RADIAL, 0, byte_count);
    f64(0.5).f64(-0.1).f64(0.0).f64(0.0).f64(0.0);
    return f64(0.5).f64(0.5);
  }
  // The payload is exactly byte_count bytes long, so a parser that skips by the stated size lands
  // on the next header.
  ListWriter& unknown(std::uint32_t id, std::uint32_t flags, std::uint32_t byte_count) {
    header(id, flags, byte_count);
    for (std::uint32_t i = 0; i < byte_count; ++i) w_.u8(0xAB);
    return *this;
  }
  ListWriter& raw(std::uint8_t byte) {
    w_.u8(byte);
    return *this;
  }
  // Returns a copy, so the result outlives the temporary ListWriter that a chained expression
  // builds.
  [[nodiscard]] std::vector<std::uint8_t> bytes() const { return w_.bytes(); }

 private:
  ByteWriter w_{ByteOrder::big_endian};
};

TEST(DngOpcodeList, ReadsTheCorrectionsAndSkipsWhatItCannotApply) {
  const auto bytes = ListWriter(5)
                         .gain_map(3, 2, 1, {1.0F, 1.5F, 2.0F, 2.5F, 3.0F, 3.5F})
                         .unknown(4, DNG_OPCODE_OPTIONAL, 8)  // FixBadPixelsConstant, optional
                         .unknown(2, 0, 12)                   // WarpFisheye, required
                         .warp(3, 0.25)
                         .vignette()
                         .bytes();
  const DngOpcodeList list = parse_dng_opcode_list(bytes, OpcodeStage::list3);
  ASSERT_FALSE(list.refused);
  // Five opcodes go in and three come out: the skipped ones leave no gap, so the warp is at index
  // 1 and the vignette at index 2.
  ASSERT_EQ(list.opcodes.size(), 3U);

  const auto& gain = std::get<GainMapOpcode>(list.opcodes[0].parameters);
  EXPECT_EQ(gain.top, 1U);
  EXPECT_EQ(gain.right, 61U);
  EXPECT_EQ(gain.row_pitch, 2U);
  EXPECT_EQ(gain.points_v, 3U);
  EXPECT_EQ(gain.points_h, 2U);
  EXPECT_EQ(gain.spacing_h, 0.5);
  // The arguments are row, column and plane. With two points per row, row 2 and column 1 is gain 2
  // * 2 + 1 = 5, the last of the six.
  EXPECT_EQ(gain.gain(2, 1, 0), 3.5F);

  const auto& warp = std::get<WarpRectilinearOpcode>(list.opcodes[1].parameters);
  ASSERT_EQ(warp.planes.size(), 3U);
  // The writer computes this as -0.05 * 3, which may differ from the literal in the last bits,
  // hence the tolerant comparison.
  EXPECT_DOUBLE_EQ(warp.planes[2].kr[1], -0.15);
  EXPECT_EQ(warp.planes[0].kt[1], -0.002);
  EXPECT_EQ(warp.center_h, 0.25);
  EXPECT_EQ(warp.center_v, 0.4);

  const auto& vignette = std::get<VignetteRadialOpcode>(list.opcodes[2].parameters);
  EXPECT_EQ(vignette.k[0], 0.5);
  EXPECT_EQ(vignette.k[1], -0.1);

  ASSERT_EQ(list.warnings.size(), 2U);
  EXPECT_EQ(list.warnings[0],
            "DNG OpcodeList3: skipped the optional FixBadPixelsConstant, which this program does not apply.");
  // Even a required opcode that cannot be applied is only skipped, and the list is not refused for
  // it.
  EXPECT_EQ(list.warnings[1],
            "DNG OpcodeList3: WarpFisheye is marked as required but this program cannot apply it; the rendering goes "
            "on without it.");
}

TEST(DngOpcodeList, MalformedListsAreRefusedWholeWithAWarning) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> six(6, 1.5F);
  // This list is well formed apart from its length: 65 is one more than the 64 corrections
  // allowed.
  ListWriter many(65);
  for (int i = 0; i < 65; ++i) many.vignette();
  // Most cases break one rule and keep the rest of the list consistent, so that the expected
  // reason is the one reached. The warp with a wrong byte count, for example, claims 76 bytes and
  // gets eight padding bytes to match, leaving only the mismatch with 68. In the overflow case,
  // points times planes exceeds 64 bits, so a size check on the wrapped product could be fooled.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* why;
  } cases[] = {
      {"empty", {}, "it ends early"},
      {"count beyond the bytes", ListWriter(0xFFFFFFFF).warp(1).bytes(), "it counts 4294967295 opcodes"},
      {"count larger than the opcodes", ListWriter(2).warp(1).bytes(), "it ends early"},
      {"byte count beyond the list", ListWriter(1).header(4, 1, 4096).u32(0).bytes(),
       "claims 4096 bytes where 4 remain"},
      {"bytes after the last opcode", ListWriter(1).vignette().raw(0).bytes(), "1 bytes follow its last opcode"},
      {"gain grid larger than its bytes", ListWriter(1).gain_map(1000, 1000, 1, six).bytes(), "does not fit"},
      {"gain grid count overflowing", ListWriter(1).gain_map(0xFFFFFFFF, 0xFFFFFFFF, 4, six).bytes(), "does not fit"},
      {"gain map planes beyond an image", ListWriter(1).gain_map(2, 3, 7, six).bytes(), "more planes"},
      {"gain map zero spacing", ListWriter(1).gain_map(2, 3, 1, six, 0.0).bytes(), "spacing"},
      {"gain map zero pitch", ListWriter(1).gain_map(2, 3, 1, six, 0.5, 0).bytes(), "zero pitch"},
      {"gain map NaN gain", ListWriter(1).gain_map(2, 3, 1, {1, 1, nan, 1, 1, 1}).bytes(), "gain"},
      {"gain map negative gain", ListWriter(1).gain_map(2, 3, 1, {1, 1, -2, 1, 1, 1}).bytes(), "gain"},
      {"gain map shorter than its header", ListWriter(1).header(9, 0, 8).u32(0).u32(0).bytes(), "shorter"},
      {"warp without planes", ListWriter(1).warp(0).bytes(), "names 0 planes"},
      {"warp with five planes", ListWriter(1).warp(5).bytes(), "names 5 planes"},
      {"warp byte count off",
       ListWriter(1).warp(1, 0.5, 4 + 48 + 16 + 8).raw(0).raw(0).raw(0).raw(0).raw(0).raw(0).raw(0).raw(0).bytes(),
       "instead of 68"},
      {"warp centre outside", ListWriter(1).warp(1, 1.5).bytes(), "optical centre"},
      {"vignette size", ListWriter(1).vignette(48).bytes(), "instead of 56"},
      {"more corrections than any lens needs", many.bytes(), "more than 64 corrections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DngOpcodeList list = parse_dng_opcode_list(c.bytes, OpcodeStage::list2);
    EXPECT_TRUE(list.refused);
    EXPECT_TRUE(list.opcodes.empty());
    ASSERT_EQ(list.warnings.size(), 1U);
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(list.warnings[0].rfind("DNG OpcodeList2 is malformed (", 0), 0U) << list.warnings[0];
    EXPECT_NE(list.warnings[0].find(c.why), std::string::npos) << list.warnings[0];
    EXPECT_NE(list.warnings[0].find("none of its lens corrections are applied"), std::string::npos);
  }
}

TEST(DngOpcodeList, SkippedOpcodesDoNotFloodTheReport) {
  // 20 made-up opcodes, each twice, and one correction after them: eight texts, then a count of the other
  // twelve opcodes twice over.
  ListWriter list(41);
  for (std::uint32_t id = 100; id < 120; ++id) list.unknown(id, 0, 4).unknown(id, 0, 4);
  list.vignette();
  const DngOpcodeList parsed = parse_dng_opcode_list(list.bytes(), OpcodeStage::list1);
  ASSERT_FALSE(parsed.refused);
  EXPECT_EQ(parsed.opcodes.size(), 1U);
  ASSERT_EQ(parsed.warnings.size(), 9U);
  EXPECT_NE(parsed.warnings[0].find("opcode 100 is marked as required"), std::string::npos) << parsed.warnings[0];
  // The eighth text names opcode 107, not 103, so the two copies of an opcode share one text.
  EXPECT_NE(parsed.warnings[7].find("opcode 107 is marked"), std::string::npos) << parsed.warnings[7];
  // The eight texts account for 16 of the 40 skipped opcodes, which leaves 24; the count is of
  // opcodes, not of distinct texts.
  EXPECT_EQ(parsed.warnings[8], "DNG OpcodeList1: 24 more opcodes skipped.");
}

TEST(DngOpcodeList, SinglePointAxesNeedNoSpacing) {
  // One map point along an axis: its spacing and origin mean nothing (a uniform gain), so a zero there is
  // not a fault.
  const auto bytes = ListWriter(1).gain_map(1, 1, 1, {2.0F}, 0.0).bytes();
  const DngOpcodeList list = parse_dng_opcode_list(bytes, OpcodeStage::list2);
  ASSERT_FALSE(list.refused) << list.warnings.front();
  const auto& gain = std::get<GainMapOpcode>(list.opcodes.at(0).parameters);
  // The list holds 0.0 here and the parser puts 1.0 in its place. The same zero on a grid of 2 x 3
  // points gets the list refused.
  EXPECT_EQ(gain.spacing_v, 1.0);
  EXPECT_EQ(gain.spacing_h, 1.0);
}

TEST(DngOpcodeList, NamesOpcodesAndLists) {
  EXPECT_EQ(dng_opcode_name(1), "WarpRectilinear");
  EXPECT_EQ(dng_opcode_name(9), "GainMap");
  EXPECT_EQ(dng_opcode_name(14), "WarpRectilinear2");
  // Numbers without a known name fall back to the number itself, which is the form the skip
  // warnings use.
  EXPECT_EQ(dng_opcode_name(0), "opcode 0");
  EXPECT_EQ(dng_opcode_name(99), "opcode 99");
  EXPECT_EQ(opcode_list_name(OpcodeStage::list1), "OpcodeList1");
}

}  // namespace
}  // namespace glintrove::imaging
