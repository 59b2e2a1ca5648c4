/*
 * Builds the payloads of a camera JPEG's APPn segments (EXIF, ICC, XMP, Photoshop, maker, JFIF,
 * Adobe and MPF) as byte vectors, without the segment marker and length. Multi-byte numbers are
 * big-endian throughout. The EXIF and MPF payloads wrap a small TIFF structure built from IFDs,
 * while the others are appended field by field. Where a format stores offsets or sizes ahead of
 * the data, the later parts are measured or built first.
 */
#include "camera_segments.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "tiff_writer.h"

namespace glintrove::fixturegen::detail {
namespace {

// EXIF 2.32 / TIFF 6.0 tag numbers.
constexpr std::uint16_t TAG_MAKE = 271;
constexpr std::uint16_t TAG_MODEL = 272;
constexpr std::uint16_t TAG_ORIENTATION = 274;
constexpr std::uint16_t TAG_X_RESOLUTION = 282;
constexpr std::uint16_t TAG_Y_RESOLUTION = 283;
constexpr std::uint16_t TAG_RESOLUTION_UNIT = 296;
constexpr std::uint16_t TAG_DATE_TIME = 306;
constexpr std::uint16_t TAG_YCBCR_POSITIONING = 531;
constexpr std::uint16_t TAG_EXIF_IFD = 34665;
constexpr std::uint16_t TAG_EXPOSURE_TIME = 33434;
constexpr std::uint16_t TAG_F_NUMBER = 33437;
constexpr std::uint16_t TAG_ISO = 34855;
constexpr std::uint16_t TAG_EXIF_VERSION = 36864;
constexpr std::uint16_t TAG_DATE_TIME_ORIGINAL = 36867;
constexpr std::uint16_t TAG_DATE_TIME_DIGITIZED = 36868;
constexpr std::uint16_t TAG_COMPONENTS_CONFIGURATION = 37121;
constexpr std::uint16_t TAG_FOCAL_LENGTH = 37386;
constexpr std::uint16_t TAG_FLASHPIX_VERSION = 40960;
constexpr std::uint16_t TAG_COLOR_SPACE = 40961;
constexpr std::uint16_t TAG_PIXEL_X_DIMENSION = 40962;
constexpr std::uint16_t TAG_PIXEL_Y_DIMENSION = 40963;
constexpr std::uint16_t TAG_LENS_MODEL = 42036;

// CIPA DC-007 MP index tags and the attribute of a baseline primary that is the representative image.
constexpr std::uint16_t TAG_MP_VERSION = 0xB000;
constexpr std::uint16_t TAG_MP_NUMBER_OF_IMAGES = 0xB001;
constexpr std::uint16_t TAG_MP_ENTRY = 0xB002;
constexpr std::uint32_t MP_ATTRIBUTE_REPRESENTATIVE_PRIMARY = 0x20030000;
constexpr std::uint32_t MP_ATTRIBUTE_LARGE_THUMBNAIL = 0x00010001;

// The bytes are copied into the grown vector rather than inserted from the characters: g++ 12 at -O3
// takes vector<uint8_t>::insert of a char range for an overflow (-Wstringop-overflow, a false positive).
void append(Bytes& out, std::string_view s) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (s.empty()) return;
  const std::size_t at = out.size();
  // Resizing may reallocate, so the target address is taken afterwards and s must not point into
  // out.
  out.resize(at + s.size());
  std::memcpy(out.data() + at, s.data(), s.size());
}

void put_u32_be(Bytes& out, std::uint32_t v) { imaging::append_u32(out, ByteOrder::big_endian, v); }
void put_u16_be(Bytes& out, std::uint16_t v) { imaging::append_u16(out, ByteOrder::big_endian, v); }
// Aligns to the vector's own start, so offsets in the finished profile are aligned only if the
// vector is placed at a multiple of four.
void pad4(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}
// Signed fixed point with 16 fraction bits: 0.9642 * 65536 = 63189.8 rounds to 63190, or 0xF6D6.
// Going through int32 keeps negative values in two's complement; v has to lie within -32768 to
// just under 32768.
std::uint32_t s15fixed16(double v) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * 65536.0)));
}

}  // namespace

