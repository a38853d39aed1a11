/*
 * Shows or hides a count on the application's launcher icon by broadcasting a signal on the
 * session bus. SetBadgeCount takes the process-wide connection from Bus, which opens it on first
 * use, and reports a missing bus or a failed send as an Error.
 */
#include "framework/badge.h"

#include <gio/gio.h>

#include <mutex>

#include "framework/internal/app_core.h"

namespace brindlex::framework {

namespace {

std::mutex g_bus_mu;
GDBusConnection* g_bus = nullptr;  // guarded by g_bus_mu; kept for the process

// Whether a session bus address is known without autolaunching one (GLib
// would otherwise start a bus that outlives the application).
bool SessionBusKnown() {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return false;
  std::string socket = std::string(runtime) + "/bus";
  return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

Result<GDBusConnection*> Bus() {
  // Held across the connect, so threads that arrive together open it once. Failures are not
  // stored, and the next call tries again.
  std::lock_guard lock(g_bus_mu);
  if (g_bus != nullptr) return g_bus;
  if (!SessionBusKnown()) return Fail(NewError("set badge count: no session bus"));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return Fail(NewError("set badge count: " + text));
  }
  g_bus = bus;
  return g_bus;
}

}  // namespace

Error SetBadgeCount(const AppHandle& app, std::optional<int64_t> count) {
  Result<GDBusConnection*> bus = Bus();
  if (!bus) return bus.error();
  std::string uri = "application://" + app.Info().identifier + ".desktop";
  std::string path = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(uri.c_str()));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // No count sends 0 with count-visible false, which hides the badge; a count of 0 is sent as
  // visible.
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  GError* error = nullptr;
  // The null destination makes this a broadcast to whoever listens. Success means the signal was
  // queued, not that a launcher showed it.
  gboolean sent = g_dbus_connection_emit_signal(*bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                                "Update", g_variant_new("(sa{sv})", uri.c_str(), &props), &error);
  if (!sent) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return NewError("set badge count: " + text);
  }
  return {};
}

}  // namespace brindlex::framework
