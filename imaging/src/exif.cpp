/*
 * Turns a TIFF-structured Exif block into lists of tagged entries and decodes entry values on
 * request. ExifData::parse checks the eight-byte header, then one Parser reads the directories,
 * sharing a set of visited offsets between them. A broken header or first directory throws
 * FormatError, while a broken later directory is just left empty. Entries hold copies of their raw
 * bytes together with the byte order, so the as_ methods can decode them after the input is gone.
 */
#include "glintrove/imaging/exif.h"

#include <cmath>
#include <limits>
#include <set>

namespace glintrove::imaging {
namespace {

constexpr std::size_t ENTRY_SIZE = 12;
// IFDs followed in one parse; real files have at most a handful (IFD0, Exif, GPS, Interop, IFD1).
constexpr std::size_t MAX_IFDS = 16;

struct Parser {
  // Not owned: the caller's bytes must outlive the parser. Offsets in directories and entries
  // count from the start of this span.
  std::span<const std::uint8_t> data;
  ByteOrder order;
  // Offsets of the directories already tried, including ones that failed; its size is also the
  // count checked against MAX_IFDS.
  std::set<std::uint32_t> visited;

  // Reads the IFD at `offset` into `ifd`; returns the next-IFD offset (0 when none or unreadable).
  // Throws FormatError when the IFD's count or entries lie outside the data.
  std::uint32_t read_ifd(std::uint32_t offset, ExifIfd& ifd) {
    ByteReader r(data, order);
    r.seek(offset);
    const std::uint16_t count = r.u16();
    // Checked before the loop so that a bad count fails at once: a count of 10 needs 120 bytes, so
    // with 100 left this throws and no entry is stored.
    if (std::size_t(count) * ENTRY_SIZE > r.remaining()) throw FormatError("IFD entries beyond end of data");
    for (std::uint16_t i = 0; i < count; ++i) {
      ExifEntry e;
      e.order = order;
      e.tag = r.u16();
      e.type = r.u16();
      e.count = r.u32();
      const std::span<const std::uint8_t> inline_value = r.bytes(4);
      const std::size_t unit = exif_type_size(e.type);
      // All 12 bytes of the entry have been consumed by now, so skipping it leaves the reader at
      // the next entry.
      if (unit == 0) continue;  // unknown type: its size cannot be known
      // Widened to 64 bits because a unit of 8 with a large 32-bit count would wrap and could pass
      // the range check below.
      const std::uint64_t size = std::uint64_t(unit) * e.count;
      if (size <= 4) {
        // Values of up to four bytes sit in the entry itself, from its first byte on. One 2-byte
        // value keeps two bytes and drops the padding; a count of 0 gives an empty value.
        e.value.assign(inline_value.begin(), inline_value.begin() + static_cast<std::ptrdiff_t>(size));
      } else {
        const std::uint32_t value_offset = ByteReader(inline_value, order).u32();
        // The first test keeps the subtraction from wrapping. With 100 bytes of data and offset
        // 90, a 16-byte value exceeds the 10 left and the entry is dropped.
        if (value_offset > data.size() || size > data.size() - value_offset) continue;  // out of range
        const auto value = data.subspan(value_offset, static_cast<std::size_t>(size));
        e.value.assign(value.begin(), value.end());
      }
      ifd.entries.push_back(std::move(e));
    }
    return r.remaining() >= 4 ? r.u32() : 0;
  }

  // A sub-IFD: read when its offset is new and readable, left empty otherwise.
  void read_sub_ifd(const ExifIfd& parent, std::uint16_t pointer_tag, ExifIfd& out) {
    const ExifEntry* pointer = parent.find(pointer_tag);
    if (pointer == nullptr) return;
    const auto offsets = pointer->as_unsigned();
    if (!offsets || offsets->size() != 1) return;
    read_optional((*offsets)[0], out);
  }

