#include "glintrove/imaging/dng_opcodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <set>

#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/exif.h"

namespace glintrove::imaging {
namespace {

// Opcode header: id, DNG version, flags, parameter byte count.
constexpr std::size_t OPCODE_HEADER_SIZE = 16;
// Area specification of the GainMap: top, left, bottom, right, plane, planes, row pitch, column pitch.
constexpr std::size_t AREA_SPEC_SIZE = 32;
// GainMap parameters before the gains: the area, points (2 x 4), spacing (2 x 8), origin (2 x 8), map planes.
constexpr std::size_t GAIN_MAP_FIXED_SIZE = AREA_SPEC_SIZE + 8 + 16 + 16 + 4;
constexpr std::size_t VIGNETTE_RADIAL_SIZE = std::size_t{7} * 8;
constexpr std::uint32_t MAX_WARP_PLANES = 4;
// Planes of a DNG image (the SDK's kMaxColorPlanes); a GainMap plane index beyond can never apply.
constexpr std::uint32_t MAX_IMAGE_PLANES = 4;
// Largest opcode list read from a file; real lists (a handful of gain maps) are a few hundred KiB.
constexpr std::uint64_t MAX_OPCODE_LIST_BYTES = 64ULL << 20;
// Corrections one list may hold: real lists hold a few (four gain maps, one warp); a crafted list of
// thousands of full-image warps would keep the decode busy for hours.
constexpr std::size_t MAX_CORRECTIONS_PER_LIST = 64;
// Distinct warnings about skipped opcodes in one list.
constexpr std::size_t MAX_SKIP_WARNINGS = 8;
// Directories visited when looking for the raw image's; real DNGs have a handful.
constexpr std::size_t MAX_DIRECTORIES = 32;

// A list that does not hold together: what() says why, in the warning's words.
class MalformedList : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

double f64(ByteReader& r) {
  const std::uint64_t high = r.u32();
  const std::uint64_t low = r.u32();
  return std::bit_cast<double>(high << 32 | low);
}

float f32(ByteReader& r) { return std::bit_cast<float>(r.u32()); }

double finite(double value, const char* what) {
  if (!std::isfinite(value)) throw MalformedList(fmt::format("its {} is not a finite number", what));
  return value;
}

void require_center(double h, double v, std::string_view opcode) {
  if (!(h >= 0.0 && h <= 1.0 && v >= 0.0 && v <= 1.0)) {
    throw MalformedList(fmt::format("the optical centre of {} lies outside the image", opcode));
  }
}

GainMapOpcode read_gain_map(ByteReader& r, std::size_t byte_count) {
  if (byte_count < GAIN_MAP_FIXED_SIZE) throw MalformedList("a GainMap is shorter than its fixed parameters");
  GainMapOpcode g;
  g.top = r.u32();
  g.left = r.u32();
  g.bottom = r.u32();
  g.right = r.u32();
  g.plane = r.u32();
  g.planes = r.u32();
  g.row_pitch = r.u32();
  g.col_pitch = r.u32();
  g.points_v = r.u32();
  g.points_h = r.u32();
  g.spacing_v = finite(f64(r), "GainMap spacing");
  g.spacing_h = finite(f64(r), "GainMap spacing");
  g.origin_v = finite(f64(r), "GainMap origin");
  g.origin_h = finite(f64(r), "GainMap origin");
  g.map_planes = r.u32();
  // A single point along an axis has no spacing (DNG SDK: spacing 1, origin 0).
  if (g.points_v == 1) {
    g.spacing_v = 1.0;
    g.origin_v = 0.0;
  }
  if (g.points_h == 1) {
    g.spacing_h = 1.0;
    g.origin_h = 0.0;
  }
  if (g.bottom < g.top || g.right < g.left) throw MalformedList("a GainMap's area has a negative size");
  if (g.planes < 1 || g.row_pitch < 1 || g.col_pitch < 1 || g.map_planes < 1) {
    throw MalformedList("a GainMap has no planes or a zero pitch");
  }
  if (g.plane >= MAX_IMAGE_PLANES || g.map_planes > MAX_IMAGE_PLANES) {
    throw MalformedList("a GainMap names more planes than an image has");
  }
  if (g.points_v < 1 || g.points_h < 1 || !(g.spacing_v > 0.0) || !(g.spacing_h > 0.0)) {
    throw MalformedList("a GainMap has no map points or a spacing that is not positive");
  }
  // The product of two 32-bit counts fits in 64 bits; checked before the third factor, the sum cannot wrap
  // either. The byte count the header gave must match exactly.
  const std::uint64_t points = std::uint64_t{g.points_v} * g.points_h;
  const std::uint64_t entries = points * g.map_planes;
  if (points > (std::uint64_t{1} << 40) || GAIN_MAP_FIXED_SIZE + 4 * entries != byte_count) {
    throw MalformedList(fmt::format("a GainMap of {} x {} points and {} planes does not fit its {} bytes", g.points_v,
                                    g.points_h, g.map_planes, byte_count));
  }
  g.gains.resize(static_cast<std::size_t>(entries));
  for (float& gain : g.gains) {
    gain = f32(r);
    if (!std::isfinite(gain) || gain < 0.0F)
      throw MalformedList("a GainMap holds a gain that is not a finite number >= 0");
  }
  return g;
}

VignetteRadialOpcode read_vignette_radial(ByteReader& r, std::size_t byte_count) {
  if (byte_count != VIGNETTE_RADIAL_SIZE) {
    throw MalformedList(
        fmt::format("FixVignetteRadial has {} parameter bytes instead of {}", byte_count, VIGNETTE_RADIAL_SIZE));
  }
  VignetteRadialOpcode v;
  for (double& k : v.k) k = finite(f64(r), "FixVignetteRadial coefficient");
  v.center_h = f64(r);
  v.center_v = f64(r);
  require_center(v.center_h, v.center_v, "FixVignetteRadial");
  return v;
}

WarpRectilinearOpcode read_warp_rectilinear(ByteReader& r, std::size_t byte_count) {
  if (byte_count < 4) throw MalformedList("WarpRectilinear is shorter than its plane count");
  const std::uint32_t planes = r.u32();
  if (planes < 1 || planes > MAX_WARP_PLANES) {
    throw MalformedList(fmt::format("WarpRectilinear names {} planes (1 to {} allowed)", planes, MAX_WARP_PLANES));
  }
  const std::size_t expected = 4 + 48 * std::size_t{planes} + 16;
  if (byte_count != expected) {
    throw MalformedList(fmt::format("WarpRectilinear has {} parameter bytes instead of {}", byte_count, expected));
  }
  WarpRectilinearOpcode w;
  w.planes.resize(planes);
  for (auto& plane : w.planes) {
    for (double& k : plane.kr) k = finite(f64(r), "WarpRectilinear coefficient");
    for (double& k : plane.kt) k = finite(f64(r), "WarpRectilinear coefficient");
  }
  w.center_h = f64(r);
  w.center_v = f64(r);
  require_center(w.center_h, w.center_v, "WarpRectilinear");
  return w;
}

// A warning for an opcode this program does not apply, once per text; past MAX_SKIP_WARNINGS texts the
// rest are only counted (a list of millions of made-up opcodes must not flood the report).
void skip(const DngOpcode& op, OpcodeStage stage, std::vector<std::string>& warnings, std::size_t& more) {
  std::string text =
      (op.flags & DNG_OPCODE_OPTIONAL) != 0
          ? fmt::format("DNG {}: skipped the optional {}, which this program does not apply.", opcode_list_name(stage),
                        dng_opcode_name(op.id))
          : fmt::format(
                "DNG {}: {} is marked as required but this program cannot apply it; the rendering goes on without it.",
                opcode_list_name(stage), dng_opcode_name(op.id));
  if (std::find(warnings.begin(), warnings.end(), text) != warnings.end()) return;
  if (warnings.size() >= MAX_SKIP_WARNINGS) {
    ++more;
    return;
  }
  warnings.push_back(std::move(text));
}

std::vector<DngOpcode> parse_list(ByteReader& r, OpcodeStage stage, std::vector<std::string>& warnings) {
  const std::uint32_t count = r.u32();
  // Every opcode takes at least its header: a count beyond that is a lie (and nothing is reserved for it).
  if (count > r.remaining() / OPCODE_HEADER_SIZE) {
    throw MalformedList(fmt::format("it counts {} opcodes in {} bytes", count, r.size()));
  }
  std::vector<DngOpcode> opcodes;
  std::size_t more_skipped = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    DngOpcode op;
    op.id = r.u32();
    (void)r.u32();  // the DNG version the opcode needs: the layouts read here are those of DNG 1.3 to 1.6
    op.flags = r.u32();
    const std::uint32_t byte_count = r.u32();
    if (byte_count > r.remaining()) {
      throw MalformedList(fmt::format("{} (opcode {} of {}) claims {} bytes where {} remain", dng_opcode_name(op.id),
                                      i + 1, count, byte_count, r.remaining()));
    }
    ByteReader params = r.sub_reader(r.position(), byte_count);
    r.skip(byte_count);
    switch (op.id) {
      case dng_opcode_id::GAIN_MAP:
        op.parameters = read_gain_map(params, byte_count);
        break;
      case dng_opcode_id::FIX_VIGNETTE_RADIAL:
        op.parameters = read_vignette_radial(params, byte_count);
        break;
      case dng_opcode_id::WARP_RECTILINEAR:
        op.parameters = read_warp_rectilinear(params, byte_count);
        break;
      default:
        skip(op, stage, warnings, more_skipped);
        continue;
    }
    if (opcodes.size() == MAX_CORRECTIONS_PER_LIST) {
      throw MalformedList(fmt::format("it holds more than {} corrections", MAX_CORRECTIONS_PER_LIST));
    }
    if (params.remaining() != 0) {
      throw MalformedList(fmt::format("{} leaves {} of its bytes unread", dng_opcode_name(op.id), params.remaining()));
    }
    opcodes.push_back(std::move(op));
  }
  if (r.remaining() != 0) throw MalformedList(fmt::format("{} bytes follow its last opcode", r.remaining()));
  if (more_skipped > 0) {
    warnings.push_back(fmt::format("DNG {}: {} more opcodes skipped.", opcode_list_name(stage), more_skipped));
  }
  return opcodes;
}

DngOpcodeList refused_list(OpcodeStage stage, std::string_view why) {
  DngOpcodeList list;
  list.stage = stage;
  list.refused = true;
  list.warnings.push_back(
      fmt::format("DNG {} is malformed ({}); none of its lens corrections are applied.", opcode_list_name(stage), why));
  return list;
}

// ---------------------------------------------------------------------------------------------------------
// Finding the lists in a file

class FileWindow {
 public:
  explicit FileWindow(const std::filesystem::path& path) : file_(path, std::ios::binary) {
    std::error_code error;
    size_ = std::filesystem::file_size(path, error);
    if (error) size_ = 0;
  }
  [[nodiscard]] bool ok() const { return static_cast<bool>(file_) && size_ > 0; }
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // `length` bytes at `offset`; throws FormatError when they lie outside the file.
  std::vector<std::uint8_t> read(std::uint64_t offset, std::uint64_t length) {
    if (offset > size_ || length > size_ - offset) throw FormatError("directory or value beyond the end of the file");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(offset));
    if (!file_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length))) {
      throw FormatError("cannot read the file");
    }
    return bytes;
  }

 private:
  std::ifstream file_;
  std::uint64_t size_ = 0;
};

