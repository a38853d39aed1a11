// A private D-Bus bus for tests and small services on it that answer
// property reads the way a system daemon would (systemd-resolved,
// NetworkManager). The bus is a dbus-daemon of the test's own, on a socket in
// a folder of its own, started by Start and stopped (with every service) by
// the destructor; it reaches every network namespace, as path sockets do.
// The system's real bus is never touched.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"

typedef struct _GVariant GVariant;
typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;

namespace brindlex::testing::dbus {

// One object of a stub service: interface → property → value (a GVariant
// text in GLib's format, e.g. "[(2, 2, [byte 10, 77, 1, 1])]").
struct StubObject {
  std::string path;
  std::map<std::string, std::map<std::string, std::string>> properties;
};

class PrivateBus {
 public:
  // Starts dbus-daemon with a configuration of its own; fails when it does
  // not listen within 10 s.
  static Result<std::unique_ptr<PrivateBus>> Start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=..." of the bus: the value to put in DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // Owns name on the bus and answers org.freedesktop.DBus.Properties.Get
  // (and GetAll) on the objects; returns once the name is owned. Every read
  // is counted.
  Error Serve(const std::string& name, const std::vector<StubObject>& objects);
  // Property reads answered so far.
  int Reads() const;

 private:
  PrivateBus() = default;
  struct Service;

  std::string dir_;
  int dir_cleanup_ = 0;  // the fixture guard's removal of dir_
  std::string address_;
  pid_t daemon_ = -1;
  std::vector<std::unique_ptr<Service>> services_;
};

// Whether dbus-daemon is there; tests skip otherwise.
bool Available();

}  // namespace brindlex::testing::dbus
