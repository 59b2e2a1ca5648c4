/*
 * Checks gain-map XMP in both directions: packets the writers produce are searched for exact text
 * and parsed back, and hand-written packets pin what the parsers accept. Three writer and reader
 * pairs are covered: gain-map metadata, the container directory that gives the gain map's length,
 * and the signature framing around a packet. The gain-map parser has two ways to yield no
 * metadata, and the tests keep them apart: an empty optional when the XML carries no gain-map
 * values, and FormatError when the XML or a number in it cannot be read.
 */
#include "gainmap/xmp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "glintrove/imaging/byte_reader.h"
#include "glintrove/testing/failure_text.h"

namespace gainmap {
namespace {

using glintrove::imaging::FormatError;
using glintrove::testing::failure_text;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Three equal channel values are written once, as an attribute, so the packet reads back with one
// channel.
TEST(GainMapXmp, SingleValuesRoundTripInShortForm) {
  GainMapMetadata m;
  m.gain_map_min = {0.0f, 0.0f, 0.0f};
  m.gain_map_max = {3.01933f, 3.01933f, 3.01933f};
  m.hdr_capacity_max = 1.78588f;
  const std::string packet = gain_map_xmp(m);
  EXPECT_THAT(packet, HasSubstr("hdrgm:GainMapMax=\"3.01933\""));
  // The offset was never set here, so this text is the default of a fresh GainMapMetadata, in
  // exponent form.
  EXPECT_THAT(packet, HasSubstr("hdrgm:OffsetSDR=\"1e-07\""));
  EXPECT_THAT(packet, HasSubstr("hdrgm:BaseRenditionIsHDR=\"False\""));
  EXPECT_THAT(packet, HasSubstr("hdrgm:Version=\"1.0\""));
  const auto parsed = parse_gain_map_xmp(packet);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->channel_count, 1);
  // With a channel count of 1, asking for channel 2 still gives the single stored value.
  EXPECT_FLOAT_EQ(parsed->max_of(2), 3.01933f);
  EXPECT_FLOAT_EQ(parsed->offset_hdr_of(0), 1e-7f);
  EXPECT_FLOAT_EQ(parsed->hdr_capacity_max, 1.78588f);
  EXPECT_FALSE(parsed->base_rendition_is_hdr);
}

// Unequal channels cannot share one attribute, so the value moves into an element, and the channel
// order must survive the round trip.
TEST(GainMapXmp, DifferingChannelsBecomeSequences) {
  GainMapMetadata m;
  m.channel_count = 3;
  m.gain_map_max = {3.0f, 2.0f, 1.5f};
  m.hdr_capacity_max = 2.0f;
  const std::string packet = gain_map_xmp(m);
  EXPECT_THAT(packet, HasSubstr("<hdrgm:GainMapMax>"));
  const auto parsed = parse_gain_map_xmp(packet);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->channel_count, 3);
  EXPECT_FLOAT_EQ(parsed->max_of(0), 3.0f);
  EXPECT_FLOAT_EQ(parsed->max_of(1), 2.0f);
  EXPECT_FLOAT_EQ(parsed->max_of(2), 1.5f);
}

TEST(GainMapXmp, ReadsOtherWritersForms) {
  // Another prefix, element form for some values, defaults for the omitted ones.
  const std::string packet =
      R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
    <rdf:Description rdf:about="" xmlns:g='http://ns.adobe.com/hdr-gain-map/1.0/'
      g:Version="1.0" g:HDRCapacityMax="2.3">
      <g:GainMapMax>2.16</g:GainMapMax>
      <g:GainMapMin><rdf:Seq><rdf:li>0.1</rdf:li><rdf:li>0.2</rdf:li><rdf:li>0.3</rdf:li></rdf:Seq></g:GainMapMin>
    </rdf:Description></rdf:RDF></x:xmpmeta>)";
  const auto m = parse_gain_map_xmp(packet);
  ASSERT_TRUE(m.has_value());
  // One three-value sequence, GainMapMin, is enough to make the count 3; the single GainMapMax
  // then serves each channel, hence 2.16 for channel 1.
  EXPECT_EQ(m->channel_count, 3);
  EXPECT_FLOAT_EQ(m->max_of(1), 2.16f);
  EXPECT_FLOAT_EQ(m->min_of(2), 0.3f);
  EXPECT_FLOAT_EQ(m->gamma_of(0), 1.0f);
  // An omitted offset reads as 1/64, not the 1e-07 that a fresh GainMapMetadata writes, so the
  // parser cannot leave absent values at the struct's defaults.
  EXPECT_FLOAT_EQ(m->offset_sdr_of(0), 1.0f / 64.0f);
  EXPECT_FLOAT_EQ(m->hdr_capacity_min, 0.0f);
  EXPECT_FLOAT_EQ(m->hdr_capacity_max, 2.3f);
}

