/*
 * Opens web links in the default application and shows files in the file manager, without blocking
 * the main loop. Both entry points check their input first and answer with an error if it is
 * refused. A reveal then runs from got_bus to shown, and falls back to launching the containing
 * folder when the bus or the file manager fails. The call's state passes from callback to callback
 * by ownership, so each path ends in one answer.
 */
#include "glintrove/app/shell/opener.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "glintrove/app/shell/opener_rules.h"

namespace glintrove::app::shell {

namespace {

// After this long the bus call counts as failed, and shown opens the folder instead.
constexpr int SHOW_ITEMS_TIMEOUT_MS = 10'000;

// The caller owns the returned context and must unref it. Null means there is no display, and the
// launch then goes ahead without a context.
GAppLaunchContext* launch_context(GtkWindow* parent) {
  GdkDisplay* display = parent != nullptr ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
  if (display == nullptr) return nullptr;
  return G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
}

struct LaunchCall {
  Answer answer;
  std::string failure_prefix;  // "Could not open ...: "
};

void launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchCall> call(static_cast<LaunchCall*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    call->answer(Json(nullptr));
    return;
  }
  std::string text = call->failure_prefix + (error != nullptr ? error->message : "no application could open it");
  if (error != nullptr) g_error_free(error);
  call->answer(std::unexpected(std::move(text)));
}

// The launcher reports its failure through `answer` (gtk_show_uri_on_window would report success even
// when nothing can open the URI).
void launch_default(GtkWindow* parent, const std::string& uri, std::string failure_prefix, Answer answer) {
  GAppLaunchContext* context = launch_context(parent);
  g_app_info_launch_default_for_uri_async(uri.c_str(), context, nullptr, &launched,
                                          new LaunchCall{std::move(answer), std::move(failure_prefix)});
  // Releases only the reference from launch_context; LaunchCall now belongs to launched.
  if (context != nullptr) g_object_unref(context);
}

struct RevealCall {
  GtkWindow* parent;  // weak: cleared when the window goes
  std::filesystem::path path;
  Answer answer;

  RevealCall(GtkWindow* window, std::filesystem::path item, Answer done)
      : parent(window), path(std::move(item)), answer(std::move(done)) {
    if (parent != nullptr) g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
  }
  // GObject holds the address of this object's `parent` field, so the object must stay in one
  // place; a copy would carry a pointer that is never cleared.
  RevealCall(const RevealCall&) = delete;
  RevealCall& operator=(const RevealCall&) = delete;
  ~RevealCall() {
    // A null `parent` means the window has gone and taken the weak pointer with it. Otherwise it
    // must be removed, or GObject would later write into freed memory.
    if (parent != nullptr) g_object_remove_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
  }
};

std::string failure_prefix(const std::filesystem::path& path) {
  return "Could not show " + path.string() + " in the file manager: ";
}

// No file manager answered on the bus: open the folder that holds the item instead (a folder is shown
// from its parent, as the file manager would).
void open_containing_folder(std::unique_ptr<RevealCall> call) {
  GFile* item = g_file_new_for_path(call->path.c_str());
  GFile* folder = g_file_get_parent(item);
  GFile* target = folder != nullptr ? folder : item;
  char* uri = g_file_get_uri(target);
  launch_default(call->parent, uri, failure_prefix(call->path), std::move(call->answer));
  g_free(uri);
  if (folder != nullptr) g_object_unref(folder);
  g_object_unref(item);
}

// Any reply counts as success. An error, a timeout included, leads to the fallback, which takes
// over the call and its answer.
void shown(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    call->answer(Json(nullptr));
    return;
  }
  g_error_free(error);
  open_containing_folder(std::move(call));
}

void got_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    g_error_free(error);
    open_containing_folder(std::move(call));
    return;
  }
  GFile* file = g_file_new_for_path(call->path.c_str());
  char* uri = g_file_get_uri(file);
  // The null entry ends the list for the ^as format, which copies the strings, so `uri` can be
  // freed right after the call starts.
  const char* uris[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, SHOW_ITEMS_TIMEOUT_MS, nullptr, &shown, call.release());
  g_free(uri);
  g_object_unref(file);
  g_object_unref(bus);
}

}  // namespace

void open_url(GtkWindow* parent, const std::string& url, Answer answer) {
  auto checked = checked_web_url(url);
  if (!checked) {
    answer(std::unexpected(checked.error()));
    return;
  }
  launch_default(parent, *checked, "Could not open " + *checked + ": ", std::move(answer));
}

void reveal_item(GtkWindow* parent, const std::string& path, Answer answer) {
  auto checked = checked_reveal_path(path);
  if (!checked) {
    answer(std::unexpected(checked.error()));
    return;
  }
  // got_bus takes ownership of the RevealCall. The weak parent matters because the window may
  // close before the bus answers.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &got_bus, new RevealCall(parent, *checked, std::move(answer)));
}

}  // namespace glintrove::app::shell
