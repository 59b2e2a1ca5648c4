// Times the imaging foundation on camera-sized rasters: Lanczos resampling to the web size, EXIF
// orientation, half-float packing, sRGB decoding and JPEG encode/decode. Prints one line per operation.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>

#include "glintrove/imaging/half_float.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/orientation.h"
#include "glintrove/imaging/resample.h"
#include "glintrove/imaging/srgb.h"

using namespace glintrove::imaging;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Best wall-clock time of `runs` runs, and the CPU time (all threads) of that run: on a busy machine the
// CPU time is the steadier figure.
struct Timing {
  double wall = 1e30;
  double cpu = 0;
};

Timing best_of(int runs, const std::function<void()>& body) {
  Timing best;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    body();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (wall < best.wall) best = {wall, cpu_seconds() - cpu_start};
  }
  return best;
}

void report(const char* what, Timing t) { std::printf("%-44s wall %.3f s, cpu %.3f s\n", what, t.wall, t.cpu); }

}  // namespace

int main() {
  constexpr std::size_t W = 6000, H = 4000;
  RasterF32 linear(H, W, 3);
  RasterU8 picture(H, W, 3);
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        const float v = 0.5f + 0.5f * std::sin(float(x) * 0.01f * float(c + 1)) * std::cos(float(y) * 0.013f);
        linear.at(y, x, c) = v * 2.0f;
        picture.at(y, x, c) = static_cast<std::uint8_t>(v * 255.0f);
      }
    }
  }
  report("resample float 6000x4000x3 -> 2048x1365", best_of(3, [&] { (void)resample_lanczos3(linear, 2048, 1365); }));
  report("resample u8    6000x4000x3 -> 2048x1365", best_of(3, [&] { (void)resample_lanczos3(picture, 2048, 1365); }));
  report("orientation 6 float 6000x4000x3", best_of(3, [&] { (void)apply_exif_orientation(linear, 6); }));
  std::vector<std::uint16_t> halves(linear.data().size());
  report("float_to_half 72 M samples", best_of(3, [&] { float_to_half(linear.data(), halves); }));
  report("srgb_u8_to_linear 6000x4000x3", best_of(3, [&] { (void)srgb_u8_to_linear(picture); }));
  std::vector<std::uint8_t> jpeg;
  report("encode_jpeg q95 6000x4000", best_of(2, [&] {
           jpeg = encode_jpeg(picture, {95, ChromaSubsampling::s420, true});
         }));
  report("decode_jpeg 6000x4000", best_of(3, [&] { (void)decode_jpeg(jpeg); }));
  return 0;
}
