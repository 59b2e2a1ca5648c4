// XMP packets read as top-level properties and written back as one rdf:Description.

#include "glintrove/imaging/xmp.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "glintrove/common/digest.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/jpeg_segments.h"

namespace glintrove::imaging {

namespace {

constexpr std::string_view XMP_META_NAMESPACE = "adobe:ns:meta/";
// Length of an MD5 digest in hex, the form extended_xmp_guid_of produces.
constexpr std::size_t GUID_LENGTH = 32;

// Why a packet was refused; never leaves this unit.
struct NotXmp {};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up count as name characters without being decoded, so names in UTF-8 pass
// through byte by byte.
bool is_name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u >= 0x80;
}

bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_name_start(c) || (u >= '0' && u <= '9') || u == '-' || u == '.';
}

// Names beginning with "xml" in any case are reserved (XML Namespaces 1.0, section 3).
bool starts_with_xml(std::string_view s) {
  if (s.size() < 3) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(s[0]) == 'x' && lower(s[1]) == 'm' && lower(s[2]) == 'l';
}

// A colon is not a name character here, so callers split a qualified name at its colon and test
// both halves.
bool is_ncname(std::string_view s) {
  return !s.empty() && is_name_start(s.front()) && std::all_of(s.begin(), s.end(), is_name_char);
}

// Expects a valid code point; decoded checks the range before calling. U+20AC, for example, takes
// the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// A recursive-descent reader of the XML that XMP uses: elements, attributes, character data, CDATA
// sections, comments and processing instructions. A document type declaration is refused, so the only
// entities are the five predefined ones and character references.
class XmlReader {
 public:
  // Only a view is kept, so the text must outlive the reader. The nodes it returns own their
  // strings.
  explicit XmlReader(std::string_view text) : s_(text) {}

  // Skips white space, comments and processing instructions up to the root element, then reads
  // that element. Anything malformed or over a limit is thrown as NotXmp, which
  // read_xmp_properties turns into nullopt. The position is not reset, so a reader serves for one
  // document.
  XmlNode document() {
    if (s_.size() > XMP_MAX_PACKET_BYTES) throw NotXmp{};
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    while (true) {
      skip_spaces();
      if (at_end()) throw NotXmp{};
      if (looking_at("<?")) {
        skip_past("?>");
      } else if (looking_at("<!--")) {
        skip_past("-->");
      } else if (looking_at("<")) {
        if (looking_at("<!")) throw NotXmp{};  // DOCTYPE or anything else declarative
        return element(1);
      } else {
        throw NotXmp{};
      }
    }
    // Whatever follows the root element (padding, the closing xpacket instruction) is not read.
  }

 private:
  struct Namespace {
    std::string prefix;  // empty: the default namespace
    std::string uri;
  };

