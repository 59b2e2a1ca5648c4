#pragma once
// XMP packets (XMP specification part 1: RDF/XML serialization; part 3: storage in JPEG files) read as
// their top-level properties and written back as one rdf:Description. XMP found in a file is outside
// input: the reader is a small XML parser of its own that knows no document type declaration (so no
// entity can be declared, let alone fetched) and refuses input beyond fixed limits of size and nesting.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/imaging/xml.h"

namespace glintrove::imaging {

inline constexpr std::string_view RDF_NAMESPACE = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view XMP_NOTE_NAMESPACE = "http://ns.adobe.com/xmp/note/";

// Limits of the reader. A JPEG's standard packet is below 64 KiB; extended XMP can hold megabytes
// (depth maps, edit histories) but not more than this.
inline constexpr std::size_t XMP_MAX_PACKET_BYTES = std::size_t{32} * 1024 * 1024;
inline constexpr std::size_t XMP_MAX_DEPTH = 128;
inline constexpr std::size_t XMP_MAX_NODES = 200000;

// Largest standard packet in one APP1 segment: 65535 - 2 length bytes - 29 signature bytes.
inline constexpr std::size_t XMP_MAX_STANDARD_PACKET = 65504;
// Largest piece of an extended packet in one APP1 segment: 65535 - 2 - 35 signature bytes - 32 GUID
// characters - 4 bytes full length - 4 bytes offset.
inline constexpr std::size_t XMP_MAX_EXTENSION_CHUNK = 65458;

// One top-level property of an rdf:Description: a simple value written as an attribute, or a property
// element holding a value, a structure or an array.
struct XmpProperty {
  XmlName name;
  std::optional<std::string> attribute_value;  // attribute form
  XmlNode element;                             // element form (when attribute_value is empty)
};

// The properties of every rdf:Description of the packet's rdf:RDF, in document order (rdf:about and the
// other rdf: attributes of the description itself are not properties). None when the packet is not
// well-formed XML, has a document type declaration, exceeds the limits or holds no rdf:RDF.
[[nodiscard]] std::optional<std::vector<XmpProperty>> read_xmp_properties(std::string_view packet);

// An x:xmpmeta packet in its xpacket wrapper, with one rdf:Description (rdf:about="") holding the properties in order:
// simple values as attributes, the others as elements. Every namespace is declared on the description; a prefix keeps
// its source spelling unless another namespace took it first.
[[nodiscard]] std::string write_xmp_packet(std::span<const XmpProperty> properties);

// The XMP packet of an APP1 payload that carries standard XMP, or none.
[[nodiscard]] std::optional<std::string_view> standard_xmp_packet(std::span<const std::uint8_t> app1_payload);

// The value of xmpNote:HasExtendedXMP among the properties (the GUID of the extended packet), or none.
[[nodiscard]] std::optional<std::string> extended_xmp_guid(std::span<const XmpProperty> properties);

// The extended packet with this GUID, joined from the APP1 extension payloads (XMP part 3, 7.3.2: GUID, full
// length and offset before each piece). None when a piece is missing, overlaps another or lies outside the
// full length, or the full length exceeds XMP_MAX_PACKET_BYTES.
[[nodiscard]] std::optional<std::string> join_extended_xmp(std::span<const std::span<const std::uint8_t>> app1_payloads,
                                                           std::string_view guid);

// The GUID of an extended packet: the MD5 digest of its bytes as 32 upper-case hexadecimal digits.
[[nodiscard]] std::string extended_xmp_guid_of(std::string_view packet);

// The APP1 payloads (signature included) carrying `packet` as extended XMP, in pieces of at most
// XMP_MAX_EXTENSION_CHUNK bytes.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> extended_xmp_payloads(std::string_view packet,
                                                                           std::string_view guid);

}  // namespace glintrove::imaging
