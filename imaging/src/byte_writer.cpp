/*
 * Appends integers and raw bytes to a growing buffer, or overwrites integers in place after a
 * bounds check, in either byte order.
 */
#include "glintrove/imaging/byte_writer.h"

namespace glintrove::imaging {

namespace {

std::span<std::uint8_t> checked_field(std::span<std::uint8_t> window, std::size_t at, std::size_t size) {
  // Testing the offset first keeps the subtraction from wrapping: in 10 bytes, offset 9 with size
  // 2 throws because 2 > 1.
  if (at > window.size() || size > window.size() - at) throw FormatError("store beyond end of data");
  return window.subspan(at, size);
}

}  // namespace

void store_u16(std::span<std::uint8_t> window, std::size_t at, ByteOrder order, std::uint16_t v) {
  const auto field = checked_field(window, at, 2);
  const auto hi = static_cast<std::uint8_t>(v >> 8);
  const auto lo = static_cast<std::uint8_t>(v & 0xFF);
  field[0] = order == ByteOrder::big_endian ? hi : lo;
  field[1] = order == ByteOrder::big_endian ? lo : hi;
}

void store_u32(std::span<std::uint8_t> window, std::size_t at, ByteOrder order, std::uint32_t v) {
  // Checking all four bytes before storing either half means a failing store changes nothing.
  const auto field = checked_field(window, at, 4);
  const auto hi = static_cast<std::uint16_t>(v >> 16);
  const auto lo = static_cast<std::uint16_t>(v & 0xFFFF);
  // 0x11223344 becomes 11 22 33 44 in big-endian order and 44 33 22 11 in little-endian order.
  store_u16(field, 0, order, order == ByteOrder::big_endian ? hi : lo);
  store_u16(field, 2, order, order == ByteOrder::big_endian ? lo : hi);
}

void ByteWriter::u16(std::uint16_t v) { append_u16(bytes_, order_, v); }

void ByteWriter::u32(std::uint32_t v) { append_u32(bytes_, order_, v); }

void ByteWriter::append(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void ByteWriter::append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }

// The field must already have been appended: patching never grows the buffer and throws
// FormatError past its end.
void ByteWriter::patch_u16(std::size_t at, std::uint16_t v) { store_u16(bytes_, at, order_, v); }

void ByteWriter::patch_u32(std::size_t at, std::uint32_t v) { store_u32(bytes_, at, order_, v); }

}  // namespace glintrove::imaging
