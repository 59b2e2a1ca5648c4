#pragma once
// XML documents (XMP packets are outside input) read through expat into a small namespace-aware tree.
// Names resolve to (namespace URI, local name), so the prefix a writer chose does not matter; character
// and predefined entity references are decoded, CDATA sections are text, comments and processing
// instructions are dropped. A document type declaration is refused, so no entity can be declared, let
// alone fetched, and documents beyond fixed limits of size, nesting and node count are refused.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace glintrove::imaging {

inline constexpr std::size_t XML_MAX_DOCUMENT_BYTES = std::size_t{32} * 1024 * 1024;
inline constexpr std::size_t XML_MAX_DEPTH = 128;
inline constexpr std::size_t XML_MAX_NODES = 200000;

// A namespace-qualified XML name; `prefix` is how the source wrote it (a hint when writing).
struct XmlName {
  std::string uri;  // empty: no namespace
  std::string local;
  std::string prefix;
  friend bool operator==(const XmlName& a, const XmlName& b) { return a.uri == b.uri && a.local == b.local; }
  [[nodiscard]] bool is(std::string_view ns, std::string_view name) const { return uri == ns && local == name; }
};

struct XmlAttribute {
  XmlName name;
  std::string value;
};

// An element with its attributes (namespace declarations resolved, not kept) and content, or a text node.
// Adjacent character data (CDATA included) forms one text node.
struct XmlNode {
  bool is_text = false;
  std::string text;  // text node: the decoded characters
  XmlName name;      // element
  std::vector<XmlAttribute> attributes;
  std::vector<XmlNode> children;

  // The value of an attribute of this element, or nullptr.
  [[nodiscard]] const std::string* attribute(std::string_view ns, std::string_view local) const;
  // The first child element with that name, or nullptr.
  [[nodiscard]] const XmlNode* child(std::string_view ns, std::string_view local) const;
  // The text of this node and everything below it in document order, elements adding a blank between
  // texts (an rdf:Seq reads as its items separated by blanks).
  [[nodiscard]] std::string all_text() const;
};

// The document's root element. Throws FormatError "{what} is not well-formed XML: {reason} (line {n})"
// for a document expat refuses, one with a document type declaration, or one beyond the limits above.
// NUL bytes after the document (padding some writers leave) are ignored.
[[nodiscard]] XmlNode parse_xml(std::string_view document, std::string_view what = "XMP packet");

// Visits `node` and every element below it in document order; `visit` returns false to stop the walk.
// Returns false when the walk was stopped.
template <typename Visit>
bool visit_elements(const XmlNode& node, Visit&& visit) {
  if (node.is_text) return true;
  if (!visit(node)) return false;
  for (const auto& child : node.children) {
    if (!visit_elements(child, visit)) return false;
  }
  return true;
}

}  // namespace glintrove::imaging
