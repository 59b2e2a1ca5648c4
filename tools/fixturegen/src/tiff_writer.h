#pragma once
// A small TIFF 6.0 directory writer for the fixtures' DNG, EXIF and MPF structures.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/byte_writer.h"

namespace glintrove::fixturegen::detail {

using imaging::ByteOrder;

enum class TiffType : std::uint16_t {
  byte = 1,
  ascii = 2,
  short_ = 3,
  long_ = 4,
  rational = 5,
  undefined = 7,
  srational = 10,
};

struct TiffEntry {
  std::uint16_t tag = 0;
  TiffType type = TiffType::byte;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> value;  // already in the writer's byte order
};

// Appends integers in one byte order.
using ByteSink = imaging::ByteWriter;

// One image file directory: entries are kept sorted by tag when serialised.
class TiffIfd {
 public:
  explicit TiffIfd(ByteOrder order) : order_(order) {}

  void add_shorts(std::uint16_t tag, std::span<const std::uint16_t> values);
  void add_short(std::uint16_t tag, std::uint16_t value) { add_shorts(tag, std::span(&value, 1)); }
  void add_longs(std::uint16_t tag, std::span<const std::uint32_t> values);
  void add_long(std::uint16_t tag, std::uint32_t value) { add_longs(tag, std::span(&value, 1)); }
  void add_bytes(std::uint16_t tag, TiffType type, std::span<const std::uint8_t> values);
  void add_ascii(std::uint16_t tag, std::string_view text);  // NUL terminator added
  // Rationals as numerator/denominator pairs.
  void add_rationals(std::uint16_t tag, std::span<const std::uint32_t> num_den);
  void add_srationals(std::uint16_t tag, std::span<const std::int32_t> num_den);
  // Replaces the value of an existing LONG entry (same count), e.g. an offset known only after layout.
  void set_longs(std::uint16_t tag, std::span<const std::uint32_t> values);

  // Bytes taken by the directory and its out-of-line values; independent of the values themselves.
  [[nodiscard]] std::size_t serialized_size() const;
  // Appends the directory, which must start at file offset `sink.bytes().size()` (plus `base`), followed
  // by its out-of-line values. `next_ifd` is the offset of the following directory (0: none).
  void serialize(ByteSink& sink, std::uint32_t next_ifd, std::size_t base = 0) const;

 private:
  TiffEntry& upsert(std::uint16_t tag);
  ByteOrder order_;
  std::vector<TiffEntry> entries_;
};

// A signed rational close to `value` (denominator 1000000 within range); NaN gives 0/0.
[[nodiscard]] std::array<std::int32_t, 2> to_srational(double value);

// "II*\0" / "MM\0*" followed by the first directory's offset 8.
void write_tiff_header(ByteSink& sink);

}  // namespace glintrove::fixturegen::detail
