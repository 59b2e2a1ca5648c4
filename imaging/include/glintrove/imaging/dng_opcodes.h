#pragma once
// DNG opcode lists (OpcodeList1, OpcodeList2, OpcodeList3: tags 51008, 51009, 51022), the lens corrections a
// camera leaves for the raw converter. Opcode layouts follow the DNG 1.4.0.0 specification's definitions,
// which DNG 1.5 and 1.6 keep unchanged for the opcodes read here.
//
// An opcode list is always big-endian, whatever the file's byte order: a count, then per opcode its id,
// the DNG version it needs, its flags (bit 0: optional) and the byte count of its parameters.
// Understood: WarpRectilinear (1), FixVignetteRadial (3), GainMap (9). Any other opcode is skipped with a
// warning (optional or not: the rendering goes on without it). A list whose sizes, counts or parameters
// do not hold together is refused as a whole with one warning: nothing of it is applied.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace glintrove::imaging {

namespace dng_tag {
inline constexpr std::uint16_t NEW_SUBFILE_TYPE = 254;
inline constexpr std::uint16_t SUB_IFDS = 330;
inline constexpr std::uint16_t OPCODE_LIST_1 = 51008;
inline constexpr std::uint16_t OPCODE_LIST_2 = 51009;
inline constexpr std::uint16_t OPCODE_LIST_3 = 51022;
}  // namespace dng_tag

namespace dng_opcode_id {
inline constexpr std::uint32_t WARP_RECTILINEAR = 1;
inline constexpr std::uint32_t FIX_VIGNETTE_RADIAL = 3;
inline constexpr std::uint32_t GAIN_MAP = 9;
}  // namespace dng_opcode_id

// Bit 0 of an opcode's flags: a reader that does not know the opcode may skip it.
inline constexpr std::uint32_t DNG_OPCODE_OPTIONAL = 1;

// The three lists, in the order the DNG applies them: 1 on the raw data as stored, 2 on the linearised raw
// data (the active area), 3 on the demosaiced image.
enum class OpcodeStage { list1 = 1, list2 = 2, list3 = 3 };

// Per-pixel gains on a grid over the whole image of the stage, applied to the pixels of `area` whose row
// and column are `row_pitch` and `col_pitch` apart (one Bayer phase with pitch 2), planes plane ..
// plane + planes - 1. Map point (i, j) sits at the relative position origin + (i, j) * spacing, where a
// pixel's relative position is its centre over the image's height and width; gains are bilinear between
// map points and held beyond the outermost ones.
struct GainMapOpcode {
  std::uint32_t top = 0;
  std::uint32_t left = 0;
  std::uint32_t bottom = 0;
  std::uint32_t right = 0;
  std::uint32_t plane = 0;
  std::uint32_t planes = 1;
  std::uint32_t row_pitch = 1;
  std::uint32_t col_pitch = 1;
  std::uint32_t points_v = 1;
  std::uint32_t points_h = 1;
  double spacing_v = 1.0;
  double spacing_h = 1.0;
  double origin_v = 0.0;
  double origin_h = 0.0;
  std::uint32_t map_planes = 1;
  std::vector<float> gains;  // points_v x points_h x map_planes, row-major

  [[nodiscard]] float gain(std::size_t row, std::size_t col, std::size_t map_plane) const {
    return gains[(row * points_h + col) * map_planes + map_plane];
  }
};

// Radial brightness correction: gain = 1 + k0 r^2 + k1 r^4 + k2 r^6 + k3 r^8 + k4 r^10, r the distance from
// the optical centre over the distance from it to the farthest image corner.
struct VignetteRadialOpcode {
  std::array<double, 5> k{};
  double center_h = 0.5;  // relative to the image's width, 0 left edge .. 1 right edge
  double center_v = 0.5;
};

// Geometric correction for rectilinear lenses: each corrected pixel takes the value found at
//   x_s = c_x + m (dx f + 2 kt0 dx dy + kt1 (r^2 + 2 dx^2)),
//   y_s = c_y + m (dy f + kt0 (r^2 + 2 dy^2) + 2 kt1 dx dy),   f = kr0 + kr1 r^2 + kr2 r^4 + kr3 r^6,
// where (dx, dy) is the pixel's offset from the optical centre over m, the distance from the centre to the
// farthest image corner, and r^2 = dx^2 + dy^2 (at most 1). One coefficient set for all planes or one per
// plane (lateral chromatic aberration).
struct WarpRectilinearOpcode {
  struct Plane {
    std::array<double, 4> kr{1.0, 0.0, 0.0, 0.0};
    std::array<double, 2> kt{};
  };
  std::vector<Plane> planes;  // 1 to 4
  double center_h = 0.5;
  double center_v = 0.5;
};

using DngOpcodeParameters = std::variant<GainMapOpcode, VignetteRadialOpcode, WarpRectilinearOpcode>;

struct DngOpcode {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  DngOpcodeParameters parameters;
};

struct DngOpcodeList {
  OpcodeStage stage = OpcodeStage::list2;
  std::vector<DngOpcode> opcodes;     // the understood opcodes, in list order
  std::vector<std::string> warnings;  // skipped opcodes, or why the list was refused
  bool refused = false;               // malformed: `opcodes` is empty
};

// The opcode's name ("GainMap", "WarpRectilinear", ...), or "opcode N" for an id the DNG does not define.
[[nodiscard]] std::string dng_opcode_name(std::uint32_t id);
// "OpcodeList1", "OpcodeList2" or "OpcodeList3".
[[nodiscard]] std::string opcode_list_name(OpcodeStage stage);

// Parses one opcode list's bytes. Never throws for bad bytes: see the header comment.
[[nodiscard]] DngOpcodeList parse_dng_opcode_list(std::span<const std::uint8_t> bytes, OpcodeStage stage);

// The opcode lists a DNG file carries in its raw image's directory (IFD0 or, for files that put a preview
// first, the SubIFD of NewSubFileType 0), read without reading the pixel data. Lists the file does not
// carry are left out; a list that cannot be read gives a refused entry with a warning; a file that is not
// TIFF gives no lists.
[[nodiscard]] std::vector<DngOpcodeList> read_dng_opcode_lists(const std::filesystem::path& path);

}  // namespace glintrove::imaging
