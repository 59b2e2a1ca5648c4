/*
 * Checks how the multi-picture index (MPF) of a finished gain-map JPEG is read, patched and
 * reshaped for the output flavors. Most tests start from a small two-image file on disk, let one
 * function change it in place, then read it again and compare index fields, image bytes and
 * untouched regions. Entry numbers count from 1, while the vector of entries counts from 0.
 * Several tests run in both byte orders, because the position of a byte within a field depends on
 * it. Refusals are checked by their full message.
 */
#include "glintrove/pipeline/flavors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crafted_jpegs.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/pipeline/passthrough.h"

namespace glintrove::pipeline {
namespace {

using namespace testing;
using imaging::ByteOrder;

// A two-image gain-map JPEG on disk, as the encoder plus the master passthrough leave it.
struct GainMapFile {
  // Declaration order matters: the path needs the directory, and the constructor body needs both
  // images. Destruction runs the other way round, so the directory outlives the members that refer
  // to it.
  TempDir dir;
  std::filesystem::path path = dir / "out.jpg";
  Bytes base = gradient_jpeg(64, 48, 2);
  Bytes gainmap = gainmap_image();
  explicit GainMapFile(ByteOrder order = ByteOrder::big_endian) { write_all(path, gainmap_jpeg(base, gainmap, order)); }
};

TEST(ResolveAppleMpfVariant, OnlyTheAppleFriendlyFlavorTakesLayoutAndMode) {
  PipelineOptions options;
  // Options left at their defaults give no variant instead of an error, so other flavors can pass
  // through this function unharmed.
  EXPECT_FALSE(resolve_apple_mpf_variant(options).has_value());
  options.output_flavor = OutputFlavor::apple_friendly;
  options.apple_mpf_layout = AppleMpfLayout::two_image;
  options.apple_gcontainer_mode = GContainerMode::keep;
  const auto variant = resolve_apple_mpf_variant(options);
  ASSERT_TRUE(variant.has_value());
  // The gain map is the last image: entry 2 of a two-image file, and entry 3 by default, where the
  // preview takes entry 2.
  EXPECT_EQ(variant->gainmap_entry_number(), 2);
  EXPECT_FALSE(variant->expects_preview_image());
  EXPECT_EQ(AppleMpfVariant{}.gainmap_entry_number(), 3);
  EXPECT_TRUE(AppleMpfVariant{}.expects_preview_image());

  for (const OutputFlavor flavor : {OutputFlavor::ultrahdr, OutputFlavor::web_hdr, OutputFlavor::apple_native}) {
    // Layout and mode are both set in each pair. A flavor that has no use for them must refuse
    // them and not drop them silently, and this includes apple_native.
    for (const auto& [layout, mode] : {std::pair{AppleMpfLayout::two_image, GContainerMode::strip},
                                       std::pair{AppleMpfLayout::three_image, GContainerMode::keep}}) {
      SCOPED_TRACE(fmt::format("{} {} {}", choice_name(flavor), choice_name(layout), choice_name(mode)));
      options.output_flavor = flavor;
      options.apple_mpf_layout = layout;
      options.apple_gcontainer_mode = mode;
      expect_pipeline_error([&] { (void)resolve_apple_mpf_variant(options); },
                            "--apple-mpf-layout and --apple-gcontainer-mode are only supported with --output-flavor "
                            "apple-friendly (deprecated internal research path).");
    }
  }
}

TEST(MpfIndexOfOutput, ExtractsEveryImageAtItsOffset) {
  for (const auto order : {ByteOrder::big_endian, ByteOrder::little_endian}) {
    GainMapFile file(order);
    const auto index = read_mpf_index(file.path);
    EXPECT_EQ(index.order, order);
    ASSERT_EQ(index.entries.size(), 2u);
    EXPECT_EQ(extract_mp_image_bytes(file.path, 2), file.gainmap);
    const Bytes whole = read_all(file.path);
    // The primary image is the whole file without the gain map at its end, so the two images lie
    // back to back with no bytes between or after them.
    EXPECT_EQ(extract_mp_image_bytes(file.path, 1),
              Bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(file.gainmap.size())));
  }
}

TEST(MpfIndexOfOutput, FailuresNameWhatIsWrong) {
  GainMapFile file;
  const std::string p = file.path.string();
  const Bytes good = read_all(file.path);
  const auto location = locate_mpf_segment(good, file.path);
  // MPF offsets count from the byte-order mark, which follows the four signature bytes "MPF\0".
  // All field positions in this test build on this base.
  const std::size_t mp = location.payload_start + 4;
  const auto index = read_mpf_index(file.path);
  // An entry takes 16 bytes: attribute, size and offset of four bytes each, then two 2-byte
  // numbers. Adding 16 skips the primary image's entry; 8 and 4 then reach the gain map's offset
  // and size.
  const std::size_t gainmap_offset_field = mp + index.positions.entry_list_offset + 16 + 8;
  const std::size_t gainmap_size_field = mp + index.positions.entry_list_offset + 16 + 4;

  expect_pipeline_error([&] { (void)extract_mp_image_bytes(file.path, 3); },
                        "MPF payload has 2 images; cannot extract entry 3.");
  // Zero is refused like a number past the end; without this check, subtracting 1 for the vector
  // index would leave the list.
  expect_pipeline_error([&] { (void)extract_mp_image_bytes(file.path, 0); },
                        "MPF payload has 2 images; cannot extract entry 0.");
  expect_pipeline_error([&] { patch_mpf_gainmap_type(file.path, 3); },
                        "MPF payload has 2 images; cannot patch entry 3.");

  Bytes beyond = good;
  // The fixture is big-endian by default, so this is the highest byte of the offset and moves it
  // beyond 2 billion. In a little-endian file the same write would change the lowest byte.
  beyond[gainmap_offset_field] = 0x7F;  // the gain map's offset far past the end of the file
  write_all(file.path, beyond);
  expect_pipeline_error([&] { (void)extract_mp_image_bytes(file.path, 2); }, "MPImage2 extends beyond " + p + ".");

  // Each broken file starts from a fresh copy of the good bytes, so just one thing is wrong with
  // it and the message cannot come from an earlier change.
  Bytes empty = good;
  std::fill_n(empty.begin() + static_cast<std::ptrdiff_t>(gainmap_size_field), 4, 0);
  write_all(file.path, empty);
  expect_pipeline_error([&] { (void)extract_mp_image_bytes(file.path, 2); }, "MPImage2 is empty in " + p + ".");

  // A valid JPEG without an index and a file that is no JPEG fail with different messages.
  write_all(file.path, gradient_jpeg(8, 8));
  expect_pipeline_error([&] { (void)read_mpf_index(file.path); },
                        "Could not locate the MPF APP2 payload in " + p + ".");
  write_all(file.path, text_bytes("not a jpeg"));
  expect_pipeline_error([&] { (void)read_mpf_index(file.path); }, p + " is not a valid JPEG stream.");

  Bytes bad_order = good;
  // Replaces the first letter of the byte-order mark. The signature before it stays intact, so the
  // segment is still found and the failure comes from parsing.
  bad_order[mp] = 'X';
  write_all(file.path, bad_order);
  expect_pipeline_error([&] { (void)read_mpf_index(file.path); }, "Unsupported MPF byte order; expected MM or II.");
}

TEST(PatchMpfGainmapType, ChangesOnlyTheTypeOfTheEntryInItsByteOrder) {
  for (const auto order : {ByteOrder::big_endian, ByteOrder::little_endian}) {
    SCOPED_TRACE(order == ByteOrder::big_endian ? "MM" : "II");
    GainMapFile file(order);
    Bytes before = read_all(file.path);
    // Give the gain-map entry a flag byte that must survive.
    const auto location = locate_mpf_segment(before, file.path);
    const std::size_t attribute_at =
        location.payload_start + 4 + read_mpf_index(file.path).positions.entry_list_offset + 16;
    // The flags are in the highest byte of the attribute, which is the first byte in a big-endian
    // file and the fourth in a little-endian one.
    before[order == ByteOrder::big_endian ? attribute_at : attribute_at + 3] = 0x80;
    write_all(file.path, before);

    patch_mpf_gainmap_type(file.path, 2);
    const Bytes after = read_all(file.path);
    ASSERT_EQ(after.size(), before.size());
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (after[i] != before[i]) changed.push_back(i);
    }
    // The gain-map type is 0x050000 and the type was zero before, so a single byte changes. The
    // attribute is stored as 80 05 00 00 or as 00 00 05 80, which puts the 05 at offset 1 or 2. A
    // patch that rewrote the full attribute would also clear the flag byte and show up here.
    EXPECT_EQ(changed,
              (std::vector<std::size_t>{order == ByteOrder::big_endian ? attribute_at + 1 : attribute_at + 2}));
    const auto index = read_mpf_index(file.path);
    EXPECT_EQ(index.entries[1].attribute, 0x80050000u);
    EXPECT_EQ(mp_image_type_label(index.entries[1].attribute), "Gain Map Image");
  }
}

