// The event registry's record types: the shape of events.json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace brindlex::observability {

using Component = std::string;
using Event = std::string;
using Level = std::string;  // "debug", "info", "warn" or "error"

// A registered event and the levels of its entry, terminal and stream records.
struct EventDefinition {
  Event name;
  Level entry_level;
  Level terminal_level;
  Level stream_level;
};

// The event under which a message type of the front-end and cloud protocol
// is logged; a mapping that preserves the root event may name none.
struct ProtocolMapping {
  std::string protocol_type;
  Event event;
  bool preserve_root_event = false;
};

// The whole registry document.
struct registryFile {
  int64_t schema_version = 0;
  std::vector<EventDefinition> events;
  std::vector<ProtocolMapping> protocol_mappings;
};

Error DecodeJson(const json::Value& v, EventDefinition& out);
Error DecodeJson(const json::Value& v, ProtocolMapping& out);
Error DecodeJson(const json::Value& v, registryFile& out);

}  // namespace brindlex::observability