Bytes exif_app1_payload(const CameraExif& exif, int orientation, int width, int height) {
  const ByteOrder order = ByteOrder::big_endian;
  TiffIfd ifd0(order);
  // An empty string leaves its tag out instead of writing an empty value; the date and lens model
  // below follow the same rule.
  if (!exif.make.empty()) ifd0.add_ascii(TAG_MAKE, exif.make);
  if (!exif.model.empty()) ifd0.add_ascii(TAG_MODEL, exif.model);
  ifd0.add_short(TAG_ORIENTATION, static_cast<std::uint16_t>(orientation));
  const std::array<std::uint32_t, 2> dpi{72, 1};
  ifd0.add_rationals(TAG_X_RESOLUTION, dpi);
  ifd0.add_rationals(TAG_Y_RESOLUTION, dpi);
  ifd0.add_short(TAG_RESOLUTION_UNIT, 2);
  if (!exif.date_time_original.empty()) ifd0.add_ascii(TAG_DATE_TIME, exif.date_time_original);
  ifd0.add_short(TAG_YCBCR_POSITIONING, 1);
  // A placeholder that reserves the entry, so that the size of IFD0 is final before the offset of
  // the EXIF IFD is worked out from it.
  ifd0.add_long(TAG_EXIF_IFD, 0);

  TiffIfd sub(order);
  sub.add_rationals(TAG_EXPOSURE_TIME, exif.exposure_time);
  sub.add_rationals(TAG_F_NUMBER, exif.f_number);
  sub.add_short(TAG_ISO, exif.iso);
  // Four ASCII digits without a terminating NUL, hence the undefined type and not an ASCII tag.
  const std::array<std::uint8_t, 4> version{'0', '2', '3', '2'};
  sub.add_bytes(TAG_EXIF_VERSION, TiffType::undefined, version);
  if (!exif.date_time_original.empty()) {
    sub.add_ascii(TAG_DATE_TIME_ORIGINAL, exif.date_time_original);
    sub.add_ascii(TAG_DATE_TIME_DIGITIZED, exif.date_time_original);
  }
  const std::array<std::uint8_t, 4> components{1, 2, 3, 0};  // Y Cb Cr
  sub.add_bytes(TAG_COMPONENTS_CONFIGURATION, TiffType::undefined, components);
  const std::array<std::uint8_t, 4> flashpix{'0', '1', '0', '0'};
  sub.add_bytes(TAG_FLASHPIX_VERSION, TiffType::undefined, flashpix);
  const std::array<std::uint32_t, 2> focal{35, 1};
  sub.add_rationals(TAG_FOCAL_LENGTH, focal);
  sub.add_short(TAG_COLOR_SPACE, 1);
  sub.add_long(TAG_PIXEL_X_DIMENSION, static_cast<std::uint32_t>(width));
  sub.add_long(TAG_PIXEL_Y_DIMENSION, static_cast<std::uint32_t>(height));
  if (!exif.lens_model.empty()) sub.add_ascii(TAG_LENS_MODEL, exif.lens_model);

  // Offsets count from the TIFF header, not from the "Exif" prefix: 8 header bytes, then the whole
  // of IFD0. This holds only while the header, IFD0 and the EXIF IFD are serialized in that order
  // with nothing between them.
  const auto sub_offset = static_cast<std::uint32_t>(8 + ifd0.serialized_size());
  ifd0.set_longs(TAG_EXIF_IFD, std::span(&sub_offset, 1));

  ByteSink tiff(order);
  write_tiff_header(tiff);
  ifd0.serialize(tiff, 0);
  sub.serialize(tiff, 0);

  Bytes out;
  // The explicit length keeps the two NULs, which a string_view made from the bare literal would
  // drop.
  append(out, std::string_view("Exif\0\0", 6));
  out.insert(out.end(), tiff.bytes().begin(), tiff.bytes().end());
  return out;
}