TEST(ReshapeAppleFriendlyMpf, InsertsThePreviewAsSecondImage) {
  for (const auto order : {ByteOrder::big_endian, ByteOrder::little_endian}) {
    SCOPED_TRACE(order == ByteOrder::big_endian ? "MM" : "II");
    GainMapFile file(order);
    const Bytes before = read_all(file.path);
    const auto old_location = locate_mpf_segment(before, file.path);
    // The old index and location are read before the call, because the reshape overwrites the file
    // in place.
    const auto old_index = read_mpf_index(file.path);
    const Bytes preview = gradient_jpeg(20, 10, 9);

    reshape_apple_friendly_mpf(file.path, preview);
    const Bytes after = read_all(file.path);
    const auto location = locate_mpf_segment(after, file.path);
    // One more entry of 16 bytes is the segment's entire growth.
    EXPECT_EQ(location.payload_length, old_location.payload_length + 16);
    EXPECT_EQ(after.size(), before.size() + 16 + preview.size());

    const auto index = read_mpf_index(file.path);
    EXPECT_EQ(index.order, order);
    ASSERT_EQ(index.entries.size(), 3u);
    // The primary image holds the grown MPF segment: its declared size grows with it and stays exact.
    EXPECT_EQ(index.entries[0].size, old_index.entries[0].size + 16);
    // The primary image ends where the preview begins, so its size can also be counted from the
    // end of the file. This ties the declared size to the real bytes, not just to the old value.
    EXPECT_EQ(index.entries[0].size, after.size() - preview.size() - file.gainmap.size());
    EXPECT_EQ(index.entries[1].attribute, MPF_LARGE_THUMBNAIL_IMAGE_TYPE);
    EXPECT_EQ(index.entries[1].size, preview.size());
    // The preview takes the gain map's former place. The new entry is inserted after the
    // byte-order mark from which offsets count, so everything behind it moves by 16. The gain map
    // moves by the preview's size as well.
    EXPECT_EQ(index.entries[1].offset, old_index.entries[1].offset + 16);
    // The mask leaves the 24-bit type and ignores the flag byte.
    EXPECT_EQ(index.entries[2].attribute & 0xFFFFFF, MPF_GAINMAP_IMAGE_TYPE);
    EXPECT_EQ(index.entries[2].offset, old_index.entries[1].offset + 16 + preview.size());
    // The IFD's NumberOfImages and MPEntry count fields.
    const auto mp = std::span<const std::uint8_t>(after).subspan(location.payload_start + 4);
    imaging::ByteReader reader(mp, order);
    // An IFD entry holds a 2-byte tag, a 2-byte type, a 4-byte count and a 4-byte value. The image
    // number is read from the value at 8. The list's count at 4 is its length in bytes: 3 * 16 =
    // 48.
    reader.seek(index.positions.number_of_images_entry + 8);
    EXPECT_EQ(reader.u32(), 3u);
    reader.seek(index.positions.mp_entry_entry + 4);
    EXPECT_EQ(reader.u32(), 48u);
    // The preview lies directly before the gain map, and every offset points at its image.
    EXPECT_EQ(extract_mp_image_bytes(file.path, 2), preview);
    EXPECT_EQ(extract_mp_image_bytes(file.path, 3), file.gainmap);
    const Bytes tail(after.end() - static_cast<std::ptrdiff_t>(file.gainmap.size() + preview.size()), after.end());
    EXPECT_EQ(tail, concat({preview, file.gainmap}));
  }
}