  std::uint32_t read_optional(std::uint32_t offset, ExifIfd& out) {
    // The limit is tested before the insert, so the set never outgrows it. A repeated offset makes
    // the insert fail, which stops directories that point back at each other from being read
    // again.
    if (offset == 0 || visited.size() >= MAX_IFDS || !visited.insert(offset).second) return 0;
    try {
      return read_ifd(offset, out);
    } catch (const FormatError&) {
      out.entries.clear();
      return 0;
    }
  }
};

template <typename T>
std::vector<T> read_values(const ExifEntry& e, auto read_one) {
  ByteReader r(e.value, e.order);
  std::vector<T> out;
  const std::size_t unit = exif_type_size(e.type);
  // Counts whole values in the stored bytes, so 6 bytes of a 2-byte type give 3. `read_one` must
  // consume exactly one unit per call.
  const std::size_t n = unit == 0 ? 0 : e.value.size() / unit;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(read_one(r));
  return out;
}

}  // namespace

std::size_t exif_type_size(std::uint16_t type) {
  switch (static_cast<ExifType>(type)) {
    case ExifType::byte:
    case ExifType::ascii:
    case ExifType::sbyte:
    case ExifType::undefined:
      return 1;
    case ExifType::short_:
    case ExifType::sshort:
      return 2;
    case ExifType::long_:
    case ExifType::slong:
    case ExifType::float_:
    case ExifType::ifd:
      return 4;
    case ExifType::rational:
    case ExifType::srational:
    case ExifType::double_:
      return 8;
  }
  // Callers treat zero as "unknown type": read_ifd drops the entry and read_values returns no
  // values.
  return 0;
}

double Rational::value() const {
  // NaN makes ordinary range comparisons on the result false, so callers must test for it.
  if (denominator == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

std::optional<std::string> ExifEntry::as_ascii() const {
  if (type != static_cast<std::uint16_t>(ExifType::ascii)) return std::nullopt;
  std::string text(value.begin(), value.end());
  // Text ends at the first NUL; without one, all bytes are kept.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

std::optional<std::vector<std::uint32_t>> ExifEntry::as_unsigned() const {
  switch (static_cast<ExifType>(type)) {
    case ExifType::byte:
      return read_values<std::uint32_t>(*this, [](ByteReader& r) { return std::uint32_t{r.u8()}; });
    case ExifType::short_:
      return read_values<std::uint32_t>(*this, [](ByteReader& r) { return std::uint32_t{r.u16()}; });
    case ExifType::long_:
    case ExifType::ifd:
      return read_values<std::uint32_t>(*this, [](ByteReader& r) { return r.u32(); });
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<std::int64_t>> ExifEntry::as_integers() const {
  switch (static_cast<ExifType>(type)) {
    case ExifType::sbyte:
      return read_values<std::int64_t>(*this,
                                       [](ByteReader& r) { return std::int64_t{static_cast<std::int8_t>(r.u8())}; });
    case ExifType::sshort:
      return read_values<std::int64_t>(*this,
                                       [](ByteReader& r) { return std::int64_t{static_cast<std::int16_t>(r.u16())}; });
    case ExifType::slong:
      return read_values<std::int64_t>(*this, [](ByteReader& r) { return std::int64_t{r.s32()}; });
    default: {
      // Unsigned types share the other decoder; 64 bits hold every 32-bit unsigned value without a
      // sign change.
      auto values = as_unsigned();
      if (!values) return std::nullopt;
      return std::vector<std::int64_t>(values->begin(), values->end());
    }
  }
}

std::optional<std::vector<Rational>> ExifEntry::as_rationals() const {
  if (type == static_cast<std::uint16_t>(ExifType::rational)) {
    return read_values<Rational>(*this, [](ByteReader& r) {
      const std::int64_t n = r.u32();
      return Rational{n, std::int64_t{r.u32()}};
    });
  }
  if (type == static_cast<std::uint16_t>(ExifType::srational)) {
    return read_values<Rational>(*this, [](ByteReader& r) {
      const std::int64_t n = r.s32();
      return Rational{n, std::int64_t{r.s32()}};
    });
  }
  return std::nullopt;
}

// With duplicate tags the first entry wins. The pointer refers into `entries` and is invalid once
// that vector reallocates.
const ExifEntry* ExifIfd::find(std::uint16_t tag) const {
  for (const auto& e : entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

ExifData ExifData::parse(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) throw FormatError("TIFF header truncated");
  ExifData out;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    out.order = ByteOrder::little_endian;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    out.order = ByteOrder::big_endian;
  } else {
    throw FormatError("not a TIFF header");
  }
  ByteReader r(tiff, out.order);
  r.skip(2);
  // Read in the order just chosen, so after "II" the bytes 2A 00 give 42, while 00 2A give 10752
  // and are rejected.
  if (r.u16() != 42) throw FormatError("not a TIFF header");
  const std::uint32_t ifd0_offset = r.u32();

  Parser p{tiff, out.order, {}};
  // Registered by hand because read_ifd is called directly here, letting its FormatError reach the
  // caller; a later pointer back to this directory is then ignored.
  p.visited.insert(ifd0_offset);
  const std::uint32_t next = p.read_ifd(ifd0_offset, out.ifd0);
  p.read_sub_ifd(out.ifd0, exif_tag::EXIF_IFD_POINTER, out.exif);
  p.read_sub_ifd(out.ifd0, exif_tag::GPS_IFD_POINTER, out.gps);
  // Must follow the read of `out.exif`, which holds the pointer looked up here.
  p.read_sub_ifd(out.exif, exif_tag::INTEROPERABILITY_IFD_POINTER, out.interop);
  p.read_optional(next, out.ifd1);
  return out;
}

int read_orientation(std::span<const std::uint8_t> tiff) {
  try {
    const ExifData data = ExifData::parse(tiff);
    const ExifEntry* entry = data.ifd0.find(exif_tag::ORIENTATION);
    if (entry == nullptr) return 1;
    const auto values = entry->as_integers();
    if (!values || values->empty()) return 1;
    const std::int64_t v = values->front();
    // Values outside 1 to 8 fall back to 1, as do a missing tag and unreadable data: a stored 9
    // returns 1.
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  } catch (const FormatError&) {
    return 1;
  }
}

}  // namespace glintrove::imaging
