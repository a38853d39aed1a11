/*
 * Gives a test its own D-Bus message bus, with services whose objects offer fixed, read-only
 * properties. A dbus-daemon child listens on a socket in a scratch folder, and each service then
 * joins it as a separate client with its own thread, main context and connection. Property texts
 * become values on the caller's thread before the service's thread starts; that thread describes
 * them to GDBus and answers reads from them. A promise carries the outcome of the setup back to
 * the caller. Teardown runs in reverse: services first, then the daemon, then its folder.
 */
#include "tests/netns/dbus_stub.h"
#include "tests/support/fixture_guard.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

namespace brindlex::testing::dbus {

namespace {

// Works character by character, so an ampersand it has just written is never escaped again: a<b
// becomes a&lt;b. The apostrophe can stay, because the attributes built in Run are in double
// quotes.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes over the error and frees it, but clears only its own copy of the pointer. The caller's
// variable then dangles and must not be passed to another GLib call, which is why Run makes no
// further call with it after a failure.
std::string GError_(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  g_clear_error(&error);
  return text;
}

}  // namespace

// Tests the same fixed path that Start executes; PATH is not searched.
bool Available() { return ::access("/usr/bin/dbus-daemon", X_OK) == 0; }

// One service: its own thread, main context and connection.
struct PrivateBus::Service {
  std::string address, name;
  std::vector<StubObject> objects;
  // A newline can occur neither in an object path nor in an interface name, so two different pairs
  // cannot share a key. The map owns one reference to each value.
  std::map<std::string, std::map<std::string, GVariant*>> values;  // path + "\n" + interface → property → value
  // Raised on the service's thread and read from the caller's, hence atomic.
  std::atomic<int> reads{0};
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  ~Service() {
    // The order matters: the thread may be inside GetProperty until it is joined, so the values
    // and the context can be released only afterwards. The null checks cover a Serve that gave up
    // on a property text before it made the context, the loop or the thread.
    if (loop != nullptr) g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
    for (auto& [key, properties] : values) {
      for (auto& [property, value] : properties) g_variant_unref(value);
    }
  }

