/*
 * Collects TIFF directory entries in memory and writes them out as one block. The add methods
 * encode values at once in the directory's byte order and keep one entry per tag; serialize later
 * sorts the entries and places values over 4 bytes behind the table. serialized_size predicts that
 * length, so offsets can be worked out first and filled in with set_longs without moving anything.
 */
#include "tiff_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace glintrove::fixturegen::detail {

// A new tag gets an empty placeholder, which the add methods overwrite whole.
TiffEntry& TiffIfd::upsert(std::uint16_t tag) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const TiffEntry& e) { return e.tag == tag; });
  if (it != entries_.end()) return *it;
  entries_.push_back(TiffEntry{tag, TiffType::byte, 0, {}});
  return entries_.back();
}

void TiffIfd::add_shorts(std::uint16_t tag, std::span<const std::uint16_t> values) {
  ByteSink sink(order_);
  for (auto v : values) sink.u16(v);
  TiffEntry& e = upsert(tag);
  e = TiffEntry{tag, TiffType::short_, static_cast<std::uint32_t>(values.size()), std::move(sink.bytes())};
}

void TiffIfd::add_longs(std::uint16_t tag, std::span<const std::uint32_t> values) {
  ByteSink sink(order_);
  for (auto v : values) sink.u32(v);
  TiffEntry& e = upsert(tag);
  e = TiffEntry{tag, TiffType::long_, static_cast<std::uint32_t>(values.size()), std::move(sink.bytes())};
}

void TiffIfd::set_longs(std::uint16_t tag, std::span<const std::uint32_t> values) {
  TiffEntry& e = upsert(tag);
  // An absent tag fails too, because its placeholder has type byte.
  if (e.type != TiffType::long_ || e.count != values.size()) throw std::logic_error("TIFF entry size changed");
  add_longs(tag, values);
}

void TiffIfd::add_bytes(std::uint16_t tag, TiffType type, std::span<const std::uint8_t> values) {
  TiffEntry& e = upsert(tag);
  e = TiffEntry{tag, type, static_cast<std::uint32_t>(values.size()), {values.begin(), values.end()}};
}

void TiffIfd::add_ascii(std::uint16_t tag, std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // The terminating zero counts towards the entry's size: "abc" has count 4.
  bytes.push_back(0);
  add_bytes(tag, TiffType::ascii, bytes);
}

// Values alternate numerator and denominator, so the count is half the span's length.
void TiffIfd::add_rationals(std::uint16_t tag, std::span<const std::uint32_t> num_den) {
  ByteSink sink(order_);
  for (auto v : num_den) sink.u32(v);
  TiffEntry& e = upsert(tag);
  e = TiffEntry{tag, TiffType::rational, static_cast<std::uint32_t>(num_den.size() / 2), std::move(sink.bytes())};
}

void TiffIfd::add_srationals(std::uint16_t tag, std::span<const std::int32_t> num_den) {
  ByteSink sink(order_);
  for (auto v : num_den) sink.u32(static_cast<std::uint32_t>(v));
  TiffEntry& e = upsert(tag);
  e = TiffEntry{tag, TiffType::srational, static_cast<std::uint32_t>(num_den.size() / 2), std::move(sink.bytes())};
}

std::size_t TiffIfd::serialized_size() const {
  // Entry count, 12 bytes per entry and the next-directory offset. Larger values are padded to
  // even length, so 5 bytes take 6; serialize must use the same sizes.
  std::size_t size = 2 + 12 * entries_.size() + 4;
  for (const auto& e : entries_) {
    if (e.value.size() > 4) size += e.value.size() + (e.value.size() & 1);
  }
  return size;
}

void TiffIfd::serialize(ByteSink& sink, std::uint32_t next_ifd, std::size_t base) const {
  std::vector<const TiffEntry*> sorted;
  for (const auto& e : entries_) sorted.push_back(&e);
  // TIFF requires ascending tags; sorting pointers leaves entries_ untouched.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->tag < b->tag; });

  // base is the file position of the sink's first byte, which makes the offsets absolute. With
  // base 0, 8 bytes written and two entries, values start at 38.
  const std::size_t start = base + sink.bytes().size();
  std::size_t data_offset = start + 2 + 12 * sorted.size() + 4;
  sink.u16(static_cast<std::uint16_t>(sorted.size()));
  for (const TiffEntry* e : sorted) {
    sink.u16(e->tag);
    sink.u16(static_cast<std::uint16_t>(e->type));
    sink.u32(e->count);
    if (e->value.size() <= 4) {
      // Short values sit in the offset field itself, first byte first, padded with zeros.
      std::array<std::uint8_t, 4> inline_value{};
      std::copy(e->value.begin(), e->value.end(), inline_value.begin());
      sink.append(inline_value);
    } else {
      sink.u32(static_cast<std::uint32_t>(data_offset));
      data_offset += e->value.size() + (e->value.size() & 1);
    }
  }
  sink.u32(next_ifd);
  // Must follow the same order and padding as the loop above, or the stored offsets point to the
  // wrong values.
  for (const TiffEntry* e : sorted) {
    if (e->value.size() <= 4) continue;
    sink.append(e->value);
    if (e->value.size() & 1) sink.u8(0);
  }
}

std::array<std::int32_t, 2> to_srational(double value) {
  if (std::isnan(value)) return {0, 0};
  constexpr double den = 1000000.0;
  // 0.5 becomes 500000/1000000. From about 2147.48 the numerator would overflow, so larger values
  // are rounded to whole numbers over 1, and infinities end at the limit.
  if (std::abs(value) * den < 2147483647.0) return {static_cast<std::int32_t>(std::lround(value * den)), 1000000};
  return {static_cast<std::int32_t>(std::lround(std::clamp(value, -2147483647.0, 2147483647.0))), 1};
}

void write_tiff_header(ByteSink& sink) {
  if (sink.order() == ByteOrder::little_endian) {
    sink.append(std::string_view("II"));
  } else {
    sink.append(std::string_view("MM"));
  }
  sink.u16(42);
  // The first directory must start right after this 8-byte header.
  sink.u32(8);
}

}  // namespace glintrove::fixturegen::detail