// The primary image's packet has an hdrgm:Version, yet that alone does not count as gain-map
// metadata. A value that is present but not a number throws instead of passing as absent.
TEST(GainMapXmp, PacketsWithoutGainMapValues) {
  EXPECT_FALSE(parse_gain_map_xmp(primary_xmp(1234)).has_value());
  EXPECT_FALSE(parse_gain_map_xmp(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"/>)").has_value());
  const std::string bad = R"(<rdf:Description xmlns:hdrgm="http://ns.adobe.com/hdr-gain-map/1.0/"
      hdrgm:GainMapMax="lots" hdrgm:HDRCapacityMax="1"/>)";
  EXPECT_THROW((void)parse_gain_map_xmp(bad), FormatError);
}

// Packets around one gain map whose hdrgm:GainMapMax is 2.5, with look-alikes a text search would take.
TEST(GainMapXmp, ReadsTheXmlNotTextThatLooksLikeIt) {
  const std::string rdf = R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#")";
  const std::string hdrgm = R"(xmlns:hdrgm="http://ns.adobe.com/hdr-gain-map/1.0/")";
  // The wrapper binds rdf but no gain-map prefix, so each case chooses its own binding and scope.
  const auto packet = [&](const std::string& inside) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF " + rdf + ">" + inside + "</rdf:RDF></x:xmpmeta>";
  };
  struct Case {
    const char* name;
    std::string packet;
  };
  // Decoys hold 9, so a wrong match shows up as 9 instead of 2.5. The references &#50; and &#x35;
  // decode to 2 and 5, giving "2.5". The default-namespace case uses elements because a default
  // namespace does not apply to unprefixed attributes.
  const Case cases[] = {
      {"a comment holding a look-alike", packet("<!-- hdrgm:GainMapMax=\"9\" --><rdf:Description " + hdrgm +
                                                R"( hdrgm:GainMapMax="2.5" hdrgm:HDRCapacityMax="1"/>)")},
      {"CDATA holding a look-alike",
       packet(
           "<rdf:Description " + hdrgm +
           R"( hdrgm:HDRCapacityMax="1"><dc:x xmlns:dc="http://purl.org/dc/elements/1.1/"><![CDATA[ hdrgm:GainMapMax="9" ]]></dc:x><hdrgm:GainMapMax>2.5</hdrgm:GainMapMax></rdf:Description>)")},
      {"character references in values",
       packet("<rdf:Description " + hdrgm + R"( hdrgm:GainMapMax="&#50;.&#x35;" hdrgm:HDRCapacityMax="1"/>)")},
      {"the prefix bound to another namespace in another scope",
       packet(
           R"(<rdf:Description xmlns:g="http://example.com/not-gain-map/" g:GainMapMax="9"/>)"
           R"(<rdf:Description xmlns:g="http://ns.adobe.com/hdr-gain-map/1.0/" g:GainMapMax="2.5" g:HDRCapacityMax="1"/>)")},
      {"the namespace as the default namespace",
       packet(R"(<rdf:Description><GainMapMax xmlns="http://ns.adobe.com/hdr-gain-map/1.0/">2.5</GainMapMax>)"
              R"(<HDRCapacityMax xmlns="http://ns.adobe.com/hdr-gain-map/1.0/">1</HDRCapacityMax></rdf:Description>)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = parse_gain_map_xmp(c.packet);
    ASSERT_TRUE(m.has_value());
    EXPECT_FLOAT_EQ(m->max_of(0), 2.5f);
    EXPECT_FLOAT_EQ(m->hdr_capacity_max, 1.0f);
  }
}

TEST(GainMapXmp, MalformedXmlIsAOneLineFormatError) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  // The DOCTYPE packet is legal XML whose entity b expands to 8 x 10 = 80 characters, but it must
  // be refused like the broken ones.
  const std::string cases[] = {
      R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF></x:xmpmeta>)",  // unbound prefix, mismatched end
      R"(<rdf:Description xmlns:hdrgm="http://ns.adobe.com/hdr-gain-map/1.0/" hdrgm:GainMapMax="2)",
      R"(<!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]><x>&b;</x>)",
      deep,
      "",
  };
  for (const auto& packet : cases) {
    // The nested packet is 3000 characters long, so the trace keeps just the start.
    SCOPED_TRACE(packet.substr(0, 60));
    const std::string what = failure_text<FormatError>([&] { (void)parse_gain_map_xmp(packet); });
    EXPECT_THAT(what, StartsWith("gain-map XMP is not well-formed XML: "));
    EXPECT_THAT(what, Not(HasSubstr("\n")));
  }
}

TEST(ContainerDirectory, ListsPrimaryAndGainMap) {
  const auto items = parse_container_directory(primary_xmp(7817));
  // Fatal on a wrong size, since the checks below index both items.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].semantic, "Primary");
  EXPECT_EQ(items[0].mime, "image/jpeg");
  EXPECT_EQ(items[0].length, 0u);
  EXPECT_EQ(items[1].semantic, "GainMap");
  EXPECT_EQ(items[1].length, 7817u);
  EXPECT_THAT(primary_xmp(1), HasSubstr("hdrgm:Version=\"1.0\""));
}

TEST(ContainerDirectory, ReadsElementFormsAndOtherPrefixesButNotComments) {
  // The commented-out Depth item must not become a third entry, the missing Length of Primary
  // reads as 0, and the spaces around 4321 are ignored.
  const std::string packet = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
  <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
    <rdf:Description xmlns:C="http://ns.google.com/photos/1.0/container/"
        xmlns:I="http://ns.google.com/photos/1.0/container/item/">
      <!-- <C:Item I:Semantic="Depth" I:Length="99"/> -->
      <C:Directory><rdf:Seq>
        <rdf:li rdf:parseType="Resource"><C:Item I:Semantic="Primary" I:Mime="image/jpeg"/></rdf:li>
        <rdf:li rdf:parseType="Resource"><C:Item rdf:parseType="Resource">
          <I:Semantic>GainMap</I:Semantic><I:Mime>image/jpeg</I:Mime><I:Length> 4321 </I:Length>
        </C:Item></rdf:li>
      </rdf:Seq></C:Directory>
    </rdf:Description>
  </rdf:RDF>
</x:xmpmeta>)";
  const auto items = parse_container_directory(packet);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].semantic, "Primary");
  EXPECT_EQ(items[0].length, 0u);
  EXPECT_EQ(items[1].semantic, "GainMap");
  EXPECT_EQ(items[1].mime, "image/jpeg");
  EXPECT_EQ(items[1].length, 4321u);
  EXPECT_THROW((void)parse_container_directory("<C:Directory>"), FormatError);
}

TEST(XmpPayload, SignatureFramesThePacket) {
  const auto payload = xmp_payload("<x/>");
  ASSERT_EQ(payload.size(), XMP_SIGNATURE.size() + 4);
  // The signature's text is 28 characters, so its terminating NUL sits at index 28; were it left
  // out of XMP_SIGNATURE, this byte would be '<'.
  EXPECT_EQ(payload[28], 0);
  EXPECT_EQ(xmp_packet(payload), "<x/>");
  // Exif shares the APP1 segment type with XMP, so a foreign signature is an ordinary no, not an
  // error.
  const std::uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0};
  EXPECT_FALSE(xmp_packet(exif).has_value());
}

}  // namespace
}  // namespace gainmap
