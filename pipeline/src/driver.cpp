// The stage driver: both stages step by step, and the entry point that turns outcomes into exit statuses.

#include "glintrove/pipeline/driver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "glintrove/common/files.h"
#include "glintrove/imaging/exif.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/orientation.h"
#include "glintrove/imaging/resample.h"
#include "glintrove/imaging/sample_buffer.h"
#include "glintrove/imaging/srgb.h"
#include "glintrove/pipeline/apple_native.h"
#include "glintrove/pipeline/apple_raw.h"
#include "glintrove/pipeline/decode.h"
#include "glintrove/pipeline/encode.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/pipeline/flavors.h"
#include "glintrove/pipeline/output_files.h"
#include "glintrove/pipeline/passthrough.h"
#include "glintrove/pipeline/tools.h"
#include "glintrove/pipeline/validate.h"

namespace glintrove::pipeline {

namespace fs = std::filesystem;

namespace {

void observe(const StepObserver& observer, std::string_view step) {
  if (observer) observer(step);
}

// Absolute, with "~" expanded and symbolic links resolved as far as the path exists.
fs::path resolve_user_path(const std::string& text) {
  return fs::weakly_canonical(fs::absolute(common::expand_user_path(text)));
}

// A path the run writes: its folder resolved like resolve_user_path, its own name kept. The file is replaced
// by renaming onto that name, so a symbolic link standing there is replaced, never written through to the
// file it names (which may be an original somewhere else).
fs::path resolve_written_path(const std::string& text) {
  const fs::path absolute = fs::absolute(common::expand_user_path(text)).lexically_normal();
  if (!absolute.has_filename()) return resolve_user_path(text);
  return fs::weakly_canonical(absolute.parent_path()) / absolute.filename();
}

bool is_existing_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

void print_warnings(const std::vector<std::string>& warnings) {
  for (const auto& warning : warnings) {
    const std::string line = fmt::format("warning: {}\n", warning);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
}

bool is_apple_flavor(OutputFlavor flavor) {
  return flavor == OutputFlavor::apple_friendly || flavor == OutputFlavor::apple_native;
}

}  // namespace

CommonPaths resolve_common_paths(const PipelineOptions& options) {
  CommonPaths paths;
  paths.raw = resolve_user_path(options.raw ? *options.raw : options.dng.value_or(std::string()));
  if (!is_existing_file(paths.raw)) throw PipelineError(fmt::format("RAW file not found: {}", paths.raw.string()));
  paths.jpg = resolve_user_path(options.jpg);
  if (!is_existing_file(paths.jpg)) throw PipelineError(fmt::format("JPEG file not found: {}", paths.jpg.string()));
  paths.output_dir = options.output_dir ? resolve_user_path(*options.output_dir) : default_output_dir();
  fs::create_directories(paths.output_dir);
  return paths;
}

fs::path decode_output_path(const PipelineOptions& options, const fs::path& output_dir) {
  if (options.output_raw) {
    fs::path path = resolve_user_path(*options.output_raw);
    fs::create_directories(path.parent_path());
    return path;
  }
  return output_dir / DEFAULT_RGBA1010102_NAME;
}

FullOutputPaths full_output_paths(const PipelineOptions& options, const fs::path& output_dir) {
  FullOutputPaths paths;
  paths.hdr_raw = output_dir / DEFAULT_RGBAHALFFLOAT_NAME;
  paths.stripped_jpg = output_dir / DEFAULT_STRIPPED_JPEG_NAME;
  if (options.output_jpg) {
    paths.output_jpg = resolve_written_path(*options.output_jpg);
    paths.result_jpg = paths.output_jpg;
  } else {
    paths.output_jpg = output_dir / DEFAULT_OUTPUT_JPEG_NAME;
    paths.result_jpg = output_dir / DEFAULT_RESULT_JPEG_NAME;
  }
  paths.gainmap_jpg = output_dir / DEFAULT_GAINMAP_NAME;
  paths.apple_native_source_jpg = output_dir / APPLE_NATIVE_SOURCE_JPEG_NAME;
  fs::create_directories(paths.output_jpg.parent_path());
  return paths;
}

std::vector<std::string> HdrIntent::warnings() const {
  std::vector<std::string> all = metadata.warnings;
  all.insert(all.end(), decode_warnings.begin(), decode_warnings.end());
  all.insert(all.end(), alignment.warnings.begin(), alignment.warnings.end());
  all.insert(all.end(), normalization.warnings.begin(), normalization.warnings.end());
  return all;
}

namespace {

// LibRaw's decode peaks at about 10 bytes a pixel (its raw data and its processed image) and the decoded
// camera JPEG holds 3. Decoded beside LibRaw, the JPEG adds its 3 bytes to that peak; decoded after it,
// once what LibRaw freed has gone back to the system, it joins the rendering (6 bytes a pixel) and the peak
// stays LibRaw's. So the JPEG goes beside LibRaw (a little sooner) only up to this many pixels, where both
// together stay far below the 500 MiB a 24 MP pair may take; larger pairs (45 MP sensors and up) decode it
// after. Decided by the file alone, so every machine does the same.
constexpr std::uint64_t JPEG_BESIDE_LIBRAW_MAX_PIXELS = 32ULL * 1000 * 1000;

// Whether the camera JPEG is decoded while LibRaw works. A JPEG whose header cannot be read goes beside
// LibRaw as any small one (its decode reports the fault, in the same place as always).
bool camera_jpeg_beside_libraw(const std::optional<imaging::JpegHeaderInfo>& header) {
  return !header || std::uint64_t(header->width) * std::uint64_t(header->height) <= JPEG_BESIDE_LIBRAW_MAX_PIXELS;
}

}  // namespace

HdrIntent prepare_hdr_intent(const PipelineOptions& options, const CommonPaths& paths, const EncodeTuning& tuning,
                             const std::optional<imaging::JpegHeaderInfo>& camera_header,
                             const ProgressReporter& reporter, const StepObserver& observer) {
  report_progress(reporter, "decode_started", "running", "Decoding RAW to linear RGB.");

  HdrIntent intent;
  intent.raw_source_requested = options.raw_source;
  const RawSourceChoice source = resolve_raw_source(options);
  intent.raw_source_used = source.source;

  const bool apple_raw = source.source == RawSource::apple_raw;
  if (apple_raw) {
    // The platform RAW engine renders upright float RGB through its probe helper; no RAW tags are read.
    observe(observer, "decode_raw");
    AppleRawPrepared prepared = decode_and_align_apple_raw(paths.raw, paths.jpg, *source.helper_path);
    intent.metadata = {};
    intent.alignment = std::move(prepared.alignment);
    intent.normalization = std::move(prepared.normalization);
    intent.apple_raw_helper_version = std::move(prepared.helper_version);
  } else {
    // exiftool reads the tags in its own process while LibRaw opens and unpacks the file (single-threaded
    // work that leaves a core free); this thread only collects its answer afterwards.
    observe(observer, "decode_raw");
    std::future<ExposureMetadata> metadata =
        std::async(std::launch::async, [raw = paths.raw] { return read_exposure_metadata(raw); });
    // A small pair's camera JPEG is decoded on another thread meanwhile (LibRaw's opening and unpacking run on
    // one core); a large one's after LibRaw is done (see camera_jpeg_beside_libraw).
    const bool jpeg_beside_libraw = camera_jpeg_beside_libraw(camera_header);
    std::future<CameraJpeg> camera_jpeg;
    if (jpeg_beside_libraw) {
      camera_jpeg = std::async(std::launch::async, [jpg = paths.jpg] { return read_camera_jpeg(jpg); });
    }
    RawDecode decoded = decode_dng_rendering(paths.raw, options.demosaic);
    // What LibRaw freed (its raw data, the part of its image the rendering did not keep) lies in pieces the
    // JPEG raster does not fit into: back to the system with it before the JPEG is decoded.
    if (!jpeg_beside_libraw) imaging::memory::return_freed_memory();
    imaging::RasterU16 rendering = std::move(decoded.rendering);
    intent.decode_warnings = std::move(decoded.warnings);
    observe(observer, "read_exposure_metadata");
    intent.metadata = metadata.get();
    observe(observer, "align");
    CameraJpeg jpeg = jpeg_beside_libraw ? camera_jpeg.get() : read_camera_jpeg(paths.jpg);
    // The full rendering moves into the alignment, which keeps only the crop.
    intent.alignment = prepare_aligned_inputs(std::move(rendering), std::move(jpeg), intent.metadata);
    observe(observer, "normalize");
    intent.normalization =
        compute_normalization_result(intent.alignment.rgb16(), intent.alignment.jpeg_raster(), intent.metadata);
  }

  if (options.verbose) {
    print_warnings(intent.metadata.warnings);
    print_warnings(intent.decode_warnings);
  }

  intent.total_hdr_ev_offset =
      tuning.hdr_ev_offset + (is_apple_flavor(options.output_flavor) ? options.apple_gain_boost_ev : 0.0);
  intent.effective_exposure_scale =
      apply_hdr_ev_offset(intent.normalization.final_exposure_scale, intent.total_hdr_ev_offset);
  report_progress(reporter, "normalization_done", "running", "Exposure normalization resolved against the SOOC JPEG.");

  if (options.verbose) {
    print_warnings(intent.normalization.warnings);
    print_warnings(intent.alignment.warnings);
  }

  return intent;
}

void build_shaped_intent(HdrIntent& intent, const StepObserver& observer) {
  observe(observer, "build_artifacts");
  if (const auto* floats = std::get_if<imaging::RasterF32>(&intent.alignment.rendering)) {
    intent.artifacts = normalize_apple_raw_float(*floats, intent.effective_exposure_scale);
  } else {
    intent.artifacts = normalize_linear_rgb(intent.alignment.rgb16(), intent.effective_exposure_scale);
  }
  intent.alignment.release_rendering();

  observe(observer, "shadow_shaping");
  AlignmentResult& aligned = intent.alignment;
  if (aligned.has_jpeg_raster()) {
    const auto width = static_cast<std::size_t>(intent.artifacts.width);
    const auto height = static_cast<std::size_t>(intent.artifacts.height);
    const JpegRaster jpeg = aligned.jpeg_raster();
    if (jpeg.width() == width && jpeg.height() == height) {
      intent.artifacts.rgb_linear = attenuate_shadows(std::move(intent.artifacts.rgb_linear), jpeg);
      aligned.release_jpeg_raster();
    } else {
      // Brought to the artifacts' size in linear light first (the codes are released before the resize).
      const auto* codes = std::get_if<imaging::RasterU8>(&aligned.sdr);
      imaging::RasterF32 sdr =
          codes ? imaging::srgb_u8_to_linear(*codes) : std::move(std::get<imaging::RasterF32>(aligned.sdr));
      aligned.release_jpeg_raster();
      sdr = resize_linear_rgb(std::move(sdr), static_cast<int>(width), static_cast<int>(height));
      intent.artifacts.rgb_linear = attenuate_shadows(std::move(intent.artifacts.rgb_linear), sdr);
    }
  }
}

void stream_hdr_intent(HdrIntent& intent, const IntentBandSink& sink, const StepObserver& observer) {
  const AlignmentResult& aligned = intent.alignment;
  // Only the LibRaw path's 16-bit rendering streams.
  const auto* rgb16 = std::get_if<imaging::RasterU16>(&aligned.rendering);
  const bool fused = rgb16 != nullptr && !rgb16->empty() &&
                     (!aligned.has_jpeg_raster() || (aligned.jpeg_raster().width() == rgb16->width() &&
                                                     aligned.jpeg_raster().height() == rgb16->height()));
  if (!fused) {
    build_shaped_intent(intent, observer);
    observe(observer, "write_hdr_intent");
    stream_raster_bands(intent.artifacts.rgb_linear, sink);
    intent.artifacts.rgb_linear.release();
    return;
  }
  // Scaling, statistics, shadow shaping and the consumer's packing run row band by row band, so the
  // full-size float raster is never made.
  observe(observer, "shape_and_write_hdr_intent");
  intent.artifacts = stream_shaped_intent(*rgb16, intent.effective_exposure_scale, aligned.jpeg_raster(), sink);
  intent.alignment.release_rendering();
  intent.alignment.release_jpeg_raster();
}

namespace {

// The intent record of a stage's report: everything but the written raster's size and statistics and the
// output size, which the stage fills in.
IntentReport intent_report(const HdrIntent& intent, const EncodeTuning& tuning, const CommonPaths& paths) {
  IntentReport report;
  report.profile_name = tuning.profile_name;
  report.strength = tuning.strength;
  report.dng_path = paths.raw.string();
  report.jpg_path = paths.jpg.string();
  const AlignmentCrop& crop = intent.alignment.crop;
  report.raw_decode_width = crop.original_width;
  report.raw_decode_height = crop.original_height;
  report.alignment_method = crop.method;
  report.alignment_crop_left = crop.left;
  report.alignment_crop_top = crop.top;
  report.alignment_score = crop.score;
  report.baseline_exposure = intent.metadata.baseline_exposure;
  report.baseline_exposure_offset = intent.metadata.baseline_exposure_offset;
  report.total_exposure_ev = intent.metadata.total_exposure_ev();
  report.baseline_exposure_scale = intent.normalization.baseline_exposure_scale;
  report.midtone_offset_ev = intent.normalization.midtone_offset_ev;
  report.final_exposure_scale = intent.normalization.final_exposure_scale;
  report.hdr_ev_offset = tuning.hdr_ev_offset;
  report.effective_exposure_scale = intent.effective_exposure_scale;
  report.midtone_sample_count = static_cast<std::int64_t>(intent.normalization.midtone_sample_count);
  report.original_raw_file_name = intent.metadata.original_raw_file_name;
  report.unique_camera_model = intent.metadata.unique_camera_model;
  report.raw_source_requested = intent.raw_source_requested;
  report.raw_source_used = intent.raw_source_used;
  report.apple_raw_helper_version = intent.apple_raw_helper_version;
  return report;
}

// The written raster's size and statistics (taken before clipping).
void fill_written_intent(IntentReport& report, const DecodeArtifacts& written) {
  report.width = written.width;
  report.height = written.height;
  report.preclip_channel_min = written.preclip_channel_min;
  report.preclip_channel_max = written.preclip_channel_max;
  report.clipped_sample_count = written.clipped_sample_count;
}

DecodeReport build_decode_report(const EncodeTuning& tuning, const CommonPaths& paths, const fs::path& raw_dump,
                                 const HdrIntent& intent, const Rgba1010102Packer& packed,
                                 std::uint64_t bytes_written) {
  DecodeReport report;
  report.hdr_format = "rgba1010102";
  report.output_raw_path = raw_dump.string();
  report.packed_channel_min = packed.channel_min();
  report.packed_channel_max = packed.channel_max();
  report.intent = intent_report(intent, tuning, paths);
  fill_written_intent(report.intent, intent.artifacts);
  report.intent.output_size_bytes = static_cast<std::int64_t>(bytes_written);
  report.intent.warnings = intent.warnings();
  return report;
}

}  // namespace

DecodeReport run_decode(const PipelineOptions& options, const ProgressReporter& reporter,
                        const StepObserver& observer) {
  const CommonPaths paths = resolve_common_paths(options);
  const fs::path raw_dump = decode_output_path(options, paths.output_dir);
  const EncodeTuning tuning = resolve_encode_tuning(options);

  HdrIntent intent = prepare_hdr_intent(options, paths, tuning, read_camera_jpeg_header(paths.jpg), reporter, observer);

  RawDumpFile dump(raw_dump);
  Rgba1010102Packer packer;
  std::vector<std::uint32_t> words;
  stream_hdr_intent(
      intent,
      [&](std::span<const float> rgb, std::size_t, std::size_t) {
        words.resize(rgb.size() / 3);
        packer.pack(rgb, words);
        dump.append(std::span<const std::uint32_t>(words));
      },
      observer);
  words = {};
  const std::uint64_t bytes_written = dump.finish();
  report_progress(reporter, "hdr_raw_written", "done", "HDR intent raw payload written to disk.");
  observe(observer, "report");

  return build_decode_report(tuning, paths, raw_dump, intent, packer, bytes_written);
}

namespace {

// The base JPEG and the encode raster of the full stage after the flavor's size rules.
struct EncodeBase {
  std::optional<std::int64_t> web_long_edge;
  std::optional<std::int64_t> web_jpeg_quality;
  std::optional<std::string> oversize_warning;
  bool base_written = false;  // a re-encoded base is at `stripped_jpg`
};

// The size of the raster that the artifacts are built from (the JPEG raster's).
std::pair<int, int> aligned_size(const AlignmentResult& aligned) {
  return {static_cast<int>(aligned.width()), static_cast<int>(aligned.height())};
}

// The size a base re-encoded for `web` (or for a master above the encoder's limit) gets from a raster of
// width x height stored with EXIF `orientation` (used for "web-hdr" only): fitted upright.
FitDimensions fitted_base_size(bool web, int width, int height, int orientation) {
  const imaging::RasterSize upright =
      imaging::oriented_size({static_cast<std::size_t>(height), static_cast<std::size_t>(width)}, orientation);
  const auto upright_width = static_cast<int>(upright.width);
  const auto upright_height = static_cast<int>(upright.height);
  return web ? compute_web_dimensions(upright_width, upright_height, WEB_TARGET_LONG_EDGE)
             : compute_fit_dimensions(upright_width, upright_height, ULTRAHDR_MAX_DIMENSION, "Ultra HDR Master");
}

// A base made at another size (the web base, and a master's above the encoder's limit) depends on the camera
// JPEG alone, so it is made on a thread of its own while the RAW file decodes (LibRaw's opening and
// unpacking leave a core free), at the size that the camera JPEG's raster leads to. It streams rows from the
// file to the encoder, so it holds little memory beside LibRaw's. The intent is aligned to that raster, so
// this is nearly always the final size; when the intent's size turns out otherwise, or this attempt failed,
// the base is made again once the intent is ready (and a failure is reported there, as without the early
// attempt). Gives the size it was made at; no future (nothing started) without the JPEG's header, for a
// flavor that keeps the camera JPEG at its size, or when the system refuses another thread.
std::future<FitDimensions> start_early_base(OutputFlavor flavor, const fs::path& jpg, const fs::path& destination,
                                            const std::optional<imaging::JpegHeaderInfo>& header) {
  if (!header) return {};
  const bool web = flavor == OutputFlavor::web_hdr;
  if (!web && std::max(header->width, header->height) <= ULTRAHDR_MAX_DIMENSION) return {};
  try {
    return std::async(std::launch::async, [web, jpg, destination, width = header->width, height = header->height,
                                           exif = header->exif] {
      if (web) {
        const int orientation = exif.empty() ? 1 : imaging::read_orientation(exif);
        const FitDimensions fit = fitted_base_size(true, width, height, orientation);
        write_web_base_jpeg(jpg, destination, fit.width, fit.height, WEB_BASE_JPEG_QUALITY);
        return fit;
      }
      const FitDimensions fit = fitted_base_size(false, width, height, 1);
      write_resized_base_jpeg(jpg, destination, fit.width, fit.height, MASTER_RESIZED_BASE_JPEG_QUALITY, false);
      return fit;
    });
  } catch (const std::system_error&) {
    return {};
  }
}

// Whether the early base was made at `fit` (false when it failed or was not started).
bool early_base_fits(std::future<FitDimensions>& early, const FitDimensions& fit) {
  if (!early.valid()) return false;
  try {
    const FitDimensions made = early.get();
    return made.width == fit.width && made.height == fit.height;
  } catch (const std::exception&) {
    return false;
  }
}

// When the base is re-encoded at another size: for "web-hdr" the intent is turned upright
// by the camera JPEG's orientation and fitted into the web long edge; any other flavor larger than the
// encoder's limit is fitted into it in the stored orientation. The intent streams straight into the
// resampler (the full-size float raster is never held); resizing in the stored orientation and turning the
// small result equals turning first, as the filter is the same along both axes. A master's resized rows go
// on into the half-float file as they are finished, so the resized intent is never held whole either; the
// web intent (at most the web long edge) is kept whole for its turn. The resized intent gets fresh
// statistics, and the base JPEG is written at the same size.
DecodeArtifacts resized_encode_intent(const PipelineOptions& options, const CommonPaths& paths,
                                      const FullOutputPaths& outputs, HdrIntent& intent, EncodeBase& base,
                                      std::future<FitDimensions>& early_base, const ProgressReporter& reporter,
                                      const StepObserver& observer) {
  const bool web = options.output_flavor == OutputFlavor::web_hdr;
  const auto [width, height] = aligned_size(intent.alignment);
  const int orientation = web ? read_jpeg_orientation(paths.jpg) : 1;
  const FitDimensions fit = fitted_base_size(web, width, height, orientation);
  // The fitted size back in the stored orientation (a turn by 5 to 8 swaps the sides either way).
  const imaging::RasterSize stored =
      imaging::oriented_size({static_cast<std::size_t>(fit.height), static_cast<std::size_t>(fit.width)}, orientation);
  const auto in_width = static_cast<std::size_t>(width);
  const auto in_height = static_cast<std::size_t>(height);
  auto stream_into = [&](imaging::RowStreamResampler& resampler) {
    stream_hdr_intent(
        intent, [&resampler](std::span<const float> rgb, std::size_t, std::size_t) { resampler.push_rows(rgb); },
        observer);
  };
  DecodeArtifacts encoded;
  if (web) {
    imaging::RowStreamResampler resampler(in_width, in_height, 3, stored.width, stored.height);
    stream_into(resampler);
    observe(observer, "write_hdr_intent");
    encoded = build_decode_artifacts_from_rgb_linear(apply_orientation_to_rgb_linear(resampler.finish(), orientation));
    (void)write_rgbahalffloat_dump(outputs.hdr_raw, encoded.rgb_linear);
    encoded.rgb_linear.release();
  } else {
    RgbaHalfFloatDumpWriter writer(outputs.hdr_raw);
    RgbStatistics statistics;
    // The statistics, the packing and the file's writing take one band of resized rows on a thread of their
    // own while the next band is resampled.
    imaging::RowStreamResampler resampler(
        in_width, in_height, 3, stored.width, stored.height,
        [&](std::span<const float> rows, std::size_t, std::size_t) {
          statistics.add(rows);
          writer.append(rows);
        },
        imaging::RowStreamResampler::SinkThread::own);
    stream_into(resampler);
    (void)resampler.finish();
    (void)writer.finish();
    encoded = statistics.artifacts(stored.height, stored.width);
  }
  observe(observer, "prepare_base");

  base.base_written = true;
  if (web) {
    base.web_long_edge = WEB_TARGET_LONG_EDGE;
    base.web_jpeg_quality = WEB_BASE_JPEG_QUALITY;
    if (!early_base_fits(early_base, fit)) {
      write_web_base_jpeg(paths.jpg, outputs.stripped_jpg, fit.width, fit.height, WEB_BASE_JPEG_QUALITY);
    }
    report_progress(
        reporter, "web_base_prepared", "running",
        fmt::format("Web HDR base JPEG prepared ({}x{}, quality {}).", fit.width, fit.height, WEB_BASE_JPEG_QUALITY));
  } else {
    if (!early_base_fits(early_base, fit)) {
      write_resized_base_jpeg(paths.jpg, outputs.stripped_jpg, fit.width, fit.height, MASTER_RESIZED_BASE_JPEG_QUALITY,
                              false);
    }
    base.oversize_warning = fmt::format(
        "Ultra HDR Master exceeded libultrahdr's 8192px raster limit, so Glintrove resized this export to {}x{}. "
        "This output stays visually close to the camera JPEG, but it is not the untouched SOOC master.",
        fit.width, fit.height);
    report_progress(
        reporter, "master_resized", "running",
        fmt::format("Ultra HDR Master auto-fit to libultrahdr's maximum raster size ({}x{}).", fit.width, fit.height));
  }
  return encoded;
}

// Copies the finished output to the result path with its permission bits and access and modification
// times, through a temporary name so that the result path never holds a partial copy.
void copy_result(const fs::path& output, const fs::path& result) {
  const fs::path partial = temporary_output_path(result);
  const PartialOutputGuard guard(partial);
  try {
    fs::copy_file(output, partial, fs::copy_options::overwrite_existing);
    fs::permissions(partial, fs::status(output).permissions(), fs::perm_options::replace);
    struct stat info {};
    if (::stat(output.c_str(), &info) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              fmt::format("cannot read the times of {}", output.string()));
    }
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, partial.c_str(), times, 0) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              fmt::format("cannot set the times of {}", partial.string()));
    }
    commit_output(partial, result);
  } catch (...) {
    discard_temporary_output(partial);
    throw;
  }
}

