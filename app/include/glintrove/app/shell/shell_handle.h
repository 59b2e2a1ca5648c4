#pragma once
// The window's AppHandle: the platform's directories, and events delivered to the page through
// window.__glintrove_emit on the main loop, from whichever thread emits them.

#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "glintrove/app/lib/app_handle.h"
#include "glintrove/app/shell/main_loop_queue.h"

namespace glintrove::app::shell {

class ShellHandle : public AppHandle {
 public:
  // Fails (with the reason) when the application's directories cannot be determined.
  [[nodiscard]] static std::expected<std::unique_ptr<ShellHandle>, std::string> create(MainLoopQueue& queue);
  ShellHandle(const ShellHandle&) = delete;
  ShellHandle& operator=(const ShellHandle&) = delete;
  ~ShellHandle() override;

  [[nodiscard]] std::filesystem::path resource_dir() const override { return resource_dir_; }
  [[nodiscard]] std::filesystem::path app_data_dir() const override { return app_data_dir_; }
  [[nodiscard]] std::string version() const override;
  void emit(const std::string& event_name, const nlohmann::ordered_json& payload) override;

  // The view that receives events (main thread). Events emitted while there is none are dropped.
  void attach(WebKitWebView* view);

 private:
  ShellHandle(std::filesystem::path resource_dir, std::filesystem::path app_data_dir, MainLoopQueue& queue);
  void deliver(const std::string& event_name, const std::string& payload_json);

  std::filesystem::path resource_dir_;
  std::filesystem::path app_data_dir_;
  MainLoopQueue& queue_;
  WebKitWebView* view_ = nullptr;  // weak: cleared by GObject when the view goes
};

}  // namespace glintrove::app::shell
