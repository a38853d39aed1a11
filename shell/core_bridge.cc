#include "shell/core_bridge.h"

#include <unistd.h>

#include <cstdlib>

#include "core/base/utf8.h"
#include "core/bridge/desktop_bridge.h"

namespace brindlex::shell {

namespace {

std::string ErrorObject(std::string_view summary) {
  json::Writer w;
  w.BeginObject().Key("error_summary").String(summary).EndObject();
  return w.Take();
}

void WriteStderrLine(std::string line) {
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

CallResult call(std::string_view command_json) {
  // The text goes to C as a NUL-terminated string: an embedded NUL would cut
  // the command short.
  if (command_json.find('\0') != std::string_view::npos) {
    return std::unexpected(ErrorObject("Desktop native command contains a NUL byte"));
  }
  std::string command(command_json);
  char* reply = DesktopCall(command.c_str());
  if (reply == nullptr) return std::unexpected(ErrorObject("Desktop native host returned no allocation"));
  std::string text(reply);
  DesktopFree(reply);
  Result<json::Document> doc = json::Document::Parse(text);
  if (!doc) return std::unexpected(ErrorObject(doc.error().text()));
  const json::Value& root = doc->root();
  if (root.kind() != json::Kind::kObject) return std::string("null");
  if (root.Find("error_code") != nullptr) return std::unexpected(std::string(root.raw()));
  const json::Value* result = root.Find("result");
  return result == nullptr ? std::string("null") : std::string(result->raw());
}

void emergency(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  char* record = DesktopEmergencyRecord(line.c_str());
  if (record == nullptr) {
    WriteStderrLine(
        R"({"error_code":"desktop_emergency_allocation_failed","error_summary":"native emergency summary allocation failed"})");
    return;
  }
  std::string answer = utf8::Sanitize(record);
  DesktopFree(record);
  if (!answer.empty()) WriteStderrLine(std::move(answer));
}

std::string compact_json_text(std::string_view json_text) {
  Result<json::Document> doc = json::Document::Parse(json_text);
  if (!doc) return std::string(json_text);
  json::Writer w;
  json::WriteSorted(w, doc->root());
  if (w.error()) return std::string(json_text);
  return w.Take();
}

}  // namespace brindlex::shell
