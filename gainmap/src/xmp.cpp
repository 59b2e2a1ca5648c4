#include "gainmap/xmp.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "glintrove/imaging/byte_reader.h"

namespace gainmap {
namespace {

using glintrove::imaging::FormatError;

// Short "%g" form, as XMP readers expect plain decimal numbers.
std::string number(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The prefix a packet binds to `uri` (xmlns:prefix="uri"), or nullopt.
std::optional<std::string> prefix_for(std::string_view packet, std::string_view uri) {
  std::size_t pos = 0;
  while ((pos = packet.find("xmlns:", pos)) != std::string_view::npos) {
    const std::size_t name_start = pos + 6;
    const std::size_t eq = packet.find('=', name_start);
    if (eq == std::string_view::npos) return std::nullopt;
    std::size_t quote = eq + 1;
    while (quote < packet.size() && is_space(packet[quote])) ++quote;
    if (quote < packet.size() && (packet[quote] == '"' || packet[quote] == '\'')) {
      const std::size_t end = packet.find(packet[quote], quote + 1);
      if (end != std::string_view::npos && packet.substr(quote + 1, end - quote - 1) == uri) {
        return std::string(trim(packet.substr(name_start, eq - name_start)));
      }
    }
    pos = name_start;
  }
  return std::nullopt;
}

// Where `qualified_name` stands as a name of its own (not the tail of a longer name).
std::size_t find_name(std::string_view packet, std::string_view qualified_name, std::size_t from) {
  while ((from = packet.find(qualified_name, from)) != std::string_view::npos) {
    const bool starts = from == 0 || is_space(packet[from - 1]) || packet[from - 1] == '<' || packet[from - 1] == '/';
    const std::size_t after = from + qualified_name.size();
    const bool ends =
        after < packet.size() && (packet[after] == '=' || packet[after] == '>' || is_space(packet[after]));
    if (starts && ends) return from;
    from = after;
  }
  return std::string_view::npos;
}

// The text of an attribute value or element content named `qualified_name`, tags inside removed
// (so an rdf:Seq reads as its items separated by blanks).
std::optional<std::string> property_text(std::string_view packet, const std::string& qualified_name) {
  std::size_t pos = 0;
  while ((pos = find_name(packet, qualified_name, pos)) != std::string_view::npos) {
    const std::size_t after = pos + qualified_name.size();
    if (pos > 0 && packet[pos - 1] == '<') {  // element form
      const std::size_t open_end = packet.find('>', after);
      if (open_end == std::string_view::npos) return std::nullopt;
      if (packet[open_end - 1] == '/') return std::string();
      const std::string closing = "</" + qualified_name;
      const std::size_t close = packet.find(closing, open_end);
      if (close == std::string_view::npos) return std::nullopt;
      std::string text;
      bool in_tag = false;
      for (char c : packet.substr(open_end + 1, close - open_end - 1)) {
        if (c == '<') {
          in_tag = true;
          text.push_back(' ');
        } else if (c == '>') {
          in_tag = false;
        } else if (!in_tag) {
          text.push_back(c);
        }
      }
      return text;
    }
    if (pos > 0 && packet[pos - 1] != '/') {  // attribute form
      std::size_t p = after;
      while (p < packet.size() && is_space(packet[p])) ++p;
      if (p < packet.size() && packet[p] == '=') {
        ++p;
        while (p < packet.size() && is_space(packet[p])) ++p;
        if (p < packet.size() && (packet[p] == '"' || packet[p] == '\'')) {
          const std::size_t end = packet.find(packet[p], p + 1);
          if (end == std::string_view::npos) return std::nullopt;
          return std::string(packet.substr(p + 1, end - p - 1));
        }
      }
    }
    pos = after;
  }
  return std::nullopt;
}

std::vector<float> numbers_of(std::string_view text, std::string_view name) {
  std::vector<float> values;
  text = trim(text);
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size() && !is_space(text[end])) ++end;
    std::string_view word = text.substr(0, end);
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    float v = 0.0f;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || ptr != word.data() + word.size()) {
      throw FormatError("gain-map XMP value of " + std::string(name) + " is not a number: " + std::string(word));
    }
    values.push_back(v);
    text = trim(text.substr(end));
  }
  if (values.size() != 1 && values.size() != 3) {
    throw FormatError("gain-map XMP value of " + std::string(name) + " has " + std::to_string(values.size()) +
                      " numbers; 1 or 3 expected");
  }
  return values;
}

void append_values(std::string& out, const char* name, const std::array<float, 3>& values, bool per_channel) {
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

std::optional<std::string_view> xmp_packet(std::span<const std::uint8_t> payload) {
  if (payload.size() < XMP_SIGNATURE.size()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!text.starts_with(XMP_SIGNATURE)) return std::nullopt;
  return text.substr(XMP_SIGNATURE.size());
}

std::optional<GainMapMetadata> parse_gain_map_xmp(std::string_view packet) {
  const auto prefix = prefix_for(packet, HDRGM_NAMESPACE);
  if (!prefix) return std::nullopt;
  const auto read = [&](const char* name) { return property_text(packet, *prefix + ":" + name); };
  const auto max_text = read("GainMapMax");
  if (!max_text) return std::nullopt;

  GainMapMetadata m;
  // Defaults of the hdrgm namespace for properties a writer left out.
  m.gain_map_min = {0.0f, 0.0f, 0.0f};
  m.offset_sdr = m.offset_hdr = {1.0f / 64.0f, 1.0f / 64.0f, 1.0f / 64.0f};
  m.hdr_capacity_min = 0.0f;
  int channels = 1;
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
  if (const auto text = read("HDRCapacityMin")) m.hdr_capacity_min = numbers_of(*text, "HDRCapacityMin")[0];
  const auto capacity_max = read("HDRCapacityMax");
  if (!capacity_max) throw FormatError("gain-map XMP has no hdrgm:HDRCapacityMax");
  m.hdr_capacity_max = numbers_of(*capacity_max, "HDRCapacityMax")[0];
  if (const auto text = read("BaseRenditionIsHDR")) m.base_rendition_is_hdr = trim(*text) == "True";
  m.use_base_color_space = true;
  return m;
}

std::vector<ContainerItem> parse_container_directory(std::string_view packet) {
  std::vector<ContainerItem> items;
  const auto prefix = prefix_for(packet, CONTAINER_ITEM_NAMESPACE);
  if (!prefix) return items;
  const std::string semantic_name = *prefix + ":Semantic";
  std::size_t pos = 0;
  while ((pos = find_name(packet, semantic_name, pos)) != std::string_view::npos) {
    const std::size_t open = packet.rfind('<', pos);
    const std::size_t close = packet.find('>', pos);
    if (open == std::string_view::npos || close == std::string_view::npos) break;
    const std::string_view element = packet.substr(open, close - open + 1);
    ContainerItem item;
    item.semantic = property_text(element, semantic_name).value_or("");
    item.mime = property_text(element, *prefix + ":Mime").value_or("");
    if (const auto length = property_text(element, *prefix + ":Length")) {
      const std::string_view digits = trim(*length);
      std::size_t value = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        throw FormatError("container directory item length is not a number: " + std::string(digits));
      }
      item.length = value;
    }
    items.push_back(std::move(item));
    pos = close;
  }
  return items;
}

}  // namespace gainmap
