/*
 * Parses an XML document with Expat into a tree of XmlNode and offers lookups on that tree.
 * parse_xml gives Expat a Builder as user data; the callbacks grow the tree through its stack of
 * open elements. A callback that meets a limit or a document type declaration records a refusal
 * and stops the parser. Refusals and Expat's own errors both reach the caller as FormatError with
 * the line reached.
 */
#include "glintrove/imaging/xml.h"

#include <expat.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "glintrove/imaging/byte_reader.h"

namespace glintrove::imaging {

namespace {

// Expat joins namespace URI, local name and prefix with this byte, which no URI or name holds.
constexpr XML_Char NAMESPACE_SEPARATOR = '\x01';

// A prefixed name arrives as URI, local name and prefix, so u, title and dc joined by the
// separator split at its two positions. One separator means a default namespace without prefix;
// none means no namespace.
XmlName split_name(const XML_Char* name) {
  const std::string_view full(name);
  const std::size_t first = full.find(NAMESPACE_SEPARATOR);
  if (first == std::string_view::npos) return {{}, std::string(full), {}};
  const std::size_t second = full.find(NAMESPACE_SEPARATOR, first + 1);
  XmlName out;
  out.uri = std::string(full.substr(0, first));
  if (second == std::string_view::npos) {
    out.local = std::string(full.substr(first + 1));
  } else {
    out.local = std::string(full.substr(first + 1, second - first - 1));
    out.prefix = std::string(full.substr(second + 1));
  }
  return out;
}

struct Builder {
  XML_Parser parser = nullptr;
  XmlNode root;
  std::vector<XmlNode*> open;  // the elements from the root to the innermost open one
  std::size_t nodes = 0;
  std::optional<std::string> refusal;  // why the builder stopped the parser

  void refuse(std::string reason) {
    // Expat may still deliver a callback after being stopped, so the first reason is kept.
    if (!refusal) refusal = std::move(reason);
    XML_StopParser(parser, XML_FALSE);
  }
  bool count_node() {
    if (++nodes <= XML_MAX_NODES) return true;
    refuse(fmt::format("more than {} nodes", XML_MAX_NODES));
    return false;
  }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& b = *static_cast<Builder*>(data);
  if (b.open.size() >= XML_MAX_DEPTH) return b.refuse(fmt::format("elements nest deeper than {}", XML_MAX_DEPTH));
  if (!b.count_node()) return;
  XmlNode element;
  element.name = split_name(name);
  for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
    element.attributes.push_back({split_name(attributes[i]), attributes[i + 1]});
  }
  if (b.open.empty()) {
    b.root = std::move(element);
    b.open.push_back(&b.root);
  } else {
    // Only closed siblings move when the parent's list grows; the open path stays valid.
    auto& siblings = b.open.back()->children;
    siblings.push_back(std::move(element));
    b.open.push_back(&siblings.back());
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& b = *static_cast<Builder*>(data);
  // The end of an empty element can still be reported after on_start refused it and pushed
  // nothing, hence the check before popping.
  if (!b.open.empty()) b.open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto& b = *static_cast<Builder*>(data);
  if (b.open.empty() || length <= 0) return;
  auto& children = b.open.back()->children;
  // Expat may deliver one run of text in several calls. Appending to a text node that is already
  // last keeps the run in one node, counted once.
  if (children.empty() || !children.back().is_text) {
    if (!b.count_node()) return;
    XmlNode node;
    node.is_text = true;
    children.push_back(std::move(node));
  }
  children.back().text.append(text, static_cast<std::size_t>(length));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Builder*>(data)->refuse("a document type declaration is not read");
}

struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// A blank goes before each child element but not after it: text x, an element holding y, then text
// z give "x yz".
void append_text(const XmlNode& node, std::string& out) {
  if (node.is_text) {
    out += node.text;
    return;
  }
  for (const auto& child : node.children) {
    if (!child.is_text) out += ' ';
    append_text(child, out);
  }
}

}  // namespace

const std::string* XmlNode::attribute(std::string_view ns, std::string_view local) const {
  for (const auto& a : attributes) {
    if (a.name.is(ns, local)) return &a.value;
  }
  return nullptr;
}

const XmlNode* XmlNode::child(std::string_view ns, std::string_view local) const {
  for (const auto& c : children) {
    if (!c.is_text && c.name.is(ns, local)) return &c;
  }
  return nullptr;
}

std::string XmlNode::all_text() const {
  std::string out;
  append_text(*this, out);
  return out;
}

XmlNode parse_xml(std::string_view document, std::string_view what) {
  while (!document.empty() && document.back() == '\0') document.remove_suffix(1);
  // Trailing NUL padding is already gone and does not count. The limit must also fit an int,
  // because the length is cast to one for XML_Parse.
  if (document.size() > XML_MAX_DOCUMENT_BYTES) {
    throw FormatError(fmt::format("{} is not well-formed XML: larger than {} bytes", what, XML_MAX_DOCUMENT_BYTES));
  }
  const std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS(nullptr, NAMESPACE_SEPARATOR));
  if (!parser) throw std::bad_alloc();
  Builder builder;
  builder.parser = parser.get();
  XML_SetUserData(parser.get(), &builder);
  XML_SetReturnNSTriplet(parser.get(), XML_TRUE);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  // The whole document goes in as the final piece, so a root element left open is reported as an
  // error here.
  const auto status = XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  if (status != XML_STATUS_OK || builder.refusal) {
    // A refusal comes first, since Expat's own error would then only say that parsing was aborted.
    const std::string reason = builder.refusal.value_or(XML_ErrorString(XML_GetErrorCode(parser.get())));
    throw FormatError(
        fmt::format("{} is not well-formed XML: {} (line {})", what, reason, XML_GetCurrentLineNumber(parser.get())));
  }
  return std::move(builder.root);
}

}  // namespace glintrove::imaging