Bytes srgb_like_icc_profile() {
  struct Tag {
    // Has to be exactly four characters, because each table entry is counted as 12 bytes:
    // signature, offset and size.
    std::string_view signature;
    Bytes data;
  };
  auto xyz = [](double x, double y, double z) {
    Bytes b;
    append(b, "XYZ ");
    put_u32_be(b, 0);
    put_u32_be(b, s15fixed16(x));
    put_u32_be(b, s15fixed16(y));
    put_u32_be(b, s15fixed16(z));
    return b;
  };
  Bytes desc;
  {
    const std::string_view text = "Glintrove synthetic sRGB-like";
    append(desc, "desc");
    put_u32_be(desc, 0);
    // The count includes the NUL: 29 characters give 30.
    put_u32_be(desc, static_cast<std::uint32_t>(text.size() + 1));
    append(desc, text);
    desc.push_back(0);
    put_u32_be(desc, 0);  // Unicode language code
    put_u32_be(desc, 0);  // Unicode count
    put_u16_be(desc, 0);  // ScriptCode code
    desc.push_back(0);    // ScriptCode count
    // The Macintosh description is a fixed 67-byte field in this tag type, present even though its
    // count is 0.
    desc.insert(desc.end(), 67, 0);
  }
  Bytes cprt;
  append(cprt, "text");
  put_u32_be(cprt, 0);
  append(cprt, std::string_view("No copyright, synthetic test data\0", 34));
  Bytes curv;
  append(curv, "curv");
  put_u32_be(curv, 0);
  // A count of 1 means that a single gamma value follows instead of a sampled curve.
  put_u32_be(curv, 1);
  put_u16_be(curv, 0x0233);  // gamma 2.2 as u8Fixed8
  // The three colorants add up to the white point within rounding, for example Y: 0.2225 + 0.7169
  // + 0.0606 = 1, so full red, green and blue together give white.
  std::vector<Tag> tags = {
      {"desc", desc},
      {"cprt", cprt},
      {"wtpt", xyz(0.9642, 1.0, 0.8249)},
      {"rXYZ", xyz(0.4361, 0.2225, 0.0139)},
      {"gXYZ", xyz(0.3851, 0.7169, 0.0971)},
      {"bXYZ", xyz(0.1431, 0.0606, 0.7141)},
      {"rTRC", curv},
      {"gTRC", curv},
      {"bTRC", curv},
  };

  Bytes table;
  Bytes data;
  // Tag offsets count from the start of the profile: 128 header bytes, a 4-byte tag count and 12
  // bytes per entry, which makes 240 for nine tags.
  const std::size_t data_start = 128 + 4 + 12 * tags.size();
  for (const Tag& tag : tags) {
    // Padding comes before the offset is taken, and the recorded size leaves it out. The 120-byte
    // "desc" sits at 240 and the 42-byte "cprt" at 360; two zero bytes then move "wtpt" from 402
    // to 404.
    pad4(data);
    append(table, tag.signature);
    put_u32_be(table, static_cast<std::uint32_t>(data_start + data.size()));
    put_u32_be(table, static_cast<std::uint32_t>(tag.data.size()));
    data.insert(data.end(), tag.data.begin(), tag.data.end());
  }
  pad4(data);

  Bytes profile;
  const auto total = static_cast<std::uint32_t>(data_start + data.size());
  put_u32_be(profile, total);
  put_u32_be(profile, 0);           // preferred CMM
  put_u32_be(profile, 0x02100000);  // version 2.1
  // Device class, colour space and connection space, four characters each, so the spaces count.
  append(profile, "mntrRGB XYZ ");
  for (const int v : {2024, 1, 1, 0, 0, 0}) put_u16_be(profile, static_cast<std::uint16_t>(v));
  append(profile, "acsp");
  // 40 bytes are written so far; zero filling up to 64 puts the rendering intent at its fixed
  // place, and the white point follows at 68.
  profile.resize(64, 0);   // platform, flags, manufacturer, model, attributes
  put_u32_be(profile, 0);  // perceptual intent
  put_u32_be(profile, s15fixed16(0.9642));
  put_u32_be(profile, s15fixed16(1.0));
  put_u32_be(profile, s15fixed16(0.8249));
  profile.resize(128, 0);
  put_u32_be(profile, static_cast<std::uint32_t>(tags.size()));
  profile.insert(profile.end(), table.begin(), table.end());
  profile.insert(profile.end(), data.begin(), data.end());
  return profile;
}

Bytes icc_app2_payload(const Bytes& profile) {
  Bytes out;
  append(out, std::string_view("ICC_PROFILE\0", 12));
  // Chunk number and chunk count: the whole profile goes into this one segment, so it can have at
  // most 65535 - 2 - 14 = 65519 bytes.
  out.push_back(1);
  out.push_back(1);
  out.insert(out.end(), profile.begin(), profile.end());
  return out;
}

