/*
 * Reads the start-up settings from the parsed configuration and composes the JavaScript that
 * publishes them as global properties. read_startup_settings fails only when the Cloud base URL is
 * not a string; other absent or wrongly typed values leave their setting empty or false.
 * compose_init_script leaves out statements for such optional settings and places the window
 * chrome's script among the rest.
 */
#include "shell/init_script.h"

#include <cstdio>

namespace brindlex::shell {

namespace {

// Looks two levels down, as with "cloud" and "realm". Null stands for a missing table, a missing
// key or a level that is not an object, so callers need one null test.
const json::Value* Member(const json::Value& object, std::string_view table, std::string_view key) {
  if (object.kind() != json::Kind::kObject) return nullptr;
  const json::Value* t = object.Find(table);
  if (t == nullptr || t->kind() != json::Kind::kObject) return nullptr;
  return t->Find(key);
}

bool IsTrue(const json::Value* v) { return v != nullptr && v->kind() == json::Kind::kBool && v->bool_value(); }

// Standard JSON string escaping: quotation mark, reverse solidus and control
// characters; every other character as it is.
void AppendString(std::string& out, std::string_view text) {
  out += '"';
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative,
  // pass the test for control characters below and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[7];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Compact JSON in the value's own order, numbers as written.
void AppendCompact(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: out += "null"; return;
    case json::Kind::kBool: out += v.bool_value() ? "true" : "false"; return;
    // Copying the source spelling avoids a conversion to double, so 1.0 stays 1.0 and long
    // integers keep their digits.
    case json::Kind::kNumber: out += v.number_text(); return;
    case json::Kind::kString: AppendString(out, v.string_value()); return;
    case json::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ',';
        AppendCompact(out, v.items()[i]);
      }
      out += ']';
      return;
    case json::Kind::kObject:
      out += '{';
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i > 0) out += ',';
        AppendString(out, v.members()[i].name);
        out += ':';
        AppendCompact(out, v.members()[i].value);
      }
      out += '}';
      return;
  }
}

void AppendGlobal(std::string& out, std::string_view name, std::string_view value_json) {
  // A property defined with only a value is read-only and cannot be deleted or redefined with
  // another value. Both arguments go in unescaped: name must hold no quote, and value_json must be
  // a complete expression.
  out.append("Object.defineProperty(globalThis,'").append(name).append("',{value:").append(value_json).append("});");
}

}  // namespace

Result<StartupSettings> read_startup_settings(const json::Value& config) {
  const json::Value* base = Member(config, "cloud", "base_url");
  if (base == nullptr || base->kind() != json::Kind::kString) {
    return Fail(NewError("Desktop Cloud configuration is missing"));
  }
  StartupSettings s;
  s.cloud_base_url = base->string_value();
  if (const json::Value* realm = Member(config, "cloud", "realm"); realm && realm->kind() == json::Kind::kString) {
    s.cloud_realm = realm->string_value();
  }
  const json::Value* seeds = Member(config, "cloud", "seed_origins");
  // Seeds count only when auto_routing is the boolean true; the string "true" does not do. An
  // empty array yields "[]", which is not empty text and is therefore still published.
  if (IsTrue(Member(config, "cloud", "auto_routing")) && seeds != nullptr && seeds->kind() == json::Kind::kArray) {
    AppendCompact(s.cloud_seeds_json, *seeds);
  }
  s.use_system_title_bar = IsTrue(Member(config, "window", "use_system_title_bar"));
  s.interaction_flight_recorder = IsTrue(Member(config, "diagnostics", "interaction_flight_recorder"));
  return s;
}

std::string compose_init_script(const StartupSettings& settings, const WindowChrome& chrome) {
  std::string script;
  AppendGlobal(script, "__BRINDLEX_DESKTOP__", "true");
  std::string value;
  AppendString(value, settings.cloud_base_url);
  AppendGlobal(script, "__BRINDLEX_CLOUD_BASE__", value);
  if (!settings.cloud_realm.empty()) {
    // AppendString adds to what is there, so without this the realm would follow the base URL's
    // text.
    value.clear();
    AppendString(value, settings.cloud_realm);
    AppendGlobal(script, "__BRINDLEX_CLOUD_REALM__", value);
  }
  // The seeds are JSON text already and go in as an array literal, without the quoting the strings
  // above need.
  if (!settings.cloud_seeds_json.empty()) AppendGlobal(script, "__BRINDLEX_CLOUD_SEEDS__", settings.cloud_seeds_json);
  script += window_chrome_init_script(chrome);
  if (settings.interaction_flight_recorder) AppendGlobal(script, "__BRINDLEX_DESKTOP_FLIGHT_RECORDER__", "true");
  return script;
}

}  // namespace brindlex::shell

