#include "glintrove/app/shell/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "glintrove/app/lib/config.h"
#include "glintrove/app/runner/jobs.h"
#include "glintrove/app/shell/asset_scheme.h"
#include "glintrove/app/shell/asset_store.h"
#include "glintrove/app/shell/bridge.h"
#include "glintrove/app/shell/call_workers.h"
#include "glintrove/app/shell/main_loop_queue.h"
#include "glintrove/app/shell/opener.h"
#include "glintrove/app/shell/opener_rules.h"
#include "glintrove/app/shell/shell_handle.h"

namespace glintrove::app::shell {

namespace {

// Workers that own no pipeline process (an update check, a scan) get this long to end with the window.
constexpr std::chrono::milliseconds IDLE_WORKER_GRACE{2000};

// A page that crashes again within this time after a reload is not reloaded again.
constexpr std::chrono::seconds PAGE_CRASH_LOOP_WINDOW{10};
constexpr const char* PAGE_CRASHED_HTML =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Glintrove</title></head>"
    "<body style=\"font-family: sans-serif; margin: 3em; color-scheme: light dark\">"
    "<h1>The window's page stopped working</h1>"
    "<p>It stopped twice in a short time, so Glintrove did not load it again. Running jobs were cancelled; "
    "finished outputs and the originals are untouched.</p>"
    "<p>Close this window and start Glintrove again.</p></body></html>";

struct Shell {
  WindowOptions options;
  std::optional<std::string> dev_url;  // the development server instead of the embedded page
  MainLoopQueue queue;
  CallWorkers workers;
  std::unique_ptr<ShellHandle> handle;
  std::unique_ptr<Bridge> bridge;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;                  // weak
  WebKitWebView* view = nullptr;                // weak
  WebKitUserContentManager* content = nullptr;  // owned by the view
  WebKitUserScript* folder_script = nullptr;    // owned until the first page load has finished
  std::optional<std::chrono::steady_clock::time_point> last_page_crash;

  [[nodiscard]] std::string page_url() const { return dev_url ? *dev_url : std::string(PAGE_URL); }
  [[nodiscard]] bool in_development() const { return dev_url.has_value(); }
};

// WebKit says so when it finds OpenGL disabled, which is the window's own choice (see run_window); every
// other warning is printed as usual.
void drop_expected_gl_warning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  if (message != nullptr &&
      g_str_has_prefix(message, "Disabled hardware acceleration because GTK failed to initialize GL"))
    return;
  g_log_default_handler(domain, level, message, data);
}

void print_fatal(const std::string& detail) {
  std::fprintf(stderr, "error while running Glintrove: %s\n", detail.c_str());
}

void print_context_failure(const std::string& detail) {
  std::fprintf(stderr, "error while creating the Glintrove application context: %s\n", detail.c_str());
}

// Navigation stays on the page's own origin. An https link the user follows opens in the browser instead;
// nothing ever opens a second window.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = uri_text != nullptr ? uri_text : "";
  const bool own_page = same_origin(uri, shell->page_url()) || uri == "about:blank";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (!own_page && webkit_navigation_action_is_user_gesture(action) && checked_web_url(uri)) {
    open_url(shell->window, uri, [](const CallResult&) {});  // a page that cannot be opened is not reported
  }
  return TRUE;
}

void view_closed(WebKitWebView*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window != nullptr) gtk_widget_destroy(GTK_WIDGET(shell->window));
}

// The folder from the command line is handed to the first page load only; a reload keeps what the user
// chose since.
void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (event != WEBKIT_LOAD_FINISHED || shell->folder_script == nullptr) return;
  webkit_user_content_manager_remove_script(shell->content, shell->folder_script);
  webkit_user_script_unref(shell->folder_script);
  shell->folder_script = nullptr;
}

