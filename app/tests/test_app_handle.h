#pragma once
// An AppHandle for tests: fixed directories, the application's version, and every emitted event kept in
// order so a test can check the exact sequence.

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "glintrove/app/lib/app_handle.h"
#include "glintrove/app/lib/config.h"

namespace glintrove::app::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class TestAppHandle : public AppHandle {
 public:
  TestAppHandle() = default;
  TestAppHandle(std::filesystem::path resource_dir, std::filesystem::path app_data_dir)
      : resource_dir_(std::move(resource_dir)), app_data_dir_(std::move(app_data_dir)) {}

  [[nodiscard]] std::filesystem::path resource_dir() const override { return resource_dir_; }
  [[nodiscard]] std::filesystem::path app_data_dir() const override { return app_data_dir_; }
  [[nodiscard]] std::string app_data_dir_error() const override { return app_data_dir_error_; }
  [[nodiscard]] std::string version() const override { return std::string(config::VERSION); }

  void emit(const std::string& event_name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event_name, payload});
  }

  // A copy of everything emitted so far, in order.
  [[nodiscard]] std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of the events named `event_name`, in order.
  [[nodiscard]] std::vector<nlohmann::ordered_json> payloads(const std::string& event_name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& event : events_) {
      if (event.name == event_name) out.push_back(event.payload);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  void set_resource_dir(std::filesystem::path dir) { resource_dir_ = std::move(dir); }
  void set_app_data_dir(std::filesystem::path dir) { app_data_dir_ = std::move(dir); }
  // No application data directory, for the reason given.
  void lose_app_data_dir(std::string reason) {
    app_data_dir_.clear();
    app_data_dir_error_ = std::move(reason);
  }

 private:
  std::filesystem::path resource_dir_;
  std::filesystem::path app_data_dir_;
  std::string app_data_dir_error_ = "no application data directory";
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace glintrove::app::testing
