#pragma once
// Synthetic RAW + camera-JPEG pairs that behave like a camera's, for tests, benchmarks and the demo shoot.
//
// One deterministic scene, rendered procedurally in linear light, is written twice: as a DNG that LibRaw
// renders to known values (Bayer RGGB or LinearRaw), and as the camera's JPEG, a crop of the same scene
// at the same scale (clipped or tone-mapped sRGB). Every choice that the pipeline has to undo (crop offset,
// orientations, exposure difference, crop tags) is recorded in a `FixtureTruth`.
//
// Frames. The *upright scene* is what a viewer sees: `raw_width` x `raw_height` pixels. The DNG stores it
// turned by the inverse of its Orientation tag (so applying the tag gives the upright scene again); the
// JPEG is the upright scene minus `margins`, stored turned by the inverse of its EXIF orientation.
// Scene units: 1.0 is the JPEG's clip point; the JPEG's linear value is tone(scene), the LibRaw rendering
// (divided by 65535) is scene * `raw_scale` per channel, clipped at 1.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/raster.h"

namespace glintrove::fixturegen {

enum class DngKind { bayer_rggb, linear_raw };

// How the camera JPEG maps scene values above its midtones: `clipped` is sRGB of min(scene, 1);
// `tone_mapped` keeps scene values up to 0.75 unchanged and rolls off smoothly towards 1 above that.
enum class JpegTone { clipped, tone_mapped };

// What the JPEG shows: the scene, all black (code 0), or one flat grey without any texture.
enum class JpegContent { scene, black, flat };

// Where the DNG's brightest raw value lies. LibRaw lowers its maximum (and brightens everything by up to
// 1.33x) when the brightest value lies between 75 % and 100 % of the white level, so fixtures keep it
// either exactly at the white level (a tiny clipped sun in the sky) or below 75 % of it (no sun; the
// generator refuses an exposure that would break that).
enum class RawPeak { at_white, below_threshold };

// DefaultCropOrigin/DefaultCropSize: absent; exactly the JPEG's rectangle in the DNG's stored frame; that
// rectangle one pixel narrower (a size the pipeline must ignore); or one pixel to the right (a wrong origin
// that the pipeline will trust).
enum class CropTagMode { absent, exact, size_off_by_one, origin_off_by_one };

// ActiveArea: absent (no masked border); exact (the stored raster has a masked border of
// `active_area_border` pixels, the tag names the image area, LibRaw renders exactly the scene); or
// off_by_one (same border, but the tag's bottom and right are one short, so LibRaw renders one row and one
// column less; the truth's sizes and offsets describe that smaller rendering).
enum class ActiveAreaMode { absent, exact, off_by_one };

struct Margins {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct SceneOptions {
  std::uint64_t seed = 1;
  // Brightness of the sky's brightest part above the JPEG's clip, in stops (the sky is `sky_stops` above
  // 1.0 at its top and about 1.3 stops less at the horizon).
  double sky_stops = 2.5;
  // A tiny disc of enormous radiance in the sky, clipped in every rendering.
  bool sun = false;
};

struct CameraExif {
  std::string make = "Glintrove";
  std::string model = "Synthetic One";
  std::string date_time_original = "2024:05:17 18:42:07";
  std::array<std::uint32_t, 2> exposure_time{1, 250};  // seconds, as a fraction
  std::array<std::uint32_t, 2> f_number{56, 10};
  std::uint16_t iso = 200;
  std::string lens_model = "Synthetic 35mm F1.8";
};

struct FixturePlan {
  // Size of the upright scene and of LibRaw's rendering of the DNG (turned upright).
  int raw_width = 320;
  int raw_height = 240;
  // The JPEG is the upright scene without these margins (all zero: the full frame).
  Margins margins{6, 4, 10, 8};

