#pragma once
// The pipeline's named choices (command-line options with a fixed set of words) and the alignment method
// it reports, each an enum with one table of its words. The command line, the usage text and the reports
// all read these tables, so each word is written once.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "glintrove/common/enum_names.h"

namespace glintrove::pipeline {

using common::EnumName;

enum class Stage { decode, full };
enum class OutputFlavor { ultrahdr, web_hdr, apple_friendly, apple_native };
// The MPF layout and container handling of the "apple-friendly" flavor.
enum class AppleMpfLayout { two_image, three_image };
enum class GContainerMode { strip, keep };
enum class RawSource { apple_raw, libraw };
enum class Profile { aggressive, balanced, punchy, subtle };
// LibRaw's demosaic methods the pipeline can render with (not a command-line option: the fidelity benchmark
// compares them; see decode.h for the one the pipeline uses).
enum class Demosaic { linear, vng, ppg, ahd, dht, aahd };
// The method the pipeline renders with; why, with the measurements, where LibRaw is configured (decode.cpp).
inline constexpr Demosaic DEFAULT_DEMOSAIC = Demosaic::ppg;
// How the crop of the rendering onto the JPEG raster was decided.
enum class AlignMethod { none, dng_default_crop, dng_active_area, centered_crop, content_aligned_crop };

// The words of each enum, in the order the usage text lists them.
template <typename E>
struct ChoiceNames;

template <>
struct ChoiceNames<Stage> {
  static constexpr std::array<EnumName<Stage>, 2> names{{{"decode", Stage::decode}, {"full", Stage::full}}};
};
template <>
struct ChoiceNames<OutputFlavor> {
  static constexpr std::array<EnumName<OutputFlavor>, 4> names{{
      {"ultrahdr", OutputFlavor::ultrahdr},
      {"web-hdr", OutputFlavor::web_hdr},
      {"apple-friendly", OutputFlavor::apple_friendly},
      {"apple-native", OutputFlavor::apple_native},
  }};
};
template <>
struct ChoiceNames<AppleMpfLayout> {
  static constexpr std::array<EnumName<AppleMpfLayout>, 2> names{{
      {"two-image", AppleMpfLayout::two_image},
      {"three-image", AppleMpfLayout::three_image},
  }};
};
template <>
struct ChoiceNames<GContainerMode> {
  static constexpr std::array<EnumName<GContainerMode>, 2> names{{
      {"strip", GContainerMode::strip},
      {"keep", GContainerMode::keep},
  }};
};
template <>
struct ChoiceNames<RawSource> {
  static constexpr std::array<EnumName<RawSource>, 2> names{{
      {"apple-raw", RawSource::apple_raw},
      {"libraw", RawSource::libraw},
  }};
};
template <>
struct ChoiceNames<Profile> {
  static constexpr std::array<EnumName<Profile>, 4> names{{
      {"aggressive", Profile::aggressive},
      {"balanced", Profile::balanced},
      {"punchy", Profile::punchy},
      {"subtle", Profile::subtle},
  }};
};
template <>
struct ChoiceNames<Demosaic> {
  static constexpr std::array<EnumName<Demosaic>, 6> names{{
      {"linear", Demosaic::linear},
      {"vng", Demosaic::vng},
      {"ppg", Demosaic::ppg},
      {"ahd", Demosaic::ahd},
      {"dht", Demosaic::dht},
      {"aahd", Demosaic::aahd},
  }};
};
template <>
struct ChoiceNames<AlignMethod> {
  static constexpr std::array<EnumName<AlignMethod>, 5> names{{
      {"none", AlignMethod::none},
      {"dng_default_crop", AlignMethod::dng_default_crop},
      {"dng_active_area", AlignMethod::dng_active_area},
      {"centered_crop", AlignMethod::centered_crop},
      {"content_aligned_crop", AlignMethod::content_aligned_crop},
  }};
};

template <typename E>
inline constexpr std::span<const EnumName<E>> choice_names = ChoiceNames<E>::names;

// The word of a value, as the command line takes it and the reports write it.
template <typename E>
[[nodiscard]] constexpr std::string_view choice_name(E value) {
  return common::enum_name<E>(value, choice_names<E>);
}

// The value of a word (exact match), or none.
template <typename E>
[[nodiscard]] constexpr std::optional<E> parse_choice(std::string_view text) {
  return common::enum_from_name<E>(text, choice_names<E>);
}

// "{a,b,c}": the usage text's list of the words.
template <typename E>
[[nodiscard]] std::string choice_list() {
  std::string list = "{";
  for (const auto& entry : choice_names<E>) {
    if (list.size() > 1) list += ',';
    list += entry.name;
  }
  return list + "}";
}

// "apple-raw" on macOS; "libraw" elsewhere, where the Apple RAW engine cannot run.
[[nodiscard]] constexpr RawSource default_raw_source() {
#if defined(__APPLE__)
  return RawSource::apple_raw;
#else
  return RawSource::libraw;
#endif
}

}  // namespace glintrove::pipeline
