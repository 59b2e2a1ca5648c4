#pragma once
// The XMP packets of a gain-map JPEG: the primary image's (hdrgm version plus the container directory
// listing the primary and the gain-map item) and the gain-map image's (the hdrgm values).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gainmap/metadata.h"
#include "glintrove/imaging/jpeg_segments.h"

namespace gainmap {

inline constexpr std::string_view XMP_SIGNATURE = glintrove::imaging::XMP_APP1_PREFIX;
inline constexpr std::string_view HDRGM_NAMESPACE = "http://ns.adobe.com/hdr-gain-map/1.0/";
inline constexpr std::string_view CONTAINER_NAMESPACE = "http://ns.google.com/photos/1.0/container/";
inline constexpr std::string_view CONTAINER_ITEM_NAMESPACE = "http://ns.google.com/photos/1.0/container/item/";

// The primary image's packet; `gain_map_length` is the byte length of the whole gain-map image.
[[nodiscard]] std::string primary_xmp(std::size_t gain_map_length);
// The gain-map image's packet. Per-channel values that differ are written as rdf:Seq lists.
[[nodiscard]] std::string gain_map_xmp(const GainMapMetadata& metadata);
// An APP1 payload: the XMP signature followed by the packet.
[[nodiscard]] std::vector<std::uint8_t> xmp_payload(std::string_view packet);
// The packet of an APP1 payload that carries standard XMP, or nullopt.
[[nodiscard]] std::optional<std::string_view> xmp_packet(std::span<const std::uint8_t> app1_payload);

// Reads the hdrgm values of a packet, whichever prefix is bound to the namespace, as attributes, elements
// or rdf:Seq lists of three. nullopt when the packet has no hdrgm:GainMapMax (it describes no gain map);
// throws imaging::FormatError for a value that does not read as a number.
[[nodiscard]] std::optional<GainMapMetadata> parse_gain_map_xmp(std::string_view packet);

// One item of a container directory.
struct ContainerItem {
  std::string semantic;
  std::string mime;
  std::size_t length = 0;  // 0 when absent (the primary)
};
// The items of a packet's Container:Directory, in order; empty when there is none.
[[nodiscard]] std::vector<ContainerItem> parse_container_directory(std::string_view packet);

}  // namespace gainmap
