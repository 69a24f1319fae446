/*
 * Hands addresses and files to the desktop: open_with_default_handler launches the default
 * application for a URI, and reveal_in_file_manager asks the file manager over the session bus to
 * select an item, falling back to opening its folder. GErrorText collects each GLib error and
 * frees it on every return.
 */
#include "opener.hpp"

#include <gio/gio.h>

namespace tavelin::shell {

namespace {

// Filled through `&error` by a GLib call; the destructor frees it whichever way the function
// returns.
struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() { g_clear_error(&error); }
    std::string text() const { return error ? error->message : "unknown error"; }
};

Result<std::string> file_uri(const std::filesystem::path& path) {
    GErrorText e;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &e.error);
    if (!uri) return Error(e.text());
    std::string out = uri;
    g_free(uri);
    return out;
}

Result<void> show_items(const std::string& uri) {
    GErrorText e;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
    if (!bus) return Error(e.text());
    const gchar* uris[] = {uri.c_str(), nullptr};
    // Blocks the calling thread for up to 10 s; "(^ass)" packs the one-URI array and an empty
    // startup id.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e.error);
    g_object_unref(bus);
    if (!reply) return Error(e.text());
    g_variant_unref(reply);
    return {};
}

}  // namespace

Result<void> open_with_default_handler(const std::string& uri) {
    GErrorText e;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e.error)) return Error(e.text());
    return {};
}

Result<void> reveal_in_file_manager(const std::filesystem::path& path) {
    // File URIs need an absolute path, so a relative one is resolved against the current
    // directory.
    auto absolute = path.is_absolute() ? path : std::filesystem::absolute(path);
    auto item = file_uri(absolute);
    if (!item) return std::move(item).error();
    // Any failure of ShowItems, such as no file manager owning the service, is dropped in favour
    // of opening the parent folder.
    if (show_items(*item)) return {};
    auto folder = file_uri(absolute.parent_path());
    if (!folder) return std::move(folder).error();
    return open_with_default_handler(*folder);
}

}  // namespace tavelin::shell
