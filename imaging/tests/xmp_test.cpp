/*
 * Exercises XMP reading and writing as round trips: a packet is parsed into properties, written as
 * one description and parsed again, and the two readings must agree by namespace, name and value
 * rather than by text. Malformed packets must come back as an empty optional. Packets too long for
 * one JPEG segment are cut into payloads that share a GUID, then joined again from shuffled,
 * missing, doubled or altered pieces, and that GUID is also looked up among the parsed properties.
 */
#include "glintrove/imaging/xmp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glintrove/imaging/jpeg_segments.h"

namespace glintrove::imaging {
namespace {

constexpr std::string_view XMP_BASIC = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view DC = "http://purl.org/dc/elements/1.1/";

// A camera-style packet: xpacket wrapper, two descriptions, attribute and element properties, a default
// namespace, character and entity references, a comment and a CDATA section.
const std::string CAMERA_PACKET =
    "\xEF\xBB\xBF<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Camera 1.0\">\n"
    " <!-- written by the camera -->\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"uuid:1\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmp:Rating='4' xmp:Label=\"Fish &amp; Chips &#x263A;\"/>\n"
    "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
    "   <dc:subject><rdf:Bag><rdf:li>alps</rdf:li><rdf:li><![CDATA[a < b]]></rdf:li></rdf:Bag></dc:subject>\n"
    "   <Note xmlns=\"urn:example:notes\" xml:lang=\"en\">tab\there</Note>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>";

// Joins namespace and local name and leaves the prefix out, because the writer may change prefixes
// without changing what a property means.
std::vector<std::string> names_of(const std::vector<XmpProperty>& properties) {
  std::vector<std::string> names;
  names.reserve(properties.size());
  for (const auto& p : properties) names.push_back(p.name.uri + p.name.local);
  return names;
}

// Gathers text depth first with no separator between siblings, so the list items "alps" and "a <
// b" come out as "alpsa < b".
std::string text_of(const XmlNode& node) {
  if (node.is_text) return node.text;
  std::string out;
  for (const auto& child : node.children) out += text_of(child);
  return out;
}

TEST(XmpProperties, ReadsEveryDescriptionAndSurvivesWritingBack) {
  const auto read = read_xmp_properties(CAMERA_PACKET);
  ASSERT_TRUE(read.has_value());
  const std::vector<std::string> expected = {std::string(XMP_BASIC) + "Rating", std::string(XMP_BASIC) + "Label",
                                             std::string(DC) + "subject", "urn:example:notesNote"};
  EXPECT_EQ(names_of(*read), expected);
  // The value arrives decoded: &amp; becomes & and &#x263A; becomes the three UTF-8 bytes E2 98
  // BA.
  EXPECT_EQ((*read)[1].attribute_value, "Fish & Chips \xE2\x98\xBA");

  // Written as one description and read again: the same names, values and structure.
  const std::string written = write_xmp_packet(*read);
  const auto again = read_xmp_properties(written);
  ASSERT_TRUE(again.has_value()) << written;
  EXPECT_EQ(names_of(*again), expected);
  EXPECT_EQ((*again)[0].attribute_value, "4");
  EXPECT_EQ((*again)[1].attribute_value, "Fish & Chips \xE2\x98\xBA");
  EXPECT_EQ(text_of((*again)[2].element), "alpsa < b");
  EXPECT_EQ((*again)[2].element.children.at(0).name.uri, RDF_NAMESPACE);
  EXPECT_EQ(text_of((*again)[3].element), "tab\there");
  // Only xml:lang counts here; the xmlns declaration on the same element is a namespace binding,
  // not an attribute.
  ASSERT_EQ((*again)[3].element.attributes.size(), 1u);
  EXPECT_EQ((*again)[3].element.attributes[0].name.uri, XML_NAMESPACE);
  EXPECT_NE(written.find("rdf:about=\"\""), std::string::npos);
}

// Both descriptions bind the prefix Item, each to its own namespace. Merged into one description,
// the two Item:Mime attributes would clash, since a prefix has one meaning per element, so the
// second needs a new prefix while the first keeps its own.
TEST(XmpProperties, APrefixTakenByAnotherNamespaceIsRenamed) {
  const std::string packet =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" Item:Mime=\"image/jpeg\"/>"
      "<rdf:Description xmlns:Item=\"urn:example:other\" Item:Mime=\"text/plain\"/>"
      "</rdf:RDF></x:xmpmeta>";
  const auto read = read_xmp_properties(packet);
  ASSERT_TRUE(read.has_value());
  const std::string written = write_xmp_packet(*read);
  const auto again = read_xmp_properties(written);
  ASSERT_TRUE(again.has_value()) << written;
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].name.uri, "http://ns.google.com/photos/1.0/container/item/");
  EXPECT_EQ((*again)[0].attribute_value, "image/jpeg");
  EXPECT_EQ((*again)[1].name.uri, "urn:example:other");
  EXPECT_EQ((*again)[1].attribute_value, "text/plain");
  EXPECT_NE(written.find("Item:Mime=\"image/jpeg\""), std::string::npos) << written;
}

