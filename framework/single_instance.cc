#include "framework/single_instance.h"

#include <gio/gio.h>

#include "framework/internal/app_core.h"

namespace brindlex::framework {

namespace internal {

namespace {

// The process-wide claim and the application it reopens; main thread only.
GApplication* g_claim = nullptr;
AppCore* g_reopen_target = nullptr;

void OnApplicationActivate(GApplication*, gpointer) {
  Guard("reopen", [] {
    if (g_reopen_target == nullptr) return;
    RunEvent reopen(RunEvent::Kind::kReopen);
    DeliverRunEvent(*g_reopen_target, reopen);
  });
}

}  // namespace

void AttachSingleInstance(AppCore& core) { g_reopen_target = &core; }

}  // namespace internal

Result<bool> ClaimSingleInstance(const std::string& identifier) {
  if (internal::g_claim != nullptr) return Fail(NewError("single instance already claimed"));
  if (!g_application_id_is_valid(identifier.c_str())) {
    return Fail(NewError("invalid application identifier \"" + identifier + "\""));
  }
  GApplication* app = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_object_unref(app);
    return Fail(NewError("register the application instance: " + text));
  }
  if (g_application_get_is_remote(app)) {
    g_application_activate(app);
    // The activation is a message on the bus: make sure it left before exit.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(app);
    return false;
  }
  // Primary (or no bus at all). The object stays for the life of the process:
  // it owns the bus name that later launches find.
  g_signal_connect(app, "activate", G_CALLBACK(internal::OnApplicationActivate), nullptr);
  g_application_hold(app);
  internal::g_claim = app;
  return true;
}

}  // namespace brindlex::framework
