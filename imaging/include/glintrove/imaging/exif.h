#pragma once
// A reader of TIFF-structured metadata (TIFF 6.0, EXIF 2.3 / CIPA DC-008): the EXIF payload of a JPEG
// (the bytes after "Exif\0\0") or a whole TIFF-based file such as a DNG. It reads IFD0, the Exif, GPS and
// interoperability sub-IFDs and IFD1, and keeps every entry's type, count and raw value bytes in the
// file's byte order, so that a writer can copy values unchanged.
// Damaged data never leads to a read out of bounds: entries whose value lies outside the data, with an
// unknown type or a size that overflows are skipped; IFDs that loop back or lie outside are ignored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "glintrove/imaging/byte_reader.h"

namespace glintrove::imaging {

namespace exif_tag {
inline constexpr std::uint16_t ORIENTATION = 274;
inline constexpr std::uint16_t MAKE = 271;
inline constexpr std::uint16_t MODEL = 272;
inline constexpr std::uint16_t EXIF_IFD_POINTER = 34665;
inline constexpr std::uint16_t GPS_IFD_POINTER = 34853;
inline constexpr std::uint16_t INTEROPERABILITY_IFD_POINTER = 40965;
}  // namespace exif_tag

// TIFF field types.
enum class ExifType : std::uint16_t {
  byte = 1,
  ascii = 2,
  short_ = 3,
  long_ = 4,
  rational = 5,
  sbyte = 6,
  undefined = 7,
  sshort = 8,
  slong = 9,
  srational = 10,
  float_ = 11,
  double_ = 12,
  ifd = 13
};

// Size in bytes of one value of a TIFF type; 0 for a type this reader does not know.
[[nodiscard]] std::size_t exif_type_size(std::uint16_t type);

struct Rational {
  std::int64_t numerator = 0;
  std::int64_t denominator = 0;
  // numerator / denominator; NaN when the denominator is 0 (0/0 occurs in real files).
  [[nodiscard]] double value() const;
};

struct ExifEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> value;  // count x type size bytes, in `order`
  ByteOrder order = ByteOrder::big_endian;

  // Text of an ASCII entry up to its first NUL; none for another type.
  [[nodiscard]] std::optional<std::string> as_ascii() const;
  // Values of a BYTE, SHORT, LONG or IFD entry; none for another type.
  [[nodiscard]] std::optional<std::vector<std::uint32_t>> as_unsigned() const;
  // Values of an SBYTE, SSHORT or SLONG entry, or of an unsigned integer entry; none otherwise.
  [[nodiscard]] std::optional<std::vector<std::int64_t>> as_integers() const;
  // Values of a RATIONAL or SRATIONAL entry; none for another type.
  [[nodiscard]] std::optional<std::vector<Rational>> as_rationals() const;
};

struct ExifIfd {
  std::vector<ExifEntry> entries;  // in file order
  // The first entry with `tag`, or nullptr.
  [[nodiscard]] const ExifEntry* find(std::uint16_t tag) const;
};

struct ExifData {
  ByteOrder order = ByteOrder::big_endian;
  ExifIfd ifd0;
  ExifIfd exif;     // via tag 34665 of IFD0
  ExifIfd gps;      // via tag 34853 of IFD0
  ExifIfd interop;  // via tag 40965 of the Exif IFD
  ExifIfd ifd1;     // the next IFD after IFD0 (thumbnail)

  // Parses a TIFF structure ("II*\0" or "MM\0*", offset of IFD0). Throws FormatError when the header
  // is not TIFF or IFD0 cannot be read; damage further in is skipped as described above.
  [[nodiscard]] static ExifData parse(std::span<const std::uint8_t> tiff);
};

// The Orientation (274) of IFD0 as 1..8; 1 when the data cannot be parsed, the tag is absent, not an
// integer, or outside 1..8.
[[nodiscard]] int read_orientation(std::span<const std::uint8_t> tiff);

}  // namespace glintrove::imaging
