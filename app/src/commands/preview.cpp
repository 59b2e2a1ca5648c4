#include "glintrove/app/commands/preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "glintrove/common/files.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/exif.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/imaging/mpf.h"
#include "glintrove/imaging/orientation.h"
#include "glintrove/imaging/resample.h"

namespace glintrove::app {

namespace {

namespace im = glintrove::imaging;

using Bytes = std::vector<std::uint8_t>;

// The whole file. Only regular files are read (a FIFO or a device could block or never end), and only up to
// a size no output of ours comes near, since the whole file is held in memory.
std::expected<Bytes, std::string> read_output(const std::string& path) {
  auto bytes = common::read_regular_file(path, OUTPUT_PREVIEW_MAX_FILE_BYTES);
  if (bytes) return std::move(*bytes);
  const std::string reason = bytes.error().size_over_limit
                                 ? fmt::format("the file is larger than {} GiB", OUTPUT_PREVIEW_MAX_FILE_BYTES >> 30)
                                 : bytes.error().reason;
  return std::unexpected(fmt::format("Could not read {}: {}", path, reason));
}

// The gain map's entry: the one typed as a gain map (an MPF layout with a preview image between them puts
// it third), else the second image as our encoder writes it.
std::optional<std::size_t> gain_map_entry(const im::MpfIndex& index) {
  for (std::size_t i = 1; i < index.entries.size(); ++i) {
    if ((index.entries[i].attribute & im::MPF_IMAGE_TYPE_MASK) == im::MPF_GAINMAP_IMAGE_TYPE) return i;
  }
  if (index.entries.size() >= 2) return 1;
  return std::nullopt;
}

struct Size {
  std::size_t width = 0;
  std::size_t height = 0;
};

// The size that fits `long_edge` on the longer side with the aspect kept; never larger than `size`.
Size fit_long_edge(Size size, std::size_t long_edge) {
  const std::size_t longer = std::max(size.width, size.height);
  if (longer <= long_edge) return size;
  const double scale = static_cast<double>(long_edge) / static_cast<double>(longer);
  auto side = [&](std::size_t n) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(static_cast<double>(n) * scale)));
  };
  return {side(size.width), side(size.height)};
}

struct ReducedImage {
  im::RasterU8 pixels;  // 1 channel for a grayscale JPEG, else 3
  Bytes exif;
};

// Decodes at the strongest DCT reduction that still covers the preview's long edge and resamples the rows
// as they arrive, so neither the full-size image nor the reduced one is held whole. Throws FormatError.
ReducedImage decode_reduced(std::span<const std::uint8_t> jpeg) {
  im::JpegDecodeOptions options;
  options.min_long_side = OUTPUT_PREVIEW_LONG_EDGE;
  options.max_memory_bytes = OUTPUT_PREVIEW_DECODE_MEMORY;
  const im::JpegHeaderInfo header = im::read_jpeg_header(jpeg, options);
  const Size decoded{static_cast<std::size_t>(header.decoded_width), static_cast<std::size_t>(header.decoded_height)};
  const Size target = fit_long_edge(decoded, OUTPUT_PREVIEW_LONG_EDGE);
  const std::size_t channels = header.components == 1 ? 1 : 3;

  im::RowStreamResampler resampler(decoded.width, decoded.height, channels, target.width, target.height);
  std::vector<float> row(decoded.width * channels);
  im::DecodedJpeg result = im::decode_jpeg_rows(jpeg, options, [&](std::size_t, std::span<const std::uint8_t> rgb) {
    if (rgb.size() != decoded.width * 3) throw im::FormatError("decoded rows differ from the announced size");
    const std::size_t step = 3 / channels;  // grayscale arrives as three equal samples
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = rgb[i * step];
    resampler.push_rows(row);
  });
  const im::RasterF32 scaled = resampler.finish();

  ReducedImage out{im::RasterU8(target.height, target.width, channels), std::move(result.exif)};
  const auto source = scaled.data();
  const auto dest = out.pixels.data();
  for (std::size_t i = 0; i < source.size(); ++i) {
    dest[i] = static_cast<std::uint8_t>(std::clamp(std::lround(source[i]), 0L, 255L));
  }
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string jpeg_data_url(const im::RasterU8& image) {
  im::JpegEncodeOptions options;
  options.quality = OUTPUT_PREVIEW_JPEG_QUALITY;
  options.subsampling = im::ChromaSubsampling::s420;
  const Bytes jpeg = im::encode_jpeg(image, options);
  return "data:image/jpeg;base64," + base64(jpeg);
}

}  // namespace

std::expected<OutputPreview, std::string> output_preview(const std::string& path) {
  auto file = read_output(path);
  if (!file) return std::unexpected(file.error());
  const std::span<const std::uint8_t> bytes = *file;
  auto not_gain_map = [&](std::string_view reason) {
    return std::unexpected(fmt::format("{} is not a gain-map JPEG: {}", path, reason));
  };
  auto undecodable = [&](std::string_view image, std::string_view reason) {
    return std::unexpected(fmt::format("Could not decode the {} image in {}: {}", image, path, reason));
  };

  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != im::marker::SOI) return not_gain_map("not a JPEG file");
  const auto location = im::locate_mpf_segment(bytes);
  if (!location) return not_gain_map("it has no MPF index");
  im::MpfIndex index;
  try {
    index = im::MpfIndex::parse_payload(bytes.subspan(location->payload_start, location->payload_length));
  } catch (const im::FormatError& error) {
    return not_gain_map(error.what());
  }
  const auto entry = gain_map_entry(index);
  if (!entry) return not_gain_map("its MPF index lists no second image");

  // The primary starts the file and the decoder stops at its EOI, so the entry's size is not needed (one
  // of our MPF layouts keeps a primary size that is short by the index's own growth).
  ReducedImage primary;
  try {
    primary = decode_reduced(bytes);
  } catch (const im::FormatError& error) {
    return undecodable("primary", error.what());
  }
  const int orientation = im::read_orientation(primary.exif);

  // The gain map runs from its MPF position to its EOI (nothing follows it in our files); a size that
  // reaches past the end of the file means a truncated file, which the decoder reports.
  const std::size_t position = im::mpf_image_offset(location->segment_position, *entry, index.entries[*entry]);
  if (position >= bytes.size()) return undecodable("gain-map", "it starts beyond the end of the file");
  const auto gain_map_bytes = im::ByteReader(bytes).sub_reader(position, bytes.size() - position).window();
  ReducedImage gain_map;
  try {
    gain_map = decode_reduced(gain_map_bytes);
  } catch (const im::FormatError& error) {
    return undecodable("gain-map", error.what());
  }

  // The gain map is stored in the primary's orientation, so the primary's EXIF turns both.
  OutputPreview preview;
  preview.primary = jpeg_data_url(im::apply_exif_orientation(primary.pixels, orientation));
  preview.gain_map = jpeg_data_url(im::apply_exif_orientation(gain_map.pixels, orientation));
  return preview;
}

Json to_json(const OutputPreview& preview) {
  Json out = Json::object();
  out["primary"] = preview.primary;
  out["gainMap"] = preview.gain_map;
  return out;
}

void register_preview_commands(CommandTable& table) {
  table.add(Command{
      .name = "output_preview",
      .args = {{.key = "path", .type = ArgType::string, .optional = false}},
      .handler = [](AppHandle&, const Json& args) -> std::expected<Json, std::string> {
        auto preview = output_preview(args.at("path").get<std::string>());
        if (!preview) return std::unexpected(preview.error());
        return to_json(*preview);
      },
  });
}

}  // namespace glintrove::app
