#pragma once
// The twin of ByteReader: bytes written in one byte order, appended to a buffer or stored in place into a
// window that the store cannot leave.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "glintrove/imaging/byte_reader.h"

namespace glintrove::imaging {

// Appends integers and bytes in one byte order.
class ByteWriter {
 public:
  explicit ByteWriter(ByteOrder order = ByteOrder::big_endian) : order_(order) {}

  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  // Overwrites bytes already written, at `at`; throws FormatError when they do not all lie in what was written.
  void patch_u16(std::size_t at, std::uint16_t v);
  void patch_u32(std::size_t at, std::uint32_t v);

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] ByteOrder order() const { return order_; }
  [[nodiscard]] std::vector<std::uint8_t>& bytes() { return bytes_; }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  ByteOrder order_;
  std::vector<std::uint8_t> bytes_;
};

// Appends `v` to `out` in `order`.
inline void append_u16(std::vector<std::uint8_t>& out, ByteOrder order, std::uint16_t v) {
  const auto hi = static_cast<std::uint8_t>(v >> 8);
  const auto lo = static_cast<std::uint8_t>(v & 0xFF);
  out.push_back(order == ByteOrder::big_endian ? hi : lo);
  out.push_back(order == ByteOrder::big_endian ? lo : hi);
}
inline void append_u32(std::vector<std::uint8_t>& out, ByteOrder order, std::uint32_t v) {
  const auto hi = static_cast<std::uint16_t>(v >> 16);
  const auto lo = static_cast<std::uint16_t>(v & 0xFFFF);
  append_u16(out, order, order == ByteOrder::big_endian ? hi : lo);
  append_u16(out, order, order == ByteOrder::big_endian ? lo : hi);
}

// Stores `v` at `at` in `order`; throws FormatError when the bytes do not all lie within `window`.
void store_u16(std::span<std::uint8_t> window, std::size_t at, ByteOrder order, std::uint16_t v);
void store_u32(std::span<std::uint8_t> window, std::size_t at, ByteOrder order, std::uint32_t v);

}  // namespace glintrove::imaging