struct DirectoryEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::array<std::uint8_t, 4> inline_value{};
};

struct Directory {
  std::vector<DirectoryEntry> entries;
  [[nodiscard]] const DirectoryEntry* find(std::uint16_t tag) const {
    for (const auto& e : entries) {
      if (e.tag == tag) return &e;
    }
    return nullptr;
  }
};

Directory read_directory(FileWindow& file, std::uint64_t offset, ByteOrder order) {
  const std::vector<std::uint8_t> count_bytes = file.read(offset, 2);
  const std::uint16_t count = ByteReader(count_bytes, order).u16();
  const std::vector<std::uint8_t> bytes = file.read(offset + 2, 12ULL * count);
  ByteReader r(bytes, order);
  Directory dir;
  dir.entries.resize(count);
  for (auto& e : dir.entries) {
    e.tag = r.u16();
    e.type = r.u16();
    e.count = r.u32();
    const auto value = r.bytes(4);
    std::copy(value.begin(), value.end(), e.inline_value.begin());
  }
  return dir;
}

// The unsigned integer values of a SHORT, LONG or IFD entry (read from the file when they do not fit inline).
std::vector<std::uint32_t> unsigned_values(FileWindow& file, const DirectoryEntry& e, ByteOrder order,
                                           std::size_t max_count) {
  const std::size_t unit = exif_type_size(e.type);
  const bool is_short = e.type == static_cast<std::uint16_t>(ExifType::short_);
  if (unit == 0 || !(is_short || unit == 4) || e.type == static_cast<std::uint16_t>(ExifType::float_)) return {};
  const std::size_t count = std::min<std::size_t>(e.count, max_count);
  std::vector<std::uint8_t> bytes;
  if (std::uint64_t{unit} * e.count <= 4) {
    bytes.assign(e.inline_value.begin(), e.inline_value.end());
  } else {
    bytes = file.read(ByteReader(e.inline_value, order).u32(), unit * count);
  }
  ByteReader r(bytes, order);
  std::vector<std::uint32_t> values;
  for (std::size_t i = 0; i < count; ++i) values.push_back(is_short ? r.u16() : r.u32());
  return values;
}

