#pragma once
// The one way file bytes are parsed: a window over a byte span that knows its bounds and byte order.
// Every read checks its bounds and throws FormatError instead of reading past the end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace glintrove::imaging {

// A parse failure of file bytes; what() is the exact text to show.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ByteOrder { big_endian, little_endian };

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes, ByteOrder order = ByteOrder::big_endian)
      : bytes_(bytes), order_(order) {}

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }
  [[nodiscard]] ByteOrder order() const { return order_; }
  void set_order(ByteOrder order) { order_ = order; }
  void seek(std::size_t offset) {
    if (offset > bytes_.size()) throw FormatError("offset beyond end of data");
    pos_ = offset;
  }
  void skip(std::size_t n) { seek(checked_end(n)); }

  [[nodiscard]] std::uint8_t u8() { return bytes_[advance(1)]; }
  [[nodiscard]] std::uint16_t u16() {
    const std::size_t p = advance(2);
    return order_ == ByteOrder::big_endian ? static_cast<std::uint16_t>(bytes_[p] << 8 | bytes_[p + 1])
                                           : static_cast<std::uint16_t>(bytes_[p + 1] << 8 | bytes_[p]);
  }
  [[nodiscard]] std::uint32_t u32() {
    const std::uint32_t a = u16();
    const std::uint32_t b = u16();
    return order_ == ByteOrder::big_endian ? (a << 16 | b) : (b << 16 | a);
  }
  [[nodiscard]] std::int32_t s32() { return static_cast<std::int32_t>(u32()); }
  // `n` bytes from the current position, as a span into the underlying data.
  [[nodiscard]] std::span<const std::uint8_t> bytes(std::size_t n) { return bytes_.subspan(advance(n), n); }
  // A reader over [offset, offset + length) of this window, same byte order; it cannot leave that window.
  [[nodiscard]] ByteReader sub_reader(std::size_t offset, std::size_t length) const {
    if (offset > bytes_.size() || length > bytes_.size() - offset) throw FormatError("sub-range beyond end of data");
    return ByteReader(bytes_.subspan(offset, length), order_);
  }
  [[nodiscard]] std::span<const std::uint8_t> window() const { return bytes_; }

 private:
  std::size_t checked_end(std::size_t n) const {
    if (n > bytes_.size() - pos_) throw FormatError("unexpected end of data");
    return pos_ + n;
  }
  std::size_t advance(std::size_t n) {
    const std::size_t start = pos_;
    pos_ = checked_end(n);
    return start;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  ByteOrder order_;
};

// Whether `bytes` begin with the bytes of `prefix` (a signature such as "MPF\0", terminator included).
[[nodiscard]] inline bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  if (bytes.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(prefix[i])) return false;
  }
  return true;
}

}  // namespace glintrove::imaging
