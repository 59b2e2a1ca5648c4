/*
 * Holds the rules that span the channels of a gain map's metadata: comparing them, copying the
 * first over the others and checking the whole set. The ISO and XMP writers use channels_identical
 * to choose the one-channel form, and the ISO reader uses broadcast_first_channel to undo it.
 */
#include "gainmap/metadata.h"

#include <cmath>

namespace gainmap {

bool GainMapMetadata::channels_identical() const {
  // With one channel only index 0 counts, so the other entries are not compared.
  if (channel_count != 3) return true;
  for (std::size_t c = 1; c < 3; ++c) {
    if (gain_map_min[c] != gain_map_min[0] || gain_map_max[c] != gain_map_max[0] || gamma[c] != gamma[0] ||
        offset_sdr[c] != offset_sdr[0] || offset_hdr[c] != offset_hdr[0]) {
      return false;
    }
  }
  return true;
}

void GainMapMetadata::broadcast_first_channel() {
  for (std::size_t c = 1; c < 3; ++c) {
    gain_map_min[c] = gain_map_min[0];
    gain_map_max[c] = gain_map_max[0];
    gamma[c] = gamma[0];
    offset_sdr[c] = offset_sdr[0];
    offset_hdr[c] = offset_hdr[0];
  }
}

std::optional<std::string> validation_error(const GainMapMetadata& m) {
  if (m.channel_count != 1 && m.channel_count != 3) return "gain-map metadata has an invalid channel count";
  if (m.base_rendition_is_hdr) return "gain-map metadata describes an HDR base rendition, which is not supported";
  // Finiteness comes first because a comparison with NaN is false, so NaN would pass the range
  // checks below.
  if (!std::isfinite(m.hdr_capacity_min) || !std::isfinite(m.hdr_capacity_max)) {
    return "gain-map metadata has a non-finite HDR capacity";
  }
  // The capacities are logarithms: 0 here is the ratio 1 that the message names.
  if (m.hdr_capacity_min < 0.0f) return "gain-map metadata has an HDR capacity min below 1";
  if (m.hdr_capacity_max <= m.hdr_capacity_min) {
    return "gain-map metadata has an HDR capacity max not above its HDR capacity min";
  }
  for (int c = 0; c < m.channel_count; ++c) {
    const auto i = static_cast<std::size_t>(c);
    if (!std::isfinite(m.gain_map_min[i]) || !std::isfinite(m.gain_map_max[i]) || !std::isfinite(m.gamma[i]) ||
        !std::isfinite(m.offset_sdr[i]) || !std::isfinite(m.offset_hdr[i])) {
      return "gain-map metadata has a non-finite value";
    }
    if (m.gain_map_min[i] > m.gain_map_max[i]) return "gain-map metadata has a min content boost above its max";
    if (m.gamma[i] <= 0.0f) return "gain-map metadata has a gamma that is not positive";
    if (m.offset_sdr[i] < 0.0f || m.offset_hdr[i] < 0.0f) return "gain-map metadata has a negative offset";
  }
  return std::nullopt;
}

}  // namespace gainmap