  [[nodiscard]] bool at_end() const { return pos_ >= s_.size(); }
  // substr throws when pos_ lies beyond the end, so code that moves pos_ must stop at s_.size() at
  // the latest.
  [[nodiscard]] bool looking_at(std::string_view what) const { return s_.substr(pos_).starts_with(what); }
  void skip_spaces() {
    while (!at_end() && is_space(s_[pos_])) ++pos_;
  }
  void skip_past(std::string_view end) {
    const std::size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) throw NotXmp{};
    pos_ = at + end.size();
  }
  void expect(char c) {
    if (at_end() || s_[pos_] != c) throw NotXmp{};
    ++pos_;
  }
  // Elements and text nodes share one budget for the whole document, which bounds the size of the
  // tree.
  void count_node() {
    if (++nodes_ > XMP_MAX_NODES) throw NotXmp{};
  }

  // Takes bytes up to white space or one of the delimiters and accepts one plain name or two
  // joined by a colon. With a:b:c the second half is b:c, which is_ncname refuses; an empty name
  // is refused as well.
  std::string_view qualified_name() {
    const std::size_t start = pos_;
    while (!at_end() && !is_space(s_[pos_]) && s_[pos_] != '=' && s_[pos_] != '>' && s_[pos_] != '/' &&
           s_[pos_] != '<') {
      ++pos_;
    }
    const std::string_view name = s_.substr(start, pos_ - start);
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
      if (!is_ncname(name)) throw NotXmp{};
    } else if (!is_ncname(name.substr(0, colon)) || !is_ncname(name.substr(colon + 1))) {
      throw NotXmp{};
    }
    return name;
  }

  // Character and entity references decoded; line ends normalised; in attribute values (`attribute`)
  // literal white space becomes a blank, as XML 1.0 section 3.3.3 prescribes.
  std::string decoded(std::string_view raw, bool attribute) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '&') {
        // The caller has cut raw at the closing quote or at the next tag, so a reference has to
        // end within it.
        const std::size_t end = raw.find(';', i);
        if (end == std::string_view::npos) throw NotXmp{};
        const std::string_view ref = raw.substr(i + 1, end - i - 1);
        if (ref == "lt") {
          out.push_back('<');
        } else if (ref == "gt") {
          out.push_back('>');
        } else if (ref == "amp") {
          out.push_back('&');
        } else if (ref == "quot") {
          out.push_back('"');
        } else if (ref == "apos") {
          out.push_back('\'');
        } else if (ref.size() >= 2 && ref[0] == '#') {
          const bool hex = ref[1] == 'x';
          const std::string_view digits = ref.substr(hex ? 2 : 1);
          // Eight digits fit in 32 bits in either base (FFFFFFFF or 99999999), so code cannot wrap
          // before the range check. Longer references are refused, even when they only have
          // leading zeros.
          if (digits.empty() || digits.size() > 8) throw NotXmp{};
          std::uint32_t code = 0;
          for (const char d : digits) {
            int v = -1;
            if (d >= '0' && d <= '9') v = d - '0';
            if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
            if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
            if (v < 0) throw NotXmp{};
            code = code * (hex ? 16u : 10u) + static_cast<std::uint32_t>(v);
          }
          // Zero, the surrogates and values above the Unicode range are not characters, and
          // append_utf8 does not check for them.
          if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) throw NotXmp{};
          append_utf8(out, code);
        } else {
          throw NotXmp{};  // no other entity exists without a document type declaration
        }
        // Continues after the semicolon. The decoded character went straight to out, so it is
        // neither decoded a second time nor turned into a blank by the white space rule for
        // attributes.
        i = end;
      } else if (c == '\r') {
        out.push_back(attribute ? ' ' : '\n');
        // A carriage return and the line feed after it count as one line end and give one
        // character.
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      } else if (attribute && (c == '\n' || c == '\t')) {
        out.push_back(' ');
      } else if (c == '\0') {
        throw NotXmp{};
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  // Turns a prefix into its namespace URI using the declarations in force at this point, so the
  // element's own declarations must be in scopes_ before the call.
  XmlName resolve(std::string_view qname, bool is_attribute) const {
    const std::size_t colon = qname.find(':');
    XmlName name;
    if (colon == std::string_view::npos) {
      name.local = std::string(qname);
      if (is_attribute) return name;  // unprefixed attributes are in no namespace
      // Searching from the back lets an inner declaration hide an outer one. An inner default
      // namespace with an empty URI also ends the search, which puts the element in no namespace.
      for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
        if (it->prefix.empty()) {
          name.uri = it->uri;
          break;
        }
      }
      return name;
    }
    name.prefix = std::string(qname.substr(0, colon));
    name.local = std::string(qname.substr(colon + 1));
    // The xml prefix is bound by definition and needs no declaration in the packet.
    if (name.prefix == "xml") {
      name.uri = std::string(XML_NAMESPACE);
      return name;
    }
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->prefix == name.prefix) {
        name.uri = it->uri;
        return name;
      }
    }
    throw NotXmp{};  // an unbound prefix
  }

  // Reads one element with its whole subtree. Attributes are first collected raw and resolved only
  // after the start tag is complete, because a namespace declaration may come after the names that
  // use it. Recursion runs through content, and the depth check bounds the use of the stack.
  XmlNode element(std::size_t depth) {
    if (depth > XMP_MAX_DEPTH) throw NotXmp{};
    count_node();
    expect('<');
    const std::string_view qname = qualified_name();
    std::vector<std::pair<std::string_view, std::string>> raw_attributes;
    // Declarations pushed from here on belong to this element and are dropped again at its end.
    const std::size_t scope_mark = scopes_.size();
    bool empty = false;
    while (true) {
      const std::size_t before = pos_;
      skip_spaces();
      if (looking_at("/>")) {
        pos_ += 2;
        empty = true;
        break;
      }
      if (looking_at(">")) {
        ++pos_;
        break;
      }
      if (pos_ == before) throw NotXmp{};  // attributes are separated by white space
      const std::string_view attribute = qualified_name();
      skip_spaces();
      expect('=');
      skip_spaces();
      if (at_end() || (s_[pos_] != '"' && s_[pos_] != '\'')) throw NotXmp{};
      const char quote = s_[pos_++];
      const std::size_t end = s_.find(quote, pos_);
      if (end == std::string_view::npos) throw NotXmp{};
      const std::string_view raw = s_.substr(pos_, end - pos_);
      // XML forbids a literal less-than sign in an attribute value; it has to be written as a
      // reference.
      if (raw.find('<') != std::string_view::npos) throw NotXmp{};
      pos_ = end + 1;
      // Attributes do not count as nodes, so they have their own limit. It also bounds the
      // duplicate check below, which compares each attribute with those before it.
      if (raw_attributes.size() >= 4096) throw NotXmp{};
      raw_attributes.emplace_back(attribute, decoded(raw, true));
    }
    for (const auto& [name, value] : raw_attributes) {
      if (name == "xmlns") {
        scopes_.push_back({"", value});
      } else if (name.starts_with("xmlns:")) {
        if (value.empty()) throw NotXmp{};  // undeclaring a prefix is XML 1.1 only
        scopes_.push_back({std::string(name.substr(6)), value});
      }
    }

    XmlNode node;
    node.name = resolve(qname, false);
    for (const auto& [name, value] : raw_attributes) {
      if (name == "xmlns" || name.starts_with("xmlns:")) continue;
      XmlAttribute attribute{resolve(name, true), value};
      // Duplicates are looked for after resolving, on the full names rather than on the text of
      // the tag.
      for (const auto& other : node.attributes) {
        if (other.name == attribute.name) throw NotXmp{};
      }
      node.attributes.push_back(std::move(attribute));
    }
    if (!empty) content(node, qname, depth);
    // The next sibling must see only the declarations that were in force before this element.
    scopes_.resize(scope_mark);
    return node;
  }

  void add_text(XmlNode& parent, std::string text) {
    if (text.empty()) return;
    // Text interrupted by a comment, a CDATA section or a processing instruction becomes one node,
    // so readers of the tree need not join pieces.
    if (!parent.children.empty() && parent.children.back().is_text) {
      parent.children.back().text += text;
      return;
    }
    count_node();
    XmlNode node;
    node.is_text = true;
    node.text = std::move(text);
    parent.children.push_back(std::move(node));
  }

  void content(XmlNode& node, std::string_view qname, std::size_t depth) {
    while (true) {
      if (at_end()) throw NotXmp{};
      if (looking_at("</")) {
        pos_ += 2;
        // The end tag must repeat the start tag's name as written, prefix included; another prefix
        // for the same namespace does not match.
        if (qualified_name() != qname) throw NotXmp{};
        skip_spaces();
        expect('>');
        return;
      }
      if (looking_at("<!--")) {
        skip_past("-->");
      } else if (looking_at("<![CDATA[")) {
        const std::size_t start = pos_ + 9;
        skip_past("]]>");
        // pos_ is now past the three-byte terminator. The opening token holds no closing bracket,
        // so the terminator begins at start or later and the length cannot go below zero. The
        // section is literal text, so references in it stay undecoded.
        add_text(node, std::string(s_.substr(start, pos_ - 3 - start)));
      } else if (looking_at("<?")) {
        skip_past("?>");
      } else if (looking_at("<!")) {
        throw NotXmp{};
      } else if (looking_at("<")) {
        node.children.push_back(element(depth + 1));
      } else {
        // Without a further tag the text runs to the end of the input, and the next round then
        // refuses the unclosed element.
        const std::size_t end = std::min(s_.find('<', pos_), s_.size());
        add_text(node, decoded(s_.substr(pos_, end - pos_), false));
        pos_ = end;
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t nodes_ = 0;
  // Declarations in force, innermost last. An element restores the earlier size when it ends.
  std::vector<Namespace> scopes_;
};

bool is_rdf(const XmlName& name, std::string_view local) { return name.uri == RDF_NAMESPACE && name.local == local; }

// Searches depth first and returns the first rdf:RDF in document order, so the packet may have it
// as root or inside a wrapper such as x:xmpmeta. The pointer is into the given tree.
const XmlNode* find_rdf(const XmlNode& node) {
  if (node.is_text) return nullptr;
  if (is_rdf(node.name, "RDF")) return &node;
  for (const auto& child : node.children) {
    if (const XmlNode* found = find_rdf(child)) return found;
  }
  return nullptr;
}

// Prefixes for every namespace the properties use, declared once on the description.
class PrefixTable {
 public:
  PrefixTable() {
    by_uri_[std::string(RDF_NAMESPACE)] = "rdf";
    // Both prefixes are used by the packet's own wrapper. A property namespace that asks for x
    // therefore gets x1.
    taken_ = {"x", "rdf"};
  }

  // The first name seen for a URI settles its prefix, and later names with that URI reuse it
  // whatever prefix they carry. Names without a namespace and names in the xml namespace need no
  // declaration.
  void add(const XmlName& name) {
    if (name.uri.empty() || name.uri == XML_NAMESPACE || by_uri_.contains(name.uri)) return;
    const bool usable =
        is_ncname(name.prefix) && name.prefix.find('.') == std::string::npos && !starts_with_xml(name.prefix);
    // A name from a default namespace has an empty prefix and gets ns instead: an attribute
    // without a prefix would be in no namespace.
    const std::string base = usable ? name.prefix : "ns";
    std::string prefix = base;
    // Two URIs that both ask for dc become dc and dc1, a third becomes dc2.
    for (int n = 1; taken_.contains(prefix); ++n) prefix = base + std::to_string(n);
    taken_.insert(prefix);
    by_uri_[name.uri] = prefix;
    declared_.push_back(name.uri);
  }

  void add_tree(const XmlNode& node) {
    if (node.is_text) return;
    add(node.name);
    for (const auto& attribute : node.attributes) add(attribute.name);
    for (const auto& child : node.children) add_tree(child);
  }

  // The URI must have been passed to add before; otherwise at throws std::out_of_range.
  [[nodiscard]] std::string qualified(const XmlName& name) const {
    if (name.uri.empty()) return name.local;
    if (name.uri == XML_NAMESPACE) return "xml:" + name.local;
    return by_uri_.at(name.uri) + ":" + name.local;
  }

  // In the order first used, RDF left out (it is declared on rdf:RDF).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> declarations() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& uri : declared_) out.emplace_back(by_uri_.at(uri), uri);
    return out;
  }

 private:
  std::map<std::string, std::string> by_uri_;
  std::set<std::string> taken_;
  std::vector<std::string> declared_;
};

// Escapes so that reading gives the same text back. A reader turns literal tabs and line feeds in
// attribute values into blanks, and a literal carriage return into a line end anywhere, so these
// are written as character references.
void escape_into(std::string& out, std::string_view text, bool attribute) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\t':
        out += attribute ? "&#x9;" : "\t";
        break;
      case '\n':
        out += attribute ? "&#xA;" : "\n";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// Adds no indentation or line breaks inside an element, since these would come back as text nodes
// on the next read. The prefix table must already hold the namespaces of the whole subtree.
void write_node(std::string& out, const XmlNode& node, const PrefixTable& prefixes) {
  if (node.is_text) {
    escape_into(out, node.text, false);
    return;
  }
  const std::string name = prefixes.qualified(node.name);
  out += '<';
  out += name;
  for (const auto& attribute : node.attributes) {
    out += ' ';
    out += prefixes.qualified(attribute.name);
    out += "=\"";
    escape_into(out, attribute.value, true);
    out += '"';
  }
  if (node.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const auto& child : node.children) write_node(out, child, prefixes);
  out += "</";
  out += name;
  out += '>';
}

// Joins the text of all descendants without separators, so a value split over nested elements
// comes back in one piece.
std::string text_of(const XmlNode& node) {
  if (node.is_text) return node.text;
  std::string out;
  for (const auto& child : node.children) out += text_of(child);
  return out;
}

std::uint32_t read_u32_be(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  return reader.u32();
}

}  // namespace