FullReport build_full_report(const PipelineOptions& options, const EncodeTuning& tuning, const CommonPaths& paths,
                             const FullOutputPaths& outputs, const HdrIntent& intent, const DecodeArtifacts& encoded,
                             const EncodeBase& base, const std::optional<AppleMpfVariant>& variant) {
  FullReport report;
  report.output_flavor = options.output_flavor;
  report.web_long_edge = base.web_long_edge;
  report.web_jpeg_quality = base.web_jpeg_quality;
  if (variant) {
    report.apple_mpf_layout = variant->mpf_layout;
    report.apple_gcontainer_mode = variant->gcontainer_mode;
  }
  report.hdr_raw_path = outputs.hdr_raw.string();
  report.stripped_jpg_path = outputs.stripped_jpg.string();
  report.output_jpg_path = outputs.output_jpg.string();
  report.result_jpg_path = outputs.result_jpg.string();
  report.gainmap_path = outputs.gainmap_jpg.string();
  report.apple_gain_boost_ev = is_apple_flavor(options.output_flavor) ? options.apple_gain_boost_ev : 0.0;
  report.min_content_boost = tuning.min_content_boost;
  report.max_content_boost = tuning.max_content_boost;
  report.target_display_nits = tuning.target_display_nits;
  report.use_multi_channel_gainmap = tuning.use_multi_channel_gainmap;
  report.intent = intent_report(intent, tuning, paths);
  fill_written_intent(report.intent, encoded);
  report.intent.output_size_bytes = static_cast<std::int64_t>(fs::file_size(outputs.output_jpg));
  return report;
}

}  // namespace

