#include "glintrove/app/shell/shell_handle.h"

#include <utility>

#include "glintrove/app/lib/config.h"
#include "glintrove/app/lib/platform.h"
#include "glintrove/app/shell/bridge_message.h"

namespace glintrove::app::shell {

namespace {

// The page installs the emit function when its bridge module loads; an event that comes earlier (or
// after the page went away) finds none and is dropped, as events nobody listens to are.
constexpr const char* EMIT_BODY =
    "const emit = window.__glintrove_emit;\n"
    "if (typeof emit === 'function') emit(name, JSON.parse(payload));\n";

void emit_finished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);  // a failed delivery never fails the emitter
}

}  // namespace

std::expected<std::unique_ptr<ShellHandle>, std::string> ShellHandle::create(MainLoopQueue& queue) {
  auto resources = platform_resource_dir();
  if (!resources) return std::unexpected(resources.error());
  auto data = platform_app_data_dir();
  if (!data) return std::unexpected(data.error());
  return std::unique_ptr<ShellHandle>(new ShellHandle(std::move(*resources), std::move(*data), queue));
}

ShellHandle::ShellHandle(std::filesystem::path resource_dir, std::filesystem::path app_data_dir, MainLoopQueue& queue)
    : resource_dir_(std::move(resource_dir)), app_data_dir_(std::move(app_data_dir)), queue_(queue) {}

ShellHandle::~ShellHandle() { attach(nullptr); }

std::string ShellHandle::version() const { return std::string(config::VERSION); }

void ShellHandle::attach(WebKitWebView* view) {
  if (view_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  view_ = view;
  if (view_ != nullptr) g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

void ShellHandle::emit(const std::string& event_name, const nlohmann::ordered_json& payload) {
  // Serialised on the emitting thread, so the main loop only hands a string over.
  queue_.post([this, event_name, text = json_text(payload)] { deliver(event_name, text); });
}

void ShellHandle::deliver(const std::string& event_name, const std::string& payload_json) {
  if (view_ == nullptr) return;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "name", "s", event_name.c_str());
  g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
  webkit_web_view_call_async_javascript_function(view_, EMIT_BODY, -1, g_variant_dict_end(&arguments), nullptr, nullptr,
                                                 nullptr, &emit_finished, nullptr);
}

}  // namespace glintrove::app::shell