// Gives nullopt when the packet cannot be read or has no rdf:RDF; an empty list means it was read
// but holds no properties. Properties of several rdf:Description elements go into one list in
// document order, and repeated names are kept.
std::optional<std::vector<XmpProperty>> read_xmp_properties(std::string_view packet) {
  XmlNode root;
  try {
    root = XmlReader(packet).document();
  } catch (const NotXmp&) {
    return std::nullopt;
  }
  const XmlNode* rdf = find_rdf(root);
  if (rdf == nullptr) return std::nullopt;
  std::vector<XmpProperty> properties;
  for (const auto& description : rdf->children) {
    if (description.is_text || !is_rdf(description.name, "Description")) continue;
    for (const auto& attribute : description.attributes) {
      // rdf:about, rdf:ID, rdf:nodeID and xml:lang describe the description, not the resource.
      if (attribute.name.uri == RDF_NAMESPACE || attribute.name.uri == XML_NAMESPACE || attribute.name.uri.empty()) {
        continue;
      }
      // A property in attribute form has attribute_value set and an empty element. In element
      // form, below, attribute_value is nullopt and the element carries the value with its
      // structure.
      properties.push_back({attribute.name, attribute.value, {}});
    }
    for (const auto& child : description.children) {
      if (child.is_text || child.name.uri.empty()) continue;
      properties.push_back({child.name, std::nullopt, child});
    }
  }
  return properties;
}