FullReport run_full(const PipelineOptions& options, const ProgressReporter& reporter, const StepObserver& observer) {
  const CommonPaths paths = resolve_common_paths(options);
  if (options.output_jpg) refuse_output_over_inputs(resolve_user_path(*options.output_jpg), paths.jpg, paths.raw);
  const FullOutputPaths outputs = full_output_paths(options, paths.output_dir);
  const EncodeTuning tuning = resolve_encode_tuning(options);
  const std::optional<AppleMpfVariant> variant = resolve_apple_mpf_variant(options);
  const bool apple_native = options.output_flavor == OutputFlavor::apple_native;
  std::optional<fs::path> apple_native_helper;
  if (apple_native) apple_native_helper = resolve_apple_native_helper(options.apple_native_helper);
  const std::optional<imaging::JpegHeaderInfo> camera_header = read_camera_jpeg_header(paths.jpg);
  refuse_camera_jpeg_unfit_for_flavor(paths.jpg, camera_header, options.output_flavor);

  std::future<FitDimensions> early_base =
      start_early_base(options.output_flavor, paths.jpg, outputs.stripped_jpg, camera_header);
  HdrIntent intent = prepare_hdr_intent(options, paths, tuning, camera_header, reporter, observer);

  // Flavors that keep the camera JPEG at its size take the intent straight into the half-float file; a web
  // base or a master above the encoder's limit takes it through the resampler first.
  const auto [aligned_width, aligned_height] = aligned_size(intent.alignment);
  const bool resized_base = options.output_flavor == OutputFlavor::web_hdr ||
                            std::max(aligned_width, aligned_height) > ULTRAHDR_MAX_DIMENSION;
  DecodeArtifacts encoded;
  EncodeBase base;
  if (resized_base) {
    encoded = resized_encode_intent(options, paths, outputs, intent, base, early_base, reporter, observer);
  } else {
    // An early base that turned out unneeded (an intent within the limit after all) must not be writing
    // the base file when the stripped copy is written there.
    if (early_base.valid()) early_base.wait();
    RgbaHalfFloatDumpWriter writer(outputs.hdr_raw);
    stream_hdr_intent(
        intent, [&writer](std::span<const float> rgb, std::size_t, std::size_t) { writer.append(rgb); }, observer);
    (void)writer.finish();
    encoded = std::move(intent.artifacts);
  }
  report_progress(reporter, "hdr_raw_written", "running", "Linear HDR payload written for libultrahdr.");

  if (!base.base_written) {
    observe(observer, "strip_base");
    strip_jpeg_metadata(paths.jpg, outputs.stripped_jpg);
    report_progress(reporter, "jpeg_stripped", "running",
                    "Temporary JPEG copy stripped for libultrahdr compatibility.");
  }

  // Everything from the encoder's output to the validated file happens under a temporary name beside the
  // final path; only a file that passed its checks is renamed into place.
  const fs::path partial_output = temporary_output_path(outputs.output_jpg);
  std::optional<PartialOutputGuard> partial_guard(std::in_place, partial_output);
  const fs::path encoder_output = apple_native ? outputs.apple_native_source_jpg : partial_output;
  FullReport report;
  PrimaryImageVerification verification;
  ValidationReport validation;
  std::vector<std::string> command;
  try {
    observe(observer, "encode");
    report_progress(reporter, "encode_started", "running", "HDR gain-map encoding started.");
    UltraHdrEncodeRequest request;
    request.hdr_intent = outputs.hdr_raw;
    request.base_jpeg = outputs.stripped_jpg;
    request.output = encoder_output;
    request.width = encoded.width;
    request.height = encoded.height;
    request.gainmap_scale = options.gainmap_scale;
    request.gainmap_quality = options.gainmap_quality;
    request.min_content_boost = tuning.min_content_boost;
    request.max_content_boost = tuning.max_content_boost;
    request.target_display_nits = tuning.target_display_nits;
    request.use_multi_channel_gainmap = tuning.use_multi_channel_gainmap;
    command = encode_ultrahdr(request);

    observe(observer, "passthrough");
    if (options.output_flavor == OutputFlavor::web_hdr) {
      reinject_web_metadata(paths.jpg, encoder_output);
    } else {
      reinject_metadata(paths.jpg, encoder_output);
    }
    report_progress(reporter, "metadata_reinjected", "running", "SOOC metadata reinjected into the HDR JPEG.");

    observe(observer, "flavor");
    if (apple_native) {
      report_progress(reporter, "apple_native_write_started", "running", "Apple Native JPEG authoring started.");
      // The helper builds the file from the camera JPEG itself (with its metadata), not the stripped copy.
      (void)write_apple_native_output(*apple_native_helper, paths.jpg, outputs.apple_native_source_jpg, partial_output);
      report_progress(reporter, "apple_native_write_done", "running", "Apple Native JPEG written.");
    } else {
      apply_output_flavor(partial_output, options.output_flavor, variant);
    }
    if (variant) {
      report_progress(reporter, "flavor_applied", "running",
                      fmt::format("Internal Apple MPF research flavor applied ({}, {}).",
                                  choice_name(variant->mpf_layout), choice_name(variant->gcontainer_mode)));
    }

    observe(observer, "validate");
    validation =
        validate_output(partial_output, outputs.gainmap_jpg, options.output_flavor, variant, apple_native_helper);
    ensure_validation_passes(validation, options.output_flavor, variant);
    report_progress(reporter, "validation_passed", "running", "HDR output validation passed.");

    observe(observer, "verify_primary");
    verification = verify_primary_image_preservation(outputs.stripped_jpg, partial_output);
    const OutputFlavor flavor = options.output_flavor;
    if (flavor == OutputFlavor::ultrahdr || flavor == OutputFlavor::apple_friendly) {
      ensure_primary_image_preserved(verification);
    }

    observe(observer, "commit");
    commit_output(partial_output, outputs.output_jpg);
  } catch (...) {
    discard_temporary_output(partial_output);
    throw;
  }
  partial_guard.reset();

  std::vector<std::string> warnings = intent.warnings();
  if (options.output_flavor == OutputFlavor::web_hdr) {
    warnings.emplace_back(
        "Web HDR resized and re-encoded the base JPEG for smaller delivery. The final file should stay visually "
        "close, but it is not the untouched SOOC master.");
  } else if (base.oversize_warning) {
    warnings.push_back(*base.oversize_warning);
  } else if (apple_native && !verification.scan_data_equal) {
    warnings.emplace_back(
        "Apple Native export re-encoded the base JPEG. It should stay visually close, but it is not a pure "
        "SOOC-preserved file.");
  }

  if (outputs.result_jpg != outputs.output_jpg) copy_result(outputs.output_jpg, outputs.result_jpg);
  report_progress(reporter, "completed", "done", "HDR JPEG written and verified.");
  observe(observer, "report");

  report = build_full_report(options, tuning, paths, outputs, intent, encoded, base, variant);
  report.ultrahdr_command = std::move(command);
  report.validation = std::move(validation);
  report.primary_image_verification = std::move(verification);
  report.intent.warnings = std::move(warnings);
  return report;
}

int pipeline_main(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    }
  }
  auto parsed = parse_args(args);
  if (!parsed) {
    const std::string text = usage_text() + fmt::format("glintrove-hdr-pipeline: error: {}\n", parsed.error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }
  const PipelineOptions& options = *parsed;
  const ProgressReporter reporter = make_progress_reporter(options.progress);
  try {
    if (options.stage == Stage::full) {
      const FullReport report = run_full(options, reporter);
      emit_report(report, options.json);
    } else {
      const DecodeReport report = run_decode(options, reporter);
      emit_report(report, options.json);
    }
    return 0;
  } catch (const PipelineError& error) {
    report_progress(reporter, "failed", "error", error.what());
    const std::string line = fmt::format("error: {}\n", error.what());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  } catch (const std::exception& error) {
    const std::string line = fmt::format("glintrove-hdr-pipeline: unexpected failure: {}\n", error.what());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 3;
  }
}

}  // namespace glintrove::pipeline
