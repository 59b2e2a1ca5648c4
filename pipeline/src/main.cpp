// glintrove-hdr-pipeline: one RAW + camera-JPEG pair in, the HDR intent or the HDR JPEG out.

#include <string>
#include <vector>

#include "glintrove/imaging/sample_buffer.h"
#include "glintrove/pipeline/driver.h"

int main(int argc, char** argv) {
  // One run decodes, aligns and measures full-size rasters one after another: each reuses the memory the
  // previous ones (and LibRaw's working buffers) gave back.
  glintrove::imaging::memory::keep_freed_memory_for_reuse();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return glintrove::pipeline::pipeline_main(args);
}