// Writes the properties in two passes, attribute forms inside the start tag and element forms as
// children, so the order between the two kinds is not kept. Prefixes are settled first, because
// the namespace declarations are written ahead of the names that use them.
std::string write_xmp_packet(std::span<const XmpProperty> properties) {
  PrefixTable prefixes;
  for (const auto& property : properties) {
    prefixes.add(property.name);
    // An element value can use further namespaces deep inside, and these are declared on the
    // description too.
    if (!property.attribute_value) prefixes.add_tree(property.element);
  }
  // The packet wrapper of XMP part 1, 7.3, so that readers scanning for packets find it.
  std::string out = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  out += "<x:xmpmeta xmlns:x=\"";
  out += XMP_META_NAMESPACE;
  out += "\">\n  <rdf:RDF xmlns:rdf=\"";
  out += RDF_NAMESPACE;
  out += "\">\n    <rdf:Description rdf:about=\"\"";
  for (const auto& [prefix, uri] : prefixes.declarations()) {
    out += "\n        xmlns:" + prefix + "=\"";
    escape_into(out, uri, true);
    out += '"';
  }
  bool has_elements = false;
  for (const auto& property : properties) {
    if (!property.attribute_value) {
      has_elements = true;
      continue;
    }
    out += "\n      " + prefixes.qualified(property.name) + "=\"";
    escape_into(out, *property.attribute_value, true);
    out += '"';
  }
  if (!has_elements) {
    out += "/>\n";
  } else {
    out += ">\n";
    for (const auto& property : properties) {
      if (property.attribute_value) continue;
      out += "      ";
      // Works on a copy because property.name, not the name stored in the element, decides what is
      // written.
      XmlNode element = property.element;
      element.name = property.name;
      write_node(out, element, prefixes);
      out += '\n';
    }
    out += "    </rdf:Description>\n";
  }
  out += "  </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
  return out;
}

