#include "gainmap/xmp.h"

#include <gtest/gtest.h>

#include "glintrove/imaging/byte_reader.h"

namespace gainmap {
namespace {

using glintrove::imaging::FormatError;

TEST(GainMapXmp, SingleValuesRoundTripInShortForm) {
  GainMapMetadata m;
  m.gain_map_min = {0.0f, 0.0f, 0.0f};
  m.gain_map_max = {3.01933f, 3.01933f, 3.01933f};
  m.hdr_capacity_max = 1.78588f;
  const std::string packet = gain_map_xmp(m);
  EXPECT_NE(packet.find("hdrgm:GainMapMax=\"3.01933\""), std::string::npos) << packet;
  EXPECT_NE(packet.find("hdrgm:OffsetSDR=\"1e-07\""), std::string::npos);
  EXPECT_NE(packet.find("hdrgm:BaseRenditionIsHDR=\"False\""), std::string::npos);
  EXPECT_NE(packet.find("hdrgm:Version=\"1.0\""), std::string::npos);
  const auto parsed = parse_gain_map_xmp(packet);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->channel_count, 1);
  EXPECT_FLOAT_EQ(parsed->max_of(2), 3.01933f);
  EXPECT_FLOAT_EQ(parsed->offset_hdr_of(0), 1e-7f);
  EXPECT_FLOAT_EQ(parsed->hdr_capacity_max, 1.78588f);
  EXPECT_FALSE(parsed->base_rendition_is_hdr);
}

TEST(GainMapXmp, DifferingChannelsBecomeSequences) {
  GainMapMetadata m;
  m.channel_count = 3;
  m.gain_map_max = {3.0f, 2.0f, 1.5f};
  m.hdr_capacity_max = 2.0f;
  const std::string packet = gain_map_xmp(m);
  EXPECT_NE(packet.find("<hdrgm:GainMapMax>"), std::string::npos) << packet;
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
  EXPECT_EQ(m->channel_count, 3);
  EXPECT_FLOAT_EQ(m->max_of(1), 2.16f);
  EXPECT_FLOAT_EQ(m->min_of(2), 0.3f);
  EXPECT_FLOAT_EQ(m->gamma_of(0), 1.0f);
  EXPECT_FLOAT_EQ(m->offset_sdr_of(0), 1.0f / 64.0f);
  EXPECT_FLOAT_EQ(m->hdr_capacity_min, 0.0f);
  EXPECT_FLOAT_EQ(m->hdr_capacity_max, 2.3f);
}

TEST(GainMapXmp, PacketsWithoutGainMapValues) {
  EXPECT_FALSE(parse_gain_map_xmp(primary_xmp(1234)).has_value());
  EXPECT_FALSE(parse_gain_map_xmp("<x:xmpmeta/>").has_value());
  const std::string bad = R"(<rdf:Description xmlns:hdrgm="http://ns.adobe.com/hdr-gain-map/1.0/"
      hdrgm:GainMapMax="lots" hdrgm:HDRCapacityMax="1"/>)";
  EXPECT_THROW((void)parse_gain_map_xmp(bad), FormatError);
}

TEST(ContainerDirectory, ListsPrimaryAndGainMap) {
  const auto items = parse_container_directory(primary_xmp(7817));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].semantic, "Primary");
  EXPECT_EQ(items[0].mime, "image/jpeg");
  EXPECT_EQ(items[0].length, 0u);
  EXPECT_EQ(items[1].semantic, "GainMap");
  EXPECT_EQ(items[1].length, 7817u);
  EXPECT_NE(primary_xmp(1).find("hdrgm:Version=\"1.0\""), std::string::npos);
}

TEST(XmpPayload, SignatureFramesThePacket) {
  const auto payload = xmp_payload("<x/>");
  ASSERT_EQ(payload.size(), XMP_SIGNATURE.size() + 4);
  EXPECT_EQ(payload[28], 0);
  EXPECT_EQ(xmp_packet(payload), "<x/>");
  const std::uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0};
  EXPECT_FALSE(xmp_packet(exif).has_value());
}

}  // namespace
}  // namespace gainmap
