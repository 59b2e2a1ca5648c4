// The floor under the window's start-up: the smallest WebKitGTK program (one window, one view drawn without
// GL layers, a one-line page) timed like the window benchmark times glintrove. It prints one JSON line:
// {"navigationMs": ..., "paintMs": ...}, milliseconds after this process started (from /proc, 10 ms steps)
// at which the page's navigation began and its first contentful paint happened; then it ends.
// Run by window_startup.mjs under the same Xvfb as the program.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Wall-clock milliseconds since 1970 at which this process started.
double process_start_epoch_ms() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  const double start_ticks = std::strtod(field.c_str(), nullptr);
  timespec boot{};
  timespec wall{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &wall);
  const double boot_ms = static_cast<double>(boot.tv_sec) * 1000.0 + static_cast<double>(boot.tv_nsec) / 1e6;
  const double wall_ms = static_cast<double>(wall.tv_sec) * 1000.0 + static_cast<double>(wall.tv_nsec) / 1e6;
  return wall_ms - (boot_ms - start_ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// The body of an async function: its promise is awaited by call_async_javascript_function.
constexpr const char* PAINT_SCRIPT = R"(
  for (let i = 0; i < 200; ++i) {
    const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    if (paint) return [performance.timeOrigin, performance.timeOrigin + paint.startTime];
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return [performance.timeOrigin, -1];
)";

double start_ms = 0;

void painted(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "window_floor: %s\n", error->message);
    g_error_free(error);
    std::exit(1);
  }
  const double origin = jsc_value_to_double(jsc_value_object_get_property_at_index(value, 0));
  const double paint = jsc_value_to_double(jsc_value_object_get_property_at_index(value, 1));
  std::printf("{\"navigationMs\": %.1f, \"paintMs\": %.1f}\n", origin - start_ms, paint < 0 ? -1.0 : paint - start_ms);
  std::fflush(stdout);
  gtk_main_quit();
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, PAINT_SCRIPT, -1, nullptr, nullptr, nullptr, nullptr, painted,
                                                 nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  start_ms = process_start_epoch_ms();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1460, 940);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>floor</title><h1>Hello</h1>",
                            "http://localhost/");
  gtk_widget_show_all(window);
  g_timeout_add_seconds(
      30, [](gpointer) -> gboolean { std::exit(1); }, nullptr);
  gtk_main();
  return 0;
}
