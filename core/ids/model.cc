/*
 * Fills the registry's record types from parsed JSON with one DecodeJson overload for each; the
 * one for the whole document reads vectors of the other two.
 */
#include "core/ids/model.h"

namespace brindlex::observability {

namespace {
// Member names match regardless of letter case, as the registry's other
// readers expect of its document.
constexpr json::ObjectReader::Options kReadOptions{.fold_case = true};
}  // namespace

Error DecodeJson(const json::Value& v, EventDefinition& out) {
  json::ObjectReader r(v, "event", kReadOptions);
  // An absent level is no error here: its string stays empty, and loadRegistry then refuses it as
  // an invalid level.
  r.Field("name", out.name)
      .Field("entry_level", out.entry_level)
      .Field("terminal_level", out.terminal_level)
      .Field("stream_level", out.stream_level);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, ProtocolMapping& out) {
  json::ObjectReader r(v, "protocol_mapping", kReadOptions);
  r.Field("protocol_type", out.protocol_type)
      .Field("event", out.event)
      .Field("preserve_root_event", out.preserve_root_event);
  // Results of the chained Field calls are not looked at, so a decoding failure reaches the caller
  // only through Finish.
  return r.Finish();
}

Error DecodeJson(const json::Value& v, registryFile& out) {
  json::ObjectReader r(v, "registryFile", kReadOptions);
  r.Field("schema_version", out.schema_version)
      .Field("events", out.events)
      .Field("protocol_mappings", out.protocol_mappings);
  return r.Finish();
}

}  // namespace brindlex::observability
