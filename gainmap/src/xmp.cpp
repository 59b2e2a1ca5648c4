/*
 * Writes and reads the XMP packets of a gain-map JPEG. The primary image's packet lists the images
 * and the byte length of the gain map, while the gain-map image's packet holds the metadata as
 * hdrgm properties. Packets are built by joining strings, so the order of the append calls decides
 * whether the XML is well formed. Reading goes through a parsed XML tree and accepts a property as
 * an attribute or as an element. xmp_payload and xmp_packet add and remove the signature that
 * stands before a packet in its segment.
 */
#include "gainmap/xmp.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "glintrove/common/text.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/xml.h"

namespace gainmap {
namespace {

namespace common = glintrove::common;
namespace im = glintrove::imaging;
using glintrove::imaging::FormatError;

// Short "%g" form, as XMP readers expect plain decimal numbers.
std::string number(double v) {
  char buffer[32];
  // "%g" keeps six significant digits: the default offset 1/64 comes out whole as 0.015625, but a
  // value with more digits is rounded, unlike in the ISO record.
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// The text of the property `local` of namespace `ns`: the value of an attribute of any element, or the
// text of an element of that name (the items of an rdf:Seq inside separated by blanks); the first in
// document order.
std::optional<std::string> property_text(const im::XmlNode& root, std::string_view ns, std::string_view local) {
  std::optional<std::string> found;
  im::visit_elements(root, [&](const im::XmlNode& element) {
    if (const std::string* value = element.attribute(ns, local)) {
      found = *value;
    } else if (element.name.is(ns, local)) {
      found = element.all_text();
    }
    // A false result ends the walk, which is what makes the first match win.
    return !found;
  });
  return found;
}

// Splits the text at blanks and returns exactly one or three numbers. Empty text yields none and
// is refused by the count check at the end.
std::vector<float> numbers_of(std::string_view text, std::string_view name) {
  std::vector<float> values;
  text = common::trim(text);
  while (!text.empty()) {
    // For the last word find_first_of returns npos, which min turns into the length of the rest.
    const std::string_view word_with_sign = text.substr(0, std::min(text.find_first_of(" \t\n\r\v\f"), text.size()));
    std::string_view word = word_with_sign;
    // from_chars does not accept a leading plus. word_with_sign keeps the full length for the
    // advance below: "+0.5 1 2" parses "0.5" but drops four characters.
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    float v = 0.0f;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // The pointer check refuses a word that is a number only at its start, such as "1.5x". "inf"
    // and "nan" do parse, and validation_error is the check that catches them.
    if (ec != std::errc() || ptr != word.data() + word.size()) {
      throw FormatError("gain-map XMP value of " + std::string(name) + " is not a number: " + std::string(word));
    }
    values.push_back(v);
    text = common::trim(text.substr(word_with_sign.size()));
  }
  if (values.size() != 1 && values.size() != 3) {
    throw FormatError("gain-map XMP value of " + std::string(name) + " has " + std::to_string(values.size()) +
                      " numbers; 1 or 3 expected");
  }
  return values;
}

void append_values(std::string& out, const char* name, const std::array<float, 3>& values, bool per_channel) {
  // Does nothing for per-channel values, which append_sequences writes instead. Attributes must be
  // written while the rdf:Description start tag is still open, child elements only after it is
  // closed.
  if (!per_channel) {
    out += "\n      hdrgm:";
    out += name;
    out += "=\"" + number(values[0]) + "\"";
  }
}

void append_sequences(std::string& out, const char* name, const std::array<float, 3>& values, bool per_channel) {
  if (!per_channel) return;
  out += "\n      <hdrgm:";
  out += name;
  out += ">\n        <rdf:Seq>\n";
  for (float v : values) out += "          <rdf:li>" + number(v) + "</rdf:li>\n";
  out += "        </rdf:Seq>\n      </hdrgm:";
  out += name;
  out += ">";
}

// Ends inside the rdf:Description start tag, so that the caller can add namespaces and attributes.
// The caller must also close that element, because PACKET_TAIL closes only the two outer ones.
constexpr std::string_view PACKET_HEAD =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    "  <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "    <rdf:Description rdf:about=\"\"\n";
constexpr std::string_view PACKET_TAIL =
    "  </rdf:RDF>\n"
    "</x:xmpmeta>\n";

}  // namespace

std::string primary_xmp(std::size_t gain_map_length) {
  std::string out(PACKET_HEAD);
  out += "        xmlns:hdrgm=\"";
  out += HDRGM_NAMESPACE;
  out += "\"\n        xmlns:Container=\"";
  out += CONTAINER_NAMESPACE;
  out += "\"\n        xmlns:Item=\"";
  out += CONTAINER_ITEM_NAMESPACE;
  out +=
      "\"\n      hdrgm:Version=\"1.0\">\n"
      "      <Container:Directory>\n"
      "        <rdf:Seq>\n"
      "          <rdf:li rdf:parseType=\"Resource\">\n"
      "            <Container:Item Item:Semantic=\"Primary\" Item:Mime=\"image/jpeg\"/>\n"
      "          </rdf:li>\n"
      "          <rdf:li rdf:parseType=\"Resource\">\n"
      "            <Container:Item Item:Semantic=\"GainMap\" Item:Mime=\"image/jpeg\" Item:Length=\"";
  // parse_container_directory reads this back as the item's length; the primary item carries none.
  out += std::to_string(gain_map_length);
  out +=
      "\"/>\n"
      "          </rdf:li>\n"
      "        </rdf:Seq>\n"
      "      </Container:Directory>\n"
      "    </rdf:Description>\n";
  out += PACKET_TAIL;
  return out;
}

std::string gain_map_xmp(const GainMapMetadata& m) {
  // channels_identical is true for a single channel too, so the sequence form appears only for
  // three channels that differ.
  const bool per_channel = !m.channels_identical();
  std::string out(PACKET_HEAD);
  out += "        xmlns:hdrgm=\"";
  out += HDRGM_NAMESPACE;
  out += "\"\n      hdrgm:Version=\"1.0\"";
  append_values(out, "GainMapMin", m.gain_map_min, per_channel);
  append_values(out, "GainMapMax", m.gain_map_max, per_channel);
  append_values(out, "Gamma", m.gamma, per_channel);
  append_values(out, "OffsetSDR", m.offset_sdr, per_channel);
  append_values(out, "OffsetHDR", m.offset_hdr, per_channel);
  out += "\n      hdrgm:HDRCapacityMin=\"" + number(m.hdr_capacity_min) + "\"";
  out += "\n      hdrgm:HDRCapacityMax=\"" + number(m.hdr_capacity_max) + "\"";
  out += "\n      hdrgm:BaseRenditionIsHDR=\"";
  out += m.base_rendition_is_hdr ? "True" : "False";
  out += "\"";
  if (!per_channel) {
    // Without child elements the description closes itself; the other branch needs a separate end
    // tag.
    out += "/>\n";
  } else {
    out += ">";
    append_sequences(out, "GainMapMin", m.gain_map_min, per_channel);
    append_sequences(out, "GainMapMax", m.gain_map_max, per_channel);
    append_sequences(out, "Gamma", m.gamma, per_channel);
    append_sequences(out, "OffsetSDR", m.offset_sdr, per_channel);
    append_sequences(out, "OffsetHDR", m.offset_hdr, per_channel);
    out += "\n    </rdf:Description>\n";
  }
  out += PACKET_TAIL;
  return out;
}

std::vector<std::uint8_t> xmp_payload(std::string_view packet) {
  std::vector<std::uint8_t> out(XMP_SIGNATURE.size() + packet.size());
  std::size_t i = 0;
  for (char c : XMP_SIGNATURE) out[i++] = static_cast<std::uint8_t>(c);
  for (char c : packet) out[i++] = static_cast<std::uint8_t>(c);
  return out;
}

// The result is a view into the payload, not a copy, so the payload's bytes must outlive it. A
// payload holding just the signature gives an empty packet.
std::optional<std::string_view> xmp_packet(std::span<const std::uint8_t> payload) {
  if (payload.size() < XMP_SIGNATURE.size()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!text.starts_with(XMP_SIGNATURE)) return std::nullopt;
  return text.substr(XMP_SIGNATURE.size());
}

std::optional<GainMapMetadata> parse_gain_map_xmp(std::string_view packet) {
  const im::XmlNode root = im::parse_xml(packet, "gain-map XMP");
  const auto read = [&](const char* name) { return property_text(root, HDRGM_NAMESPACE, name); };
  const auto max_text = read("GainMapMax");
  // GainMapMax decides whether the packet is gain-map metadata at all. A packet from primary_xmp
  // has hdrgm:Version but not this property, so it gives nullopt, not an error.
  if (!max_text) return std::nullopt;

  GainMapMetadata m;
  // Defaults of the hdrgm namespace for properties a writer left out.
  m.gain_map_min = {0.0f, 0.0f, 0.0f};
  m.offset_sdr = m.offset_hdr = {1.0f / 64.0f, 1.0f / 64.0f, 1.0f / 64.0f};
  m.hdr_capacity_min = 0.0f;
  int channels = 1;
  // One number fills all three channels. A single property with three numbers makes the whole
  // result three-channel: with three Gamma values and one GainMapMin, the minimum is repeated for
  // each channel.
  const auto assign = [&](const char* name, std::array<float, 3>& target) {
    const auto text = read(name);
    if (!text) return;
    const auto values = numbers_of(*text, name);
    if (values.size() == 3) {
      channels = 3;
      target = {values[0], values[1], values[2]};
    } else {
      target = {values[0], values[0], values[0]};
    }
  };
  assign("GainMapMin", m.gain_map_min);
  assign("GainMapMax", m.gain_map_max);
  assign("Gamma", m.gamma);
  assign("OffsetSDR", m.offset_sdr);
  assign("OffsetHDR", m.offset_hdr);
  m.channel_count = channels;
  // Index 0 exists because numbers_of never returns an empty vector.
  if (const auto text = read("HDRCapacityMin")) m.hdr_capacity_min = numbers_of(*text, "HDRCapacityMin")[0];
  const auto capacity_max = read("HDRCapacityMax");
  if (!capacity_max) throw FormatError("gain-map XMP has no hdrgm:HDRCapacityMax");
  m.hdr_capacity_max = numbers_of(*capacity_max, "HDRCapacityMax")[0];
  // The comparison is case-sensitive and matches the spelling gain_map_xmp writes; other text
  // counts as false.
  if (const auto text = read("BaseRenditionIsHDR")) m.base_rendition_is_hdr = common::trim(*text) == "True";
  // No property is read for this flag, so it is set for every packet.
  m.use_base_color_space = true;
  return m;
}

std::vector<ContainerItem> parse_container_directory(std::string_view packet) {
  const im::XmlNode root = im::parse_xml(packet, "container XMP");
  // An item's field: an attribute of the item's element, or a child element of that name.
  const auto field = [](const im::XmlNode& item, std::string_view local) -> std::optional<std::string> {
    if (const std::string* value = item.attribute(CONTAINER_ITEM_NAMESPACE, local)) return *value;
    if (const im::XmlNode* element = item.child(CONTAINER_ITEM_NAMESPACE, local)) return element->all_text();
    return std::nullopt;
  };
  std::vector<ContainerItem> items;
  im::visit_elements(root, [&](const im::XmlNode& element) {
    const auto semantic = field(element, "Semantic");
    // Returning true skips this element but continues the walk to its children and the elements
    // after it.
    if (!semantic) return true;
    ContainerItem item;
    item.semantic = std::string(common::trim(*semantic));
    item.mime = std::string(common::trim(field(element, "Mime").value_or("")));
    if (const auto length = field(element, "Length")) {
      const std::string_view digits = common::trim(*length);
      std::size_t value = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // For an unsigned type from_chars refuses a minus sign, and it reports empty text and
      // overflow through ec, so none of these becomes a length.
      if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        throw FormatError("container directory item length is not a number: " + std::string(digits));
      }
      item.length = value;
    }
    items.push_back(std::move(item));
    return true;
  });
  return items;
}

}  // namespace gainmap