  static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                               const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<Service*>(data);
    // Counted before the lookup, so a read that ends in an error counts too. GDBus answers a
    // GetAll by calling this once per property, so one GetAll on three properties adds three.
    ++self->reads;
    auto object = self->values.find(std::string(path) + "\n" + interface);
    if (object != self->values.end()) {
      auto value = object->second.find(property);
      // GDBus consumes the reference it gets, so it is given a new one and the map keeps its own
      // for the next read.
      if (value != object->second.end()) return g_variant_ref(value->second);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // Runs on the service's thread until the loop is quit.
  void Run(std::promise<Error>& ready) {
    // GDBus delivers calls on an object to the context that was the thread's default at
    // registration. Without this push they would go to the global context, which this thread's
    // loop does not run.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
      ready.set_value(NewError("connect to the private bus: " + GError_(error)));
      g_main_context_pop_thread_default(context);
      return;
    }
    // Only the property getter is set: the generated interfaces declare no methods, and their
    // properties are read-only.
    static const GDBusInterfaceVTable vtable = {nullptr, &Service::GetProperty, nullptr, {}};
    std::vector<guint> registrations;
    std::vector<GDBusNodeInfo*> nodes;
    Error failure;
    for (const StubObject& object : objects) {
      std::string xml = "<node>";
      for (const auto& [interface, properties] : object.properties) {
        xml += "<interface name=\"" + Escaped(interface) + "\">";
        for (const auto& [property, text] : properties) {
          // Serve has already stored a value for each property listed here, so the lookup adds
          // nothing. The type comes from the parsed value: the text "uint32 7" is declared as "u",
          // a plain "7" as "i".
          GVariant* value = values[object.path + "\n" + interface][property];
          xml += "<property name=\"" + Escaped(property) + "\" type=\"" +
                 Escaped(g_variant_get_type_string(value)) + "\" access=\"read\"/>";
        }
        xml += "</interface>";
      }
      xml += "</node>";
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
      if (node == nullptr) {
        failure = NewError("introspection of " + object.path + ": " + GError_(error));
        break;
      }
      nodes.push_back(node);
      for (GDBusInterfaceInfo** info = node->interfaces; info != nullptr && *info != nullptr; ++info) {
        const guint id = g_dbus_connection_register_object(connection, object.path.c_str(), *info, &vtable, this,
                                                           nullptr, &error);
        if (id == 0) {
          failure = NewError("register " + object.path + ": " + GError_(error));
          break;
        }
        registrations.push_back(id);
      }
      // The break above leaves only the loop over interfaces; this one stops the remaining
      // objects. What was registered so far is undone by the common cleanup below.
      if (failure) break;
    }
    // The name is requested after the objects are registered, so a client that sees the name does
    // not find them absent. Calls that arrive before the loop runs wait in the context.
    if (!failure) {
      GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                    &error);
      if (reply == nullptr) {
        failure = NewError("request " + name + ": " + GError_(error));
      } else {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        // 1 means that this connection is now the primary owner. If another service holds the
        // name, the no-queue flag makes the bus answer 3 instead of putting this one in line, and
        // Serve fails.
        if (answer != 1) failure = NewError("the name " + name + " is not ours");
      }
    }
    // Must come before the loop, which blocks until the destructor quits it, while Serve is
    // waiting for this result.
    ready.set_value(failure);
    if (!failure) g_main_loop_run(loop);
    for (guint id : registrations) g_dbus_connection_unregister_object(connection, id);
    for (GDBusNodeInfo* node : nodes) g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    // Whatever the closing queued runs here before the context goes.
    for (int i = 0; i < 100 && g_main_context_iteration(context, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context);
  }
};

Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  bus->dir_ = test_support::FixtureGuard::Get().ScratchDir("dbus", &bus->dir_cleanup_);
  if (bus->dir_.empty()) return Fail(ErrnoFailure("mkdtemp", errno));
  const std::string socket = bus->dir_ + "/bus";
  const std::string config = bus->dir_ + "/bus.conf";
  bus->address_ = "unix:path=" + socket;
  // The temporary stream closes at the end of this statement, so the configuration is complete on
  // disk before the daemon is started.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n  <type>custom</type>\n  <listen>"
                        << bus->address_
                        << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
  const std::string config_arg = "--config-file=" + config;
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrnoFailure("fork", errno));
  if (pid == 0) {
    test_support::FixtureGuard::EnterOwnGroup();
    const int null = ::open("/dev/null", O_RDWR);
    // Standard error is left alone, so the daemon's complaints still reach the test's output.
    if (null >= 0) ::dup2(null, 0), ::dup2(null, 1);
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", config_arg.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bus->daemon_ = pid;
  test_support::FixtureGuard::Get().Adopt(pid);
  // Listening once a client gets through.
  for (int i = 0; i < 200; ++i) {
    // The socket file can appear before the daemon accepts connections, so its existence only
    // makes a probe worthwhile; a completed connection is what counts as ready. With 200 rounds
    // and a pause of 50 ms, the pauses add up to 10 s.
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0) {
      GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
          bus->address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (probe != nullptr) {
        g_dbus_connection_close_sync(probe, nullptr, nullptr);
        g_object_unref(probe);
        return bus;
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child has just been reaped, also when the exec failed and it left with 127. The -1
      // keeps the destructor from signalling or waiting for a process id that is no longer ours.
      bus->daemon_ = -1;
      return Fail(NewError("dbus-daemon ended at its start"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Returning drops the bus, and its destructor stops the daemon and removes the folder.
  return Fail(NewError("dbus-daemon did not listen within 10 s"));
}

PrivateBus::~PrivateBus() {
  // Services go while the daemon still runs, so each can unregister and close its connection
  // against a live bus.
  services_.clear();
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    int status = 0;
    while (::waitpid(daemon_, &status, 0) < 0 && errno == EINTR) {
    }
    test_support::FixtureGuard::Get().Forget(daemon_);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    test_support::FixtureGuard::Get().Cancel(dir_cleanup_);
  }
}

// Parses all texts first, so a bad one fails before any thread or connection exists. It then
// blocks until Run reports, and keeps the service only on success.
Error PrivateBus::Serve(const std::string& name, const std::vector<StubObject>& objects) {
  auto service = std::make_unique<Service>();
  service->address = address_;
  service->name = name;
  service->objects = objects;
  for (const StubObject& object : objects) {
    for (const auto& [interface, properties] : object.properties) {
      for (const auto& [property, text] : properties) {
        GError* error = nullptr;
        GVariant* value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
        if (value == nullptr) return NewError("property " + property + ": " + GError_(error));
        service->values[object.path + "\n" + interface][property] = value;  // not floating
      }
    }
  }
  service->context = g_main_context_new();
  service->loop = g_main_loop_new(service->context, FALSE);
  std::promise<Error> ready;
  std::future<Error> started = ready.get_future();
  // The thread gets the plain pointer because the unique_ptr is moved into the list later; the
  // object itself stays at the same address.
  Service* raw = service.get();
  service->thread = std::thread([raw, &ready] { raw->Run(ready); });
  Error err = started.get();
  if (err) return err;  // the destructor joins the thread, which has ended
  services_.push_back(std::move(service));
  return {};
}

// Adds up the services that started. Only the counters are atomic: the list is walked without a
// lock, so Serve must not run at the same time.
int PrivateBus::Reads() const {
  int reads = 0;
  for (const auto& service : services_) reads += service->reads;
  return reads;
}

}  // namespace brindlex::testing::dbus
