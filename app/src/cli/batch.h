#pragma once
// `glintrove batch FOLDER [options]`: scans a folder and processes its pairs through the command table,
// as the window would, showing progress in the terminal.

#include <string>
#include <vector>

namespace glintrove::app::cli {

// Runs the batch front end with the arguments after "batch". Every option is checked before any work.
// Exit status: 0 when nothing failed, 1 when a pair or the batch failed, 2 for bad arguments, 130 when
// cancelled with Ctrl-C and nothing failed.
int run_batch(const std::vector<std::string>& args);

}  // namespace glintrove::app::cli