Bytes xmp_app1_payload(const CameraExif& exif) {
  std::string date = exif.date_time_original;
  // EXIF "YYYY:MM:DD HH:MM:SS" to XMP "YYYY-MM-DDTHH:MM:SS".
  if (date.size() == 19) {
    date[4] = '-';
    date[7] = '-';
    date[10] = 'T';
  }
  Bytes out;
  append(out, std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
  // The escaped bytes are the UTF-8 byte order mark, by which a reader recognises the packet's
  // encoding.
  append(out, "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n");
  append(out, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n");
  append(out, " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n");
  append(out, "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"");
  append(out, " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"");
  append(out, " xmp:Rating=\"3\" xmp:Label=\"Red\" xmp:CreatorTool=\"Glintrove fixturegen\"");
  if (!date.empty()) {
    append(out, " xmp:CreateDate=\"");
    append(out, date);
    append(out, "\"");
  }
  // The leading ">" closes the Description start tag, left open so that the date attribute could
  // be added or omitted. The "&amp;" makes one keyword depend on entity decoding.
  append(
      out,
      ">\n   <dc:subject>\n    <rdf:Bag>\n     <rdf:li>synthetic</rdf:li>\n     <rdf:li>test &amp; bench</rdf:li>\n");
  append(
      out,
      "    </rdf:Bag>\n   </dc:subject>\n   <dc:creator>\n    <rdf:Seq>\n     <rdf:li>Fixture Photographer</rdf:li>\n");
  append(out,
         "    </rdf:Seq>\n   </dc:creator>\n  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>");
  return out;
}

Bytes photoshop_app13_payload() {
  const std::string_view caption = "Synthetic test scene";
  Bytes iptc = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x04};  // IPTC 2:00 record version 4
  iptc.insert(iptc.end(), {0x1C, 0x02, 0x78});              // IPTC 2:120 caption
  // Each IPTC dataset is 0x1C, record, dataset number, 16-bit length and data. The 20-character
  // caption brings the block to 7 + 5 + 20 = 32 bytes.
  put_u16_be(iptc, static_cast<std::uint16_t>(caption.size()));
  append(iptc, caption);

  Bytes out;
  append(out, std::string_view("Photoshop 3.0\0", 14));
  append(out, "8BIM");
  put_u16_be(out, 0x0404);  // IPTC-NAA resource
  out.push_back(0);         // empty Pascal name, padded to even
  out.push_back(0);
  put_u32_be(out, static_cast<std::uint32_t>(iptc.size()));
  out.insert(out.end(), iptc.begin(), iptc.end());
  // Resource data is padded to an even length, and the size field above does not count the pad
  // byte. The present 32 bytes need none, but a caption of odd length would.
  if (iptc.size() & 1) out.push_back(0);
  return out;
}

Bytes maker_app9_payload() {
  Bytes out;
  append(out, std::string_view("GLINTROVE-MAKER\0", 16));
  // A repeatable pattern starting 11, 48, 85; as 37 is odd, the 48 values are all different.
  for (std::uint32_t i = 0; i < 48; ++i) out.push_back(static_cast<std::uint8_t>((i * 37u + 11u) & 0xFF));
  return out;
}

Bytes jfif_app0_payload() {
  Bytes out;
  append(out, std::string_view("JFIF\0", 5));
  out.push_back(1);  // version 1.01
  out.push_back(1);
  out.push_back(1);  // density in dots per inch
  put_u16_be(out, 72);
  put_u16_be(out, 72);
  out.push_back(0);  // no thumbnail
  out.push_back(0);
  return out;
}

Bytes adobe_app14_payload() {
  Bytes out;
  // Unlike the other identifiers, this one has no NUL after it; the version follows directly, for
  // 12 bytes in all.
  append(out, "Adobe");
  put_u16_be(out, 100);  // DCTEncodeVersion
  put_u16_be(out, 0);    // flags0
  put_u16_be(out, 0);    // flags1
  out.push_back(1);      // colour transform: YCbCr
  return out;
}

// The preview offset counts from the TIFF header that follows "MPF\0", not from the start of the
// file. The payload's length does not depend on the three arguments, since they fill fixed-width
// fields.
Bytes mpf_app2_payload(std::uint32_t primary_size, std::uint32_t preview_size, std::uint32_t preview_offset) {
  Bytes entries;
  put_u32_be(entries, MP_ATTRIBUTE_REPRESENTATIVE_PRIMARY);
  put_u32_be(entries, primary_size);
  // The first image's offset is 0 by definition in an MP index; the two 16-bit zeros after it say
  // that no dependent images are listed.
  put_u32_be(entries, 0);
  put_u16_be(entries, 0);
  put_u16_be(entries, 0);
  put_u32_be(entries, MP_ATTRIBUTE_LARGE_THUMBNAIL);
  put_u32_be(entries, preview_size);
  put_u32_be(entries, preview_offset);
  put_u16_be(entries, 0);
  put_u16_be(entries, 0);

  TiffIfd index(ByteOrder::big_endian);
  const std::array<std::uint8_t, 4> version{'0', '1', '0', '0'};
  index.add_bytes(TAG_MP_VERSION, TiffType::undefined, version);
  // Must agree with the entries above, which take 16 bytes per image, 32 in total.
  index.add_long(TAG_MP_NUMBER_OF_IMAGES, 2);
  index.add_bytes(TAG_MP_ENTRY, TiffType::undefined, entries);

  ByteSink header(ByteOrder::big_endian);
  write_tiff_header(header);
  index.serialize(header, 0);

  Bytes out;
  append(out, std::string_view("MPF\0", 4));
  out.insert(out.end(), header.bytes().begin(), header.bytes().end());
  return out;
}

}  // namespace glintrove::fixturegen::detail