  DngKind dng_kind = DngKind::bayer_rggb;
  int white_level = 16383;
  int black_level = 512;
  // AsShotNeutral; the generator scales each raw channel by it so that LibRaw's camera white balance
  // gives back the scene's colours.
  std::array<double, 3> as_shot_neutral{0.5, 1.0, 0.7};
  RawPeak raw_peak = RawPeak::at_white;

  CropTagMode default_crop = CropTagMode::absent;
  ActiveAreaMode active_area = ActiveAreaMode::absent;
  Margins active_area_border{8, 6, 4, 2};  // in the stored frame; left and top must be even (CFA phase)

  int raw_orientation = 1;  // the DNG's Orientation tag, 1 to 8
  bool write_raw_orientation = true;
  int jpeg_orientation = 1;  // the JPEG's EXIF Orientation, 1 to 8

  // nullopt: the tag is not written; NaN: written as the undefined rational 0/0.
  std::optional<double> baseline_exposure = 0.0;
  std::optional<double> baseline_exposure_offset;
  std::optional<std::string> original_raw_file_name;
  std::optional<std::string> unique_camera_model = "Glintrove Synthetic One";

  // How much brighter the RAW rendering's midtones are than the JPEG's, in EV (negative: darker, as
  // cameras leave highlight headroom in the RAW). The truth records what LibRaw actually renders.
  double exposure_difference_ev = -3.5;

  JpegTone jpeg_tone = JpegTone::tone_mapped;
  JpegContent jpeg_content = JpegContent::scene;
  imaging::ChromaSubsampling subsampling = imaging::ChromaSubsampling::s420;
  int jpeg_quality = 92;

  bool write_exif = true;
  CameraExif exif;
  bool jfif = false;                   // a JFIF APP0 right after SOI, before the EXIF (as some cameras write it)
  bool adobe = false;                  // an Adobe APP14 (colour transform YCbCr) after the other APPn segments
  bool icc = false;                    // a small sRGB-like ICC profile (APP2)
  bool xmp = false;                    // an XMP packet (APP1): rating, label, keywords, creator, dates
  bool app13 = false;                  // a Photoshop IRB with an IPTC caption (APP13)
  std::optional<std::string> comment;  // a COM segment
  bool maker_app = false;              // an APP9 segment with a vendor payload
  bool mpf_preview = false;            // a small preview JPEG after the primary, indexed by an APP2 MPF segment

  SceneOptions scene;

  // Lens faults in the raw data, which the camera JPEG (always the true scene) does not have: a brightness
  // falloff of `vignette_stops` at the corners (2^(-stops r^2), r the distance from the centre over the half
  // diagonal), undone by GainMaps in OpcodeList2 (one per Bayer phase, or one over the planes of a LinearRaw
  // DNG); and a barrel distortion (`distortion_kr1` < 0, with a small tangential part), undone by a
  // WarpRectilinear in OpcodeList3. With `write_lens_opcodes` false the faults stay in the raw data and the
  // DNG carries no opcodes. `expected_raw_rendering` is the corrected rendering.
  double vignette_stops = 0.0;
  double distortion_kr1 = 0.0;
  bool write_lens_opcodes = true;

  std::string dng_extension = ".dng";
  std::string jpeg_extension = ".jpg";
};

struct FixtureTruth {
  std::filesystem::path dng_path;
  std::filesystem::path jpeg_path;
  std::filesystem::path truth_path;  // this record as JSON, "<stem>.truth.json"

  // LibRaw's rendering of the DNG (user_flip 0: the stored frame, ActiveArea applied).
  int raw_width = 0;
  int raw_height = 0;
  // The upright scene and the JPEG's rectangle in it.
  int upright_width = 0;
  int upright_height = 0;
  int upright_crop_left = 0;
  int upright_crop_top = 0;
  // The JPEG's stored raster.
  int jpeg_width = 0;
  int jpeg_height = 0;
  // The JPEG's rectangle in the rendering's stored frame (what an exact DefaultCrop holds); meaningful as
  // an offset into the unturned rendering when both orientations agree.
  int raw_frame_crop_left = 0;
  int raw_frame_crop_top = 0;
  int raw_frame_crop_width = 0;
  int raw_frame_crop_height = 0;
  // The offset of the JPEG's stored raster in the rendering turned onto the JPEG's stored orientation
  // (turned by the RAW orientation, then by the inverse of the JPEG orientation): the crop the pipeline
  // should find; `aligned_width` x `aligned_height` is that turned rendering's size.
  int aligned_crop_left = 0;
  int aligned_crop_top = 0;
  int aligned_width = 0;
  int aligned_height = 0;