bool is_raw_directory(FileWindow& file, const Directory& dir, ByteOrder order) {
  const DirectoryEntry* type = dir.find(dng_tag::NEW_SUBFILE_TYPE);
  if (type == nullptr) return true;  // absent: 0, the full-resolution image
  const auto values = unsigned_values(file, *type, order, 1);
  return !values.empty() && values.front() == 0;
}

}  // namespace

std::string dng_opcode_name(std::uint32_t id) {
  static constexpr std::array<const char*, 15> NAMES = {nullptr,
                                                        "WarpRectilinear",
                                                        "WarpFisheye",
                                                        "FixVignetteRadial",
                                                        "FixBadPixelsConstant",
                                                        "FixBadPixelsList",
                                                        "TrimBounds",
                                                        "MapTable",
                                                        "MapPolynomial",
                                                        "GainMap",
                                                        "DeltaPerRow",
                                                        "DeltaPerColumn",
                                                        "ScalePerRow",
                                                        "ScalePerColumn",
                                                        "WarpRectilinear2"};
  if (id < NAMES.size() && NAMES[id] != nullptr) return NAMES[id];
  return fmt::format("opcode {}", id);
}

std::string opcode_list_name(OpcodeStage stage) { return fmt::format("OpcodeList{}", static_cast<int>(stage)); }