// The page's process ended without the window asking: whatever it showed is gone, and the runs it
// started have no one to report to, so they are cancelled (their pipelines end and leave no partial file)
// and the page loads anew. A page that ends again within a short while is not reloaded in a loop: the
// window says what happened instead.
void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  cancel_registry().cancel_running();
  const char* cause = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "used more memory than allowed" : "crashed";
  const auto now = std::chrono::steady_clock::now();
  const bool again_soon = shell->last_page_crash && now - *shell->last_page_crash < PAGE_CRASH_LOOP_WINDOW;
  shell->last_page_crash = now;
  if (again_soon) {
    std::fprintf(stderr, "glintrove: the page's process %s again; the page is not reloaded\n", cause);
    webkit_web_view_load_html(view, PAGE_CRASHED_HTML, "about:blank");
    return;
  }
  std::fprintf(stderr, "glintrove: the page's process %s; running jobs were cancelled and the page is reloaded\n",
               cause);
  webkit_web_view_load_uri(view, shell->page_url().c_str());
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) { return static_cast<Shell*>(data)->view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::PACKAGE_NAME).c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(std::string(config::VERSION).c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
}

WebKitWebContext* make_web_context(Shell& shell) {
  // The view's storage (the page's stored settings) lives in the application's own directories.
  const std::string data_dir = (shell.handle->app_data_dir() / "webview").string();
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + std::string(config::BUNDLE_IDENTIFIER);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One local page and nothing fetched from the web: no page or resource caches to keep in memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (!shell.in_development()) register_asset_scheme(context);
  if (shell.options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), &shell);
  }
  return context;
}

// Builds the window and its view and starts loading the page, before the application registers on the
// session bus: the web content and network processes start while the registration's round trips run. The
// window joins the application and is shown when the application activates.
void create_window(Shell& shell) {
  const auto& config = config::MAIN_WINDOW;
  GtkWidget* window = GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, nullptr));
  shell.window = GTK_WINDOW(window);
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&shell.window));
  gtk_window_set_role(shell.window, std::string(config.label).c_str());
  gtk_window_set_title(shell.window, std::string(config.title).c_str());
  gtk_window_set_default_size(shell.window, config.width, config.height);
  GdkGeometry minimum{};
  minimum.min_width = config.min_width;
  minimum.min_height = config.min_height;
  gtk_window_set_geometry_hints(shell.window, nullptr, &minimum, GDK_HINT_MIN_SIZE);

  WebKitWebContext* context = make_web_context(shell);
  shell.content = webkit_user_content_manager_new();
  shell.bridge->attach(shell.content, shell.window);
  if (shell.options.folder) {
    const std::string source = folder_settings_script(*shell.options.folder);
    shell.folder_script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(shell.content, shell.folder_script);
  }

  const bool development = shell.in_development();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, development || shell.options.devtools ? TRUE : FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, development ? TRUE : FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A flat page of panels and text: drawing it without the compositor's GL layers keeps the web process
  // about 80 MB smaller and looks the same.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            shell.content, "settings", settings, "is-controlled-by-automation",
                                            shell.options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(shell.content);  // the view holds it
  g_object_unref(context);        // likewise
  shell.view = WEBKIT_WEB_VIEW(view);
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&shell.view));
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &shell);
  g_signal_connect(view, "close", G_CALLBACK(view_closed), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated), &shell);
  shell.handle->attach(shell.view);

  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(shell.view, shell.page_url().c_str());
}

void activate(GApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.window == nullptr) return;  // closed already
  if (gtk_window_get_application(shell.window) != nullptr) {
    gtk_window_present(shell.window);  // a second start brings the running window to the front
    return;
  }
  gtk_window_set_application(shell.window, shell.app);
  gtk_widget_show_all(GTK_WIDGET(shell.window));
  if (shell.view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(shell.view));
}

// SIGTERM, SIGINT and SIGHUP close the window like the user would, so that running jobs are cancelled and
// their pipeline processes end with the program.
gboolean quit_on_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

