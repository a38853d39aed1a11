#include "core/ids/registry.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/base/fatal.h"
#include "core/base/strings.h"
#include "core/ids/embedded_registry.h"

// Written by the build step that checked the registry; absent from programs
// that are not the core library, which then load it whole.
extern "C" const uint64_t brindlex_checked_registry_digest __attribute__((weak));

namespace brindlex::observability {

namespace {

constexpr std::array<std::string_view, 4> kLevels = {"debug", "info", "warn", "error"};

bool ValidLevel(std::string_view level) { return std::find(kLevels.begin(), kLevels.end(), level) != kLevels.end(); }

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The registry is part of every build; checking it with the library means a
// broken document stops the process before any caller can depend on it. A
// build step checks the embedded document (tools/startup_check.cc), so a
// library holding the same bytes leaves the load for the first lookup.
[[maybe_unused]] const bool kCheckedWithLibrary = (CheckRegistryAtLoad(), true);

}  // namespace

std::string_view EmbeddedRegistryDocument() {
  for (const embedded::EmbeddedFile& file : embedded::kEmbeddedFiles) {
    if (file.name == "events.json") return file.text;
  }
  return {};
}

const EventDefinition* Registry::Find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &file_.events[it->second];
}

Result<Registry> loadRegistry(std::string_view text) {
  Registry registry;
  Result<json::Document> doc = json::Document::Parse(text);
  Error err = doc ? json::Decode(doc->root(), registry.file_) : doc.error();
  if (err) return Fail(WithCause("parse observability events.json: " + err.text(), err));

  const registryFile& file = registry.file_;
  if (file.schema_version != 1) {
    return Fail(NewError("unsupported observability registry schema: " + std::to_string(file.schema_version)));
  }
  for (size_t i = 0; i < file.events.size(); ++i) {
    const EventDefinition& event = file.events[i];
    if (event.name.empty()) return Fail(NewError("observability event with empty name"));
    if (!ValidLevel(event.entry_level) || !ValidLevel(event.terminal_level) || !ValidLevel(event.stream_level)) {
      return Fail(NewError("observability event " + event.name + " has an invalid level"));
    }
    if (!registry.index_.emplace(event.name, i).second) {
      return Fail(NewError("duplicate observability event: " + event.name));
    }
  }
  for (const ProtocolMapping& mapping : file.protocol_mappings) {
    if (TrimSpace(mapping.protocol_type).empty()) {
      return Fail(NewError("observability protocol mapping with empty protocol type"));
    }
    if (mapping.preserve_root_event) continue;
    if (mapping.event.empty()) {
      return Fail(NewError("observability protocol mapping " + mapping.protocol_type + " has no event"));
    }
    if (!registry.IsRegistered(mapping.event)) {
      return Fail(NewError("observability protocol mapping " + mapping.protocol_type +
                           " references unregistered event " + mapping.event));
    }
  }
  return registry;
}

Registry LoadRegistryOrExit(std::string_view text) {
  Result<Registry> registry = loadRegistry(text);
  if (!registry) {
    // Nothing else of the core runs yet: report plainly and stop.
    ExitAtLoad(registry.error().text());
  }
  return std::move(*registry);
}

const Registry& EventRegistry() {
  // Never destroyed: threads that outlive static destruction may still log.
  static const Registry* const registry = new Registry(LoadRegistryOrExit(EmbeddedRegistryDocument()));
  return *registry;
}

bool IsRegisteredEvent(std::string_view name) { return EventRegistry().IsRegistered(name); }

uint64_t RegistryDigest(std::string_view text) { return LengthPrefixedDigest({"events.json", text}); }

void CheckRegistryAtLoad() {
  if (&brindlex_checked_registry_digest != nullptr &&
      brindlex_checked_registry_digest == RegistryDigest(EmbeddedRegistryDocument())) {
    return;
  }
  (void)EventRegistry();
}

}  // namespace brindlex::observability
