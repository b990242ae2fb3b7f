// Default-handler launches and the file manager hand-off, through GIO and GDBus.
#include "platform/desktop.hpp"

#include <gio/gio.h>

namespace nalvo::platform {
namespace {

// Turns local paths into file URIs and hands them to the desktop. A file goes to its default
// application; a folder is first offered to the file manager over D-Bus, and if that fails in any
// way the default handler for the URI is tried instead. A path that has no URI form stops the
// operation before anything is launched. GLib errors become core failures through take_error,
// which also frees them.
inline constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
inline constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
inline constexpr const char* kFileManagerInterface = "org.freedesktop.FileManager1";

// Takes over `error`, which may be null. The text is copied out before the free, because the
// message belongs to the error.
std::string take_error(GError* error, const char* fallback) {
    std::string message = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return message;
}

// Asks the file manager on the session bus to show `uri`. A private connection keeps a session
// bus that goes away from ending the process (the shared one exits on close).
[[nodiscard]] core::Result<void> show_through_file_manager(const std::string& uri,
                                                           std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return core::fail(core::Code::Unavailable, take_error(error, "no session bus"));
    // The message bus flag makes GDBus say Hello while connecting; a bus routes no method calls
    // for a client that has not done so.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) return core::fail(core::Code::Unavailable, take_error(error, "no session bus"));

    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    // Building the "(ass)" tuple uses up the builder, and the call takes the floating tuple, so
    // neither is freed here. The timeout bounds this call but not the connecting above.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kFileManagerName, kFileManagerPath, kFileManagerInterface, "ShowFolders",
        g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(timeout.count()), nullptr, &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr)
        return core::fail(core::Code::Unavailable, take_error(error, "the file manager did not answer"));
    g_variant_unref(reply);
    return {};
}

}  // namespace

core::Result<void> launch_default_for_uri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return core::fail(core::Code::Unavailable, take_error(error, "cannot open"));
    return {};
}

core::Result<std::string> file_uri(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr)
        return core::fail(core::Code::InvalidInput, take_error(error, "not an absolute path"));
    std::string out(uri);
    g_free(uri);
    return out;
}

core::Result<void> open_with_default_application(const std::filesystem::path& file) {
    auto uri = file_uri(file);
    if (!uri) return core::pass_error(uri);
    return launch_default_for_uri(*uri);
}

core::Result<void> show_folder(const std::filesystem::path& folder, std::chrono::milliseconds timeout) {
    auto uri = file_uri(folder);
    if (!uri) return core::pass_error(uri);
    // The first failure is dropped, so a caller sees an error from the fallback. The fallback may
    // start only after the whole timeout has passed.
    if (show_through_file_manager(*uri, timeout)) return {};
    return launch_default_for_uri(*uri);
}

}  // namespace nalvo::platform
