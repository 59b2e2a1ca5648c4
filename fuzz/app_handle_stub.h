#pragma once
// The handle the backend's fuzz targets run commands and emitters against: no resources, no data folder,
// and every event turned into the JSON text the window would send, so that its serialization is reached.
#include <filesystem>
#include <string>

#include "glintrove/app/lib/app_handle.h"
#include "glintrove/app/shell/bridge_message.h"

namespace glintrove::fuzz {

class SerializingHandle final : public app::AppHandle {
 public:
  [[nodiscard]] std::filesystem::path resource_dir() const override { return {}; }
  [[nodiscard]] std::filesystem::path app_data_dir() const override { return {}; }
  [[nodiscard]] std::string version() const override { return "1.0.0"; }
  void emit(const std::string& event_name, const nlohmann::ordered_json& payload) override {
    last_event = event_name;
    last_payload_text = app::shell::json_text(payload);
  }

  std::string last_event;
  std::string last_payload_text;
};

}  // namespace glintrove::fuzz
