// glintrove-hdr-pipeline: one RAW + camera-JPEG pair in, the HDR intent or the HDR JPEG out.

#include <string>
#include <vector>

#include "glintrove/pipeline/driver.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return glintrove::pipeline::pipeline_main(args);
}