TEST(BuildThreeImageMpfPayload, RefusesIndexesItCannotReshape) {
  const auto payload_with = [](std::vector<imaging::MpfEntry> entries) {
    imaging::MpfIndex index;
    index.entries = std::move(entries);
    return index.serialize_payload();
  };
  // The fields are attribute, size and offset, then two numbers left at 0. The map's size of 50
  // and offset of 40 are small enough to follow by hand below.
  const imaging::MpfEntry primary{imaging::MPF_ATTRIBUTE_PRIMARY, 100, 0, 0, 0};
  const imaging::MpfEntry map{0, 50, 40, 0, 0};
  expect_pipeline_error([&] { (void)build_three_image_mpf_payload(payload_with({primary}), 10); },
                        "MPF payload must contain at least a primary image and gain map.");
  // A second entry is supplied so that the check on the number of images passes and the primary's
  // type is what gets refused.
  expect_pipeline_error(
      [&] {
        (void)build_three_image_mpf_payload(payload_with({{0x020002, 1, 0, 0, 0}, map}), 10);
      },
      "Unexpected MPF primary image type; refusing to reshape Apple-friendly output.");
  Bytes wrong_type = payload_with({primary, map});
  // The position is 4 signature bytes, then 34 to the third IFD entry (8 header, 2 count, two
  // entries of 12), then 3 to the low byte of its big-endian type field.
  wrong_type[4 + 34 + 3] = 4;  // MPEntry typed LONG
  expect_pipeline_error([&] { (void)build_three_image_mpf_payload(wrong_type, 10); },
                        "MPImageList uses an unsupported TIFF type.");
  expect_pipeline_error([&] { (void)build_three_image_mpf_payload(text_bytes("MPX\0MM"), 10); },
                        "MPF payload does not begin with the expected MPF signature.");
  // A three-image index stays three images long; its old third entry is replaced.
  const Bytes three = build_three_image_mpf_payload(payload_with({primary, map, {0, 5, 200, 0, 0}}), 10);
  const auto reshaped = imaging::MpfIndex::parse_payload(three);
  ASSERT_EQ(reshaped.entries.size(), 3u);
  // The list already had three entries, so the payload does not grow and the preview stays at 40
  // with no shift of 16. The gain map follows the 10 preview bytes at 50, and the old third offset
  // of 200 is gone.
  EXPECT_EQ(reshaped.entries[1].offset, 40u);
  EXPECT_EQ(reshaped.entries[2].offset, 50u);
}