  int raw_orientation = 1;
  int jpeg_orientation = 1;

  // Rendering / 65535 = scene * raw_scale; JPEG linear = tone(scene * jpeg_scale).
  double raw_scale = 0.0;
  double jpeg_scale = 1.0;
  // log2(raw_scale / jpeg_scale): the requested difference, except for a LinearRaw DNG with a black level
  // whose peak stays below 75 % of white: LibRaw 0.20 then divides by the white level instead of
  // white - black, and the rendering is darker by log2((white - black) / white).
  double exposure_difference_ev = 0.0;
  std::optional<double> baseline_exposure;
  std::optional<double> baseline_exposure_offset;
  // What the midtone matching should measure: exposure difference + BaselineExposure + offset (absent
  // or undefined tags count as 0).
  double expected_midtone_offset_ev = 0.0;
  // The DNG's brightest raw value.
  int raw_peak_value = 0;

  // The tags as written (absent when not written), in exiftool's order.
  std::optional<std::array<int, 2>> default_crop_origin;  // left, top
  std::optional<std::array<int, 2>> default_crop_size;    // width, height
  std::optional<std::array<int, 4>> active_area;          // top, left, bottom, right

  // The lens faults of the raw data and whether the DNG carries the opcodes that undo them (written to the
  // JSON only when there are faults).
  double vignette_stops = 0.0;
  double distortion_kr1 = 0.0;
  bool lens_opcodes_written = false;
};

// The upright scene in scene units (3 channels, linear light), `width` x `height`.
[[nodiscard]] imaging::RasterF32 render_scene_linear(int width, int height, const SceneOptions& scene);
// The rectangle (left, top, width, height) of the upright scene of size full_width x full_height.
[[nodiscard]] imaging::RasterF32 render_scene_region(int full_width, int full_height, int left, int top, int width,
                                                     int height, const SceneOptions& scene);

// The scene the pair is rendered from (`pair_plan.scene` with the sun set by `pair_plan.raw_peak`).
[[nodiscard]] SceneOptions effective_scene(const FixturePlan& pair_plan);

// What LibRaw should render from the DNG, divided by 65535 and clipped to 0..1, in the stored frame
// (before demosaicing and raw quantisation effects).
[[nodiscard]] imaging::RasterF32 expected_raw_rendering(const FixturePlan& pair_plan);
// The JPEG's stored raster in linear light before 8-bit quantisation and compression.
[[nodiscard]] imaging::RasterF32 expected_jpeg_linear(const FixturePlan& pair_plan);

// Writes `<stem><dng_extension>`, `<stem><jpeg_extension>` and `<stem>.truth.json` into `dir` (created
// with its parents). Throws std::invalid_argument for an impossible pair description, std::runtime_error for I/O.
FixtureTruth write_fixture_pair(const std::filesystem::path& dir, const std::string& stem,
                                const FixturePlan& pair_plan);

// The truth record as JSON text.
[[nodiscard]] std::string truth_to_json(const FixtureTruth& truth);

struct DemoShoot {
  std::vector<FixtureTruth> pairs;
  std::filesystem::path unmatched_raw;
  std::filesystem::path unmatched_jpeg;
};

// A small shoot in nested folders: four pairs (one portrait, stored with orientation 6), one RAW without
// a JPEG and one JPEG without a RAW.
DemoShoot write_demo_shoot(const std::filesystem::path& dir);

}  // namespace glintrove::fixturegen
