/*
 * Builds error objects as JSON text with the writer. The three fixed objects come from the same
 * two builders, so they have the same key order, `error_code` before `error_summary`.
 */
#include "plugins/native_platform/plugin/error_object.h"

#include "core/base/json.h"

namespace brindlex::native_platform {

std::string error_object(std::string_view summary) {
  json::Writer w;
  w.BeginObject().Key("error_summary").String(summary).EndObject();
  return w.Take();
}

std::string error_object(std::string_view code, std::string_view summary) {
  json::Writer w;
  w.BeginObject().Key("error_code").String(code).Key("error_summary").String(summary).EndObject();
  return w.Take();
}

const std::string& superseded_error() {
  // Built once, on first use, which the language makes thread-safe, and not freed, so the
  // reference stays valid while other statics are destroyed.
  static const std::string* object =
      new std::string(error_object("desktop_document_superseded", "Desktop document superseded"));
  return *object;
}

const std::string& host_stopped_error() {
  static const std::string* object =
      new std::string(error_object("desktop_host_stopped", "Desktop native host is closing"));
  return *object;
}

const std::string& poisoned_lock_error() {
  static const std::string* object = new std::string(error_object("poisoned lock: another task failed inside"));
  return *object;
}

}  // namespace brindlex::native_platform
