// The event registry: every event name a log record may carry, from the
// events.json document compiled into the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

  // Every record's event name is looked up here: an open-addressing table
  // of event positions, hashed on the name's length and its first and last
  // eight bytes, so a lookup is a few word operations and one comparison.
  static uint64_t NameHash(std::string_view name);
  // The slot holding name's position plus one, or the empty slot where it
  // would go.
  size_t SlotOf(std::string_view name) const;
  // Adds event i; false when its name is already there.
  bool Index(size_t i);

  registryFile file_;
  std::vector<uint32_t> slots_;  // event position plus one; 0 is empty
  size_t mask_ = 0;              // slots_.size() - 1 (a power of two)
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
