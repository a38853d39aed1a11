// The event registry: every event name a log record may carry, from the
// events.json document compiled into the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/error.h"
#include "core/ids/model.h"

namespace brindlex::observability {

// A checked registry document and its lookup by event name. Read-only once
// loaded, so any thread may read it without a lock.
class Registry {
 public:
  const registryFile& file() const { return file_; }
  // The event's definition, or null when the name is not registered.
  const EventDefinition* Find(std::string_view name) const;
  bool IsRegistered(std::string_view name) const { return Find(name) != nullptr; }

 private:
  friend Result<Registry> loadRegistry(std::string_view text);

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  registryFile file_;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;  // name -> file_.events
};

// Decodes and checks a registry document: schema version 1; every event
// named once with the levels "debug", "info", "warn" or "error"; every
// protocol mapping with a protocol type, and with a registered event unless
// it preserves the root event. Failures carry the fixed texts of those checks.
Result<Registry> loadRegistry(std::string_view text);

// The text of the embedded events.json.
std::string_view EmbeddedRegistryDocument();

// The registry of the embedded events.json, loaded on first use. It is
// checked when the library is loaded (see CheckRegistryAtLoad); a failure
// there writes the message to standard error and ends the process, so
// callers always get a checked registry.
const Registry& EventRegistry();

// The digest of a registry text that a build step checked and recorded.
uint64_t RegistryDigest(std::string_view text);

// Runs while the library loads: loads the embedded registry now, ending the
// process on a failure, unless the library records that the build checked
// these very bytes.
void CheckRegistryAtLoad();

// Whether name is an event of EventRegistry().
bool IsRegisteredEvent(std::string_view name);

// Loads text as the registry or ends the process with the failure's message
// on standard error and exit status 1; the library's load runs this on the
// embedded document.
Registry LoadRegistryOrExit(std::string_view text);

}  // namespace brindlex::observability