TEST(ReshapeAppleFriendlyMpf, RefusesAPayloadThatWouldOutgrowItsSegment) {
  GainMapFile file;
  Bytes bytes = read_all(file.path);
  const auto location = locate_mpf_segment(bytes, file.path);
  // Pad the MPF payload (after its entry list) up to the largest segment: 16 more bytes do not fit.
  const std::size_t padding = 65533 - location.payload_length;
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(location.payload_start + location.payload_length), padding,
               0);
  // The length field is set to 65535 by hand to match the padded payload; otherwise the scan for
  // the next segment would land inside the padding.
  bytes[location.length_position] = 0xFF;
  bytes[location.length_position + 1] = 0xFF;
  // Keep the gain map reachable: its offset grows with the padding.
  write_all(file.path, bytes);
  const Bytes unchanged = bytes;
  expect_pipeline_error([&] { reshape_apple_friendly_mpf(file.path, gradient_jpeg(8, 8)); },
                        "Patched MPF APP2 payload exceeds the JPEG segment size limit.");
  // The size check has to come before anything is written, so a refused reshape leaves the file
  // byte for byte as it was.
  EXPECT_EQ(read_all(file.path), unchanged);
}

TEST(BuildApplePreviewJpeg, FitsIntoTheBoxKeepingTheAspectRatio) {
  TempDir dir;
  struct Case {
    std::size_t width, height;
    int expected_width, expected_height;
  };
  // A box of 192 stands in for the 1920 of real previews (4000 x 3000 gives 1920 x 1440 the same way).
  for (const Case& c : {Case{400, 300, 192, 144}, Case{160, 120, 160, 120}, Case{100, 240, 80, 192}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    write_all(dir / "in.jpg", gradient_jpeg(c.width, c.height));
    const Bytes preview = build_apple_preview_jpeg(dir / "in.jpg", 192, APPLE_PREVIEW_JPEG_QUALITY);
    const auto header = imaging::read_jpeg_header(preview);
    EXPECT_EQ(header.width, c.expected_width);
    EXPECT_EQ(header.height, c.expected_height);
    EXPECT_FALSE(header.progressive);
  }
}

TEST(ApplyOutputFlavor, AppleFriendlyLayoutsPointAtTheGainMap) {
  struct Case {
    AppleMpfLayout layout;
    GContainerMode mode;
    std::size_t images;
    bool container;
  };
  // The two settings are independent: the layout alone decides the number of images, and the mode
  // alone whether the container marker remains. All four combinations are run to show this.
  for (const Case& c : {Case{AppleMpfLayout::three_image, GContainerMode::strip, 3, false},
                        Case{AppleMpfLayout::two_image, GContainerMode::strip, 2, false},
                        Case{AppleMpfLayout::three_image, GContainerMode::keep, 3, true},
                        Case{AppleMpfLayout::two_image, GContainerMode::keep, 2, true}}) {
    SCOPED_TRACE(fmt::format("{} {}", choice_name(c.layout), choice_name(c.mode)));
    GainMapFile file;
    apply_output_flavor(file.path, OutputFlavor::apple_friendly, AppleMpfVariant{c.layout, c.mode});
    const auto index = read_mpf_index(file.path);
    ASSERT_EQ(index.entries.size(), c.images);
    EXPECT_EQ(mp_image_type_label(index.entries.back().attribute), "Gain Map Image");
    // The number of images is also the gain map's entry number. Its bytes must survive the edits
    // before it, which move it within the file.
    EXPECT_EQ(extract_mp_image_bytes(file.path, static_cast<int>(c.images)), file.gainmap);
    const Bytes out = read_all(file.path);
    EXPECT_EQ(imaging::contains_bytes(out, imaging::GOOGLE_CONTAINER_MARKER_BYTES), c.container);
    // The primary image's scan is untouched.
    EXPECT_EQ(read_jpeg_structure(file.path).scan_data, imaging::parse_jpeg_structure(file.base).scan_data);
  }
}

TEST(ApplyOutputFlavor, MasterFlavorsAreLeftAsTheyAreAndAppleNativeIsNotAFlavorStep) {
  GainMapFile file;
  const Bytes before = read_all(file.path);
  // No variant is given, as for any flavor that does not take one. Both calls act on the same
  // file, and the comparison below covers them together.
  apply_output_flavor(file.path, OutputFlavor::ultrahdr, std::nullopt);
  apply_output_flavor(file.path, OutputFlavor::web_hdr, std::nullopt);
  EXPECT_EQ(read_all(file.path), before);
  // apple_native is refused by name, so a caller that sends it here by mistake gets an error and
  // not an unchanged file.
  expect_pipeline_error([&] { apply_output_flavor(file.path, OutputFlavor::apple_native, std::nullopt); },
                        "Unsupported output flavor: apple-native");
}

}  // namespace
}  // namespace glintrove::pipeline
