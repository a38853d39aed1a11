#include "core/ids/registry.h"

#include <algorithm>
#include <array>
#include <cstring>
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

uint64_t Registry::NameHash(std::string_view name) {
  const char* p = name.data();
  const size_t n = name.size();
  uint64_t head = 0, tail = 0;
  if (n >= 8) {
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t h, t;
    std::memcpy(&h, p, 4);
    std::memcpy(&t, p + n - 4, 4);
    head = h;
    tail = t;
  } else {
    for (size_t i = 0; i < n; ++i) head = head << 8 | static_cast<unsigned char>(p[i]);
  }
  uint64_t h = (head ^ (tail * 0x9e3779b97f4a7c15ull) ^ n) * 0xff51afd7ed558ccdull;
  return h ^ (h >> 29);
}

size_t Registry::SlotOf(std::string_view name) const {
  size_t slot = NameHash(name) & mask_;
  while (slots_[slot] != 0) {
    const std::string& candidate = file_.events[slots_[slot] - 1].name;
    if (candidate.size() == name.size() && std::memcmp(candidate.data(), name.data(), name.size()) == 0) break;
    slot = (slot + 1) & mask_;
  }
  return slot;
}

bool Registry::Index(size_t i) {
  const size_t slot = SlotOf(file_.events[i].name);
  if (slots_[slot] != 0) return false;
  slots_[slot] = static_cast<uint32_t>(i + 1);
  return true;
}

const EventDefinition* Registry::Find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const uint32_t at = slots_[SlotOf(name)];
  return at == 0 ? nullptr : &file_.events[at - 1];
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
  // At most a quarter of the slots in use keeps the probe runs short.
  size_t slots = 16;
  while (slots < 4 * file.events.size()) slots *= 2;
  registry.slots_.assign(slots, 0);
  registry.mask_ = slots - 1;
  for (size_t i = 0; i < file.events.size(); ++i) {
    const EventDefinition& event = file.events[i];
    if (event.name.empty()) return Fail(NewError("observability event with empty name"));
    if (!ValidLevel(event.entry_level) || !ValidLevel(event.terminal_level) || !ValidLevel(event.stream_level)) {
      return Fail(NewError("observability event " + event.name + " has an invalid level"));
    }
    if (!registry.Index(i)) {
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
