#pragma once
// What a command may know of the running application. The window shell provides the real handle;
// the terminal front end and the tests provide their own.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace glintrove::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The resources/ tree shipped next to the program (holds binaries/glintrove-hdr-pipeline.zip).
  [[nodiscard]] virtual std::filesystem::path resource_dir() const = 0;
  // The per-user application data directory ($XDG_DATA_HOME/com.fernwaystudio.glintrove).
  [[nodiscard]] virtual std::filesystem::path app_data_dir() const = 0;
  // Why app_data_dir() is empty, when it is (the reason the platform gave).
  [[nodiscard]] virtual std::string app_data_dir_error() const { return "no application data directory"; }
  [[nodiscard]] virtual std::string version() const = 0;
  // Sends an event to the page (or whoever listens). Must be safe to call from any thread.
  virtual void emit(const std::string& event_name, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace glintrove::app