// The result is a view into payload and lives only as long as those bytes.
std::optional<std::string_view> standard_xmp_packet(std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!text.starts_with(XMP_APP1_PREFIX)) return std::nullopt;
  return text.substr(XMP_APP1_PREFIX.size());
}

std::optional<std::string> extended_xmp_guid(std::span<const XmpProperty> properties) {
  for (const auto& property : properties) {
    if (property.name.uri != XMP_NOTE_NAMESPACE || property.name.local != "HasExtendedXMP") continue;
    // The first match decides, in either the attribute or the element form. The value is returned
    // as found; join_extended_xmp checks its length.
    return property.attribute_value ? *property.attribute_value : text_of(property.element);
  }
  return std::nullopt;
}

// Rebuilds an extended packet from the payloads that carry the given GUID. Payloads that are too
// short, have another prefix or another GUID are skipped, while contradictions among the matching
// ones make the whole result nullopt.
std::optional<std::string> join_extended_xmp(std::span<const std::span<const std::uint8_t>> payloads,
                                             std::string_view guid) {
  if (guid.size() != GUID_LENGTH) return std::nullopt;
  // After the prefix come the GUID, four bytes of full length and four bytes of offset; the data
  // follows.
  constexpr std::size_t header = XMP_EXTENSION_APP1_PREFIX.size() + GUID_LENGTH + 8;
  std::optional<std::uint32_t> full_length;
  // Sorted by offset, so the segments may stand in the file in any order.
  std::map<std::uint32_t, std::span<const std::uint8_t>> pieces;
  for (const auto& payload : payloads) {
    if (payload.size() < header) continue;
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!text.starts_with(XMP_EXTENSION_APP1_PREFIX)) continue;
    if (text.substr(XMP_EXTENSION_APP1_PREFIX.size(), GUID_LENGTH) != guid) continue;
    const std::uint32_t length = read_u32_be(payload.subspan(XMP_EXTENSION_APP1_PREFIX.size() + GUID_LENGTH, 4));
    const std::uint32_t offset = read_u32_be(payload.subspan(XMP_EXTENSION_APP1_PREFIX.size() + GUID_LENGTH + 4, 4));
    if (full_length && *full_length != length) return std::nullopt;
    full_length = length;
    // A second piece at the same offset fails the join, even if its bytes are equal.
    if (!pieces.emplace(offset, payload.subspan(header)).second) return std::nullopt;
  }
  // The length comes from the file, so it is held against the limit before memory is reserved for
  // it.
  if (!full_length || *full_length > XMP_MAX_PACKET_BYTES) return std::nullopt;
  std::string packet;
  packet.reserve(*full_length);
  // With a full length of 100, pieces of 60 bytes at 0 and 40 bytes at 60 join. A second piece at
  // 50 would overlap and one at 70 would leave a gap; both fail. The packet cannot outgrow the
  // full length, so the subtraction does not wrap.
  for (const auto& [offset, data] : pieces) {
    // In offset order, each piece must continue exactly where the one before ended.
    if (offset != packet.size() || data.size() > *full_length - packet.size()) return std::nullopt;
    packet.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  // Catches missing pieces at the end, which the check for gaps cannot see.
  if (packet.size() != *full_length) return std::nullopt;
  return packet;
}

