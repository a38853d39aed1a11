/*
 * Forwards commands and emergency lines to the native platform plugin and builds or reshapes the
 * JSON texts around them. The two functions that read JSON answer unusable input with a fallback
 * text rather than an error.
 */
#include "shell/core_bridge.h"

#include "plugins/native_platform/plugin/plugin.h"

namespace brindlex::shell {

CallResult call(std::string_view command_json) { return native_platform::call(command_json); }

void emergency(std::string_view text) { native_platform::emergency(text); }

std::string compact_json_text(std::string_view json_text) {
  Result<json::Document> doc = json::Document::Parse(json_text);
  if (!doc) return std::string(json_text);
  json::Writer w;
  json::WriteSorted(w, doc->root());
  if (w.error()) return std::string(json_text);
  return w.Take();
}

std::string member_json_text(std::string_view object_json, std::string_view key) {
  Result<json::Document> doc = json::Document::Parse(object_json);
  if (!doc || doc->root().kind() != json::Kind::kObject) return "null";
  const json::Value* member = doc->root().Find(key);
  if (member == nullptr) return "null";
  json::Writer w;
  json::WriteSorted(w, *member);
  // When writing fails, the member's source text is returned instead, possibly with spaces and
  // unsorted keys.
  return w.error() ? std::string(member->raw()) : w.Take();
}

std::string update_command(std::string_view operation, const std::function<void(json::Writer&)>& fill) {
  json::Writer w;
  w.BeginObject().Key("operation").String(operation).Key("update").BeginObject();
  // fill runs inside the open "update" object, so it must write whole key and value pairs and
  // leave closing that object to the next line.
  if (fill) fill(w);
  w.EndObject().EndObject();
  return w.Take();
}

std::string budget_command(std::string_view operation, uint64_t budget_ms) {
  json::Writer w;
  w.BeginObject().Key("operation").String(operation).Key("shutdown_budget_ms").Uint(budget_ms).EndObject();
  return w.Take();
}

}  // namespace brindlex::shell