// A unique application when the session bus allows it; a bus that is there but refuses the name is no
// reason not to open the window. (Without any session bus GApplication runs non-unique by itself.)
GtkApplication* registered_application(bool automation, std::string& failure) {
  const std::string id(config::BUNDLE_IDENTIFIER);
  GtkApplication* app =
      gtk_application_new(id.c_str(), automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (g_application_register(G_APPLICATION(app), nullptr, &error)) return app;
  g_clear_error(&error);
  g_object_unref(app);
  app = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
  if (g_application_register(G_APPLICATION(app), nullptr, &error)) return app;
  failure = error != nullptr ? error->message : "the application could not be registered";
  g_clear_error(&error);
  g_object_unref(app);
  return nullptr;
}

}  // namespace

int run_window(const WindowOptions& options) {
  // The window's X11 class names the application id, as the desktop entry's StartupWMClass does.
  g_set_prgname(std::string(config::BUNDLE_IDENTIFIER).c_str());
  // Nothing in the window draws with OpenGL (the page is drawn without GL layers, see create_window), so
  // GDK need not probe OpenGL when it opens the display: that probe loads the Mesa driver and LLVM, about
  // 90 ms of CPU before the page can start loading. A GDK_GL the user sets wins.
  g_setenv("GDK_GL", "disable", FALSE);
  g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, drop_expected_gl_warning, nullptr);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs(
        "glintrove: cannot open the window: no display is available (DISPLAY or WAYLAND_DISPLAY).\n"
        "To process a folder of RAW + JPEG pairs in the terminal, run: glintrove batch FOLDER\n",
        stderr);
    return NO_DISPLAY_STATUS;
  }
  g_set_application_name(std::string(config::PRODUCT_NAME).c_str());

  // The application context: configuration, the page to show and the application's directories.
  static Shell shell;  // outlives any worker still running when the program ends
  shell.options = options;
  if (const char* dev = std::getenv("GLINTROVE_DEV_URL"); dev != nullptr && *dev != '\0') {
    auto checked = checked_dev_server_url(dev);
    if (!checked) {
      print_context_failure(checked.error());
      return FATAL_STATUS;
    }
    shell.dev_url = *checked;
  } else if (find_asset(embedded_assets(), INDEX_PATH) == nullptr) {
    print_context_failure("the program holds no page (index.html is missing from its embedded assets)");
    return FATAL_STATUS;
  }
  auto handle = ShellHandle::create(shell.queue);
  if (!handle) {
    print_context_failure(handle.error());
    return FATAL_STATUS;
  }
  shell.handle = std::move(*handle);
  shell.bridge = std::make_unique<Bridge>(*shell.handle, shell.queue, shell.workers);

  create_window(shell);
  std::string failure;
  shell.app = registered_application(options.automation, failure);
  if (shell.app == nullptr) {
    if (shell.window != nullptr) gtk_widget_destroy(GTK_WIDGET(shell.window));
    print_fatal(failure);
    return FATAL_STATUS;
  }
  if (g_application_get_is_remote(G_APPLICATION(shell.app)) && shell.window != nullptr) {
    // Another Glintrove runs already: running this one only asks that one to come to the front.
    gtk_widget_destroy(GTK_WIDGET(shell.window));
    if (options.folder) {
      std::fprintf(stderr,
                   "glintrove: Glintrove is already running; its window comes to the front. Choose %s there, "
                   "or close it first to open the folder from the command line.\n",
                   options.folder->string().c_str());
    }
  }
  g_signal_connect(shell.app, "activate", G_CALLBACK(activate), &shell);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, quit_on_signal, shell.app);

  const int status = g_application_run(G_APPLICATION(shell.app), 0, nullptr);

  // The window is gone: running jobs stop (their pipeline processes are killed) and no new one starts.
  cancel_registry().cancel_all();
  const bool all_ended = shell.workers.wait(IDLE_WORKER_GRACE);
  shell.queue.close();
  if (!all_ended) {
    // A scan or update check is still under way; it owns no process and writes nothing.
    std::fflush(nullptr);
    ::_exit(status);
  }
  shell.bridge.reset();
  shell.handle.reset();
  g_object_unref(shell.app);
  return status;
}

}  // namespace glintrove::app::shell