std::string extended_xmp_guid_of(std::string_view packet) {
  std::string guid = common::digest_hex(common::DigestKind::md5,
                                        {reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()});
  // join_extended_xmp compares GUIDs byte by byte, so the case has to be the same wherever the
  // GUID is written.
  for (char& c : guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return guid;
}

// Cuts the packet into payloads in the layout join_extended_xmp reads. The GUID must have
// GUID_LENGTH characters, or the length and offset after it would be read from the wrong place. An
// empty packet gives no payloads.
std::vector<std::vector<std::uint8_t>> extended_xmp_payloads(std::string_view packet, std::string_view guid) {
  std::vector<std::vector<std::uint8_t>> payloads;
  // The full length is a 32-bit field, so the packet must be smaller than 4 GiB.
  const auto full_length = static_cast<std::uint32_t>(packet.size());
  for (std::size_t offset = 0; offset < packet.size(); offset += XMP_MAX_EXTENSION_CHUNK) {
    // substr shortens the last piece: a packet ten bytes over the chunk size gives a full piece
    // and one of ten bytes.
    const std::string_view piece = packet.substr(offset, XMP_MAX_EXTENSION_CHUNK);
    std::vector<std::uint8_t> payload(XMP_EXTENSION_APP1_PREFIX.begin(), XMP_EXTENSION_APP1_PREFIX.end());
    payload.insert(payload.end(), guid.begin(), guid.end());
    for (const std::uint32_t value : {full_length, static_cast<std::uint32_t>(offset)}) {
      // Most significant byte first, to match read_u32_be: 0x00012345 is written as 00 01 23 45.
      for (int shift = 24; shift >= 0; shift -= 8)
        payload.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
    }
    payload.insert(payload.end(), piece.begin(), piece.end());
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

}  // namespace glintrove::imaging