DngOpcodeList parse_dng_opcode_list(std::span<const std::uint8_t> bytes, OpcodeStage stage) {
  ByteReader r(bytes, ByteOrder::big_endian);
  DngOpcodeList list;
  list.stage = stage;
  try {
    list.opcodes = parse_list(r, stage, list.warnings);
  } catch (const MalformedList& error) {
    return refused_list(stage, error.what());
  } catch (const FormatError& error) {
    return refused_list(stage, fmt::format("it ends early: {}", error.what()));
  }
  return list;
}

std::vector<DngOpcodeList> read_dng_opcode_lists(const std::filesystem::path& path) {
  FileWindow file(path);
  if (!file.ok() || file.size() < 8) return {};
  std::vector<DngOpcodeList> lists;
  try {
    const std::vector<std::uint8_t> header = file.read(0, 8);
    ByteOrder order{};
    if (header[0] == 'I' && header[1] == 'I')
      order = ByteOrder::little_endian;
    else if (header[0] == 'M' && header[1] == 'M')
      order = ByteOrder::big_endian;
    else
      return {};
    ByteReader h(header, order);
    h.skip(2);
    if (h.u16() != 42) return {};
    const std::uint32_t ifd0_offset = h.u32();

    // IFD0 holds the raw image unless it is a preview; then the raw image is one of its SubIFDs.
    std::set<std::uint64_t> visited{ifd0_offset};
    Directory raw = read_directory(file, ifd0_offset, order);
    if (!is_raw_directory(file, raw, order)) {
      const DirectoryEntry* subs = raw.find(dng_tag::SUB_IFDS);
      std::optional<Directory> found;
      if (subs != nullptr) {
        for (const std::uint32_t offset : unsigned_values(file, *subs, order, MAX_DIRECTORIES)) {
          if (!visited.insert(offset).second) continue;
          Directory sub = read_directory(file, offset, order);
          if (is_raw_directory(file, sub, order)) {
            found = std::move(sub);
            break;
          }
        }
      }
      if (!found) return {};
      raw = std::move(*found);
    }

    for (const auto& [tag, stage] :
         {std::pair{dng_tag::OPCODE_LIST_1, OpcodeStage::list1}, std::pair{dng_tag::OPCODE_LIST_2, OpcodeStage::list2},
          std::pair{dng_tag::OPCODE_LIST_3, OpcodeStage::list3}}) {
      const DirectoryEntry* entry = raw.find(tag);
      if (entry == nullptr) continue;
      const std::size_t unit = exif_type_size(entry->type);
      const std::uint64_t size = std::uint64_t{unit} * entry->count;
      if (unit != 1 || size > MAX_OPCODE_LIST_BYTES) {
        lists.push_back(
            refused_list(stage, fmt::format("its tag has type {} and {} values", entry->type, entry->count)));
        continue;
      }
      try {
        const std::vector<std::uint8_t> bytes =
            size <= 4 ? std::vector<std::uint8_t>(entry->inline_value.begin(), entry->inline_value.begin() + size)
                      : file.read(ByteReader(entry->inline_value, order).u32(), size);
        lists.push_back(parse_dng_opcode_list(bytes, stage));
      } catch (const FormatError& error) {
        lists.push_back(refused_list(stage, error.what()));
      }
    }
  } catch (const FormatError&) {
    // The directories themselves are damaged: LibRaw will refuse the file with its own message.
    return lists;
  }
  return lists;
}

}  // namespace glintrove::imaging