TEST(XmpProperties, RefusesWhatIsNotPlainWellFormedXmp) {
  std::string deep;
  for (std::size_t i = 0; i < XMP_MAX_DEPTH + 2; ++i) deep += "<a>";
  // In the undeclared entity case, a:b stands before xmlns:a, which XML allows because a
  // declaration covers its whole element; that leaves &nbsp;, which is not among XML's five
  // predefined entities, as the reason to refuse. The case without RDF is well-formed XML and is
  // still refused.
  const struct {
    const char* name;
    std::string packet;
  } cases[] = {
      {"internal entities (exponential expansion)",
       "<!DOCTYPE x [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><x:xmpmeta "
       "xmlns:x=\"adobe:ns:meta/\">&b;</x:xmpmeta>"},
      {"external entity",
       "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">&e;</x:xmpmeta>"},
      {"undeclared entity", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" + std::string(RDF_NAMESPACE) +
                                "\"><rdf:Description a:b=\"&nbsp;\" xmlns:a=\"urn:a\"/></rdf:RDF></x:xmpmeta>"},
      {"unbound prefix", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>"},
      {"mismatched end tag", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmetb>"},
      {"unterminated", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><x:a>"},
      {"duplicate attribute", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:a=\"1\" x:a=\"2\"/>"},
      {"nesting beyond the limit", deep},
      {"no RDF at all", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">camera</x:xmpmeta>"},
      {"not XML", "camera"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_xmp_properties(c.packet).has_value());
  }
}

// Builds one span per payload through the iterator-range constructor. The spans own nothing, so
// the payloads must outlive them.
std::vector<std::span<const std::uint8_t>> spans_of(const std::vector<std::vector<std::uint8_t>>& payloads) {
  return {payloads.begin(), payloads.end()};
}

TEST(ExtendedXmp, SplitsIntoSegmentPiecesAndJoinsBack) {
  EXPECT_EQ(extended_xmp_guid_of(""), "D41D8CD98F00B204E9800998ECF8427E");  // RFC 1321's MD5 of the empty string
  // Two full chunks and 100 bytes over, which makes three pieces.
  std::string packet(XMP_MAX_EXTENSION_CHUNK * 2 + 100, 'x');
  // Every seventh byte steps through the alphabet (a, h, o, v, c, ...), since in a packet of one
  // repeated letter a swap of two equal pieces would go unnoticed.
  for (std::size_t i = 0; i < packet.size(); i += 7) packet[i] = static_cast<char>('a' + i % 26);
  const std::string guid = extended_xmp_guid_of(packet);
  auto payloads = extended_xmp_payloads(packet, guid);
  ASSERT_EQ(payloads.size(), 3u);
  for (const auto& payload : payloads) {
    // The 2 is the segment's length field, which counts itself and can hold at most 65535.
    EXPECT_LE(payload.size() + 2, 65535u);
    EXPECT_TRUE(make_segment(0xE1, payload).payload_starts_with(XMP_EXTENSION_APP1_PREFIX));
  }
  // A full piece fills its segment to the last byte, so a chunk limit even one byte larger would
  // overflow the length field.
  EXPECT_EQ(payloads[0].size() + 2, 65535u);

  // In any order, and beside pieces of another packet.
  auto other = extended_xmp_payloads("other", extended_xmp_guid_of("other"));
  // Joining has to place pieces by the offset they carry, not by their position, and to pass over
  // the one with a foreign GUID.
  std::vector<std::vector<std::uint8_t>> mixed = {payloads[2], other[0], payloads[0], payloads[1]};
  EXPECT_EQ(join_extended_xmp(spans_of(mixed), guid), packet);
  // A missing or doubled piece, or a wrong GUID, gives nothing.
  EXPECT_FALSE(join_extended_xmp(spans_of({payloads[0], payloads[2]}), guid).has_value());
  EXPECT_FALSE(join_extended_xmp(spans_of({payloads[0], payloads[0], payloads[1], payloads[2]}), guid).has_value());
  EXPECT_FALSE(join_extended_xmp(spans_of(payloads), extended_xmp_guid_of("other")).has_value());
  // A full length beyond the reader's limit is refused before anything is gathered.
  payloads[0][XMP_EXTENSION_APP1_PREFIX.size() + 32] = 0x7F;
  // The changed byte follows the prefix and the 32 GUID digits. It is the high byte of the
  // big-endian full length, so the piece now claims at least 0x7F000000 bytes, about 2.1 GB.
  EXPECT_FALSE(join_extended_xmp(spans_of(payloads), guid).has_value());
}

TEST(ExtendedXmp, TheGuidIsFoundAsAttributeOrElement) {
  const std::string rdf = "<rdf:RDF xmlns:rdf=\"" + std::string(RDF_NAMESPACE) + "\">";
  // The two forms also use different prefixes, xmpNote and n, so the lookup must go by namespace.
  // The RDF element stands without an x:xmpmeta wrapper, which the reader accepts.
  for (const std::string body :
       {"<rdf:Description xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" xmpNote:HasExtendedXMP=\"ABC\"/>",
        "<rdf:Description xmlns:n=\"http://ns.adobe.com/xmp/note/\"><n:HasExtendedXMP>ABC</n:HasExtendedXMP>"
        "</rdf:Description>"}) {
    const auto properties = read_xmp_properties(rdf + body + "</rdf:RDF>");
    ASSERT_TRUE(properties.has_value()) << body;
    EXPECT_EQ(extended_xmp_guid(*properties), "ABC");
  }
}

}  // namespace
}  // namespace glintrove::imaging
