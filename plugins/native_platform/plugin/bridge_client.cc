/*
 * Carries JSON commands to the core and turns its replies into a result or an error object,
 * counting calls by class on the way. Strings the core returns are copied or parsed and then given
 * back through Free. Emergency text takes a separate path that ends on stderr. The two paths share
 * one flag: a flush that answers statistics marks the core's fallback output as sealed, and from
 * then on emergency writes a redacted line itself when the core answers with empty text.
 */
#include "plugins/native_platform/plugin/bridge_client.h"

#include "core/redaction/core_summary.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/bridge/desktop_bridge.h"
#include "plugins/native_platform/plugin/error_object.h"

namespace brindlex::native_platform {

namespace {

class LinkedCoreEntryPoints : public CoreEntryPoints {
 public:
  char* Call(const char* command) override { return DesktopCall(command); }
  void Free(char* text) override { DesktopFree(text); }
  char* EmergencyRecord(const char* text) override { return DesktopEmergencyRecord(text); }
};

constexpr std::string_view kEmergencyAllocationFailed =
    R"({"error_code":"desktop_emergency_allocation_failed","error_summary":"native emergency summary allocation failed"})";

// Indexed by the CallClass value, so the order has to follow the enumerators; a swap would report
// counts under the wrong name.
constexpr std::array<std::string_view, kCallClasses> kCounterNames = {
    "p2p_poll", "p2p_send", "p2p_other", "http_poll", "http_other", "log_records", "other"};

CallClass classify_operation(const json::Value* operation) {
  if (operation == nullptr || operation->kind() != json::Kind::kString) return CallClass::kOther;
  const std::string& op = operation->string_value();
  // Exact names come before their prefix, otherwise "p2p_poll" would be counted as kP2POther. The
  // underscore is part of the prefix: "p2p_x" is kP2POther, plain "p2p" is kOther.
  if (op == "p2p_poll") return CallClass::kP2PPoll;
  if (op == "p2p_send") return CallClass::kP2PSend;
  if (op.starts_with("p2p_")) return CallClass::kP2POther;
  if (op == "http_poll") return CallClass::kHttpPoll;
  if (op.starts_with("http_")) return CallClass::kHttpOther;
  if (op == "log_records") return CallClass::kLogRecords;
  return CallClass::kOther;
}

// The command's `operation` member, or null when the command is not an
// object (or not JSON at all).
const json::Value* find_operation(const Result<json::Document>& command) {
  if (!command || command->root().kind() != json::Kind::kObject) return nullptr;
  // The pointer leads into the document, so the caller must keep that document alive while using
  // it.
  return command->root().Find("operation");
}

// Releases a string the core returned, whatever happens to its reader.
class CoreText {
 public:
  CoreText(CoreEntryPoints& core, char* text) : core_(core), text_(text) {}
  ~CoreText() { core_.Free(text_); }
  CoreText(const CoreText&) = delete;
  CoreText& operator=(const CoreText&) = delete;
  const char* get() const { return text_; }

 private:
  CoreEntryPoints& core_;
  char* text_;
};

}  // namespace

std::shared_ptr<CoreEntryPoints> LinkedCore() { return std::make_shared<LinkedCoreEntryPoints>(); }

CallClass classify_command(std::string_view command_json) {
  return classify_operation(find_operation(json::Document::Parse(command_json)));
}

BridgeClient::BridgeClient(std::shared_ptr<CoreEntryPoints> core, int stderr_fd)
    : core_(std::move(core)), stderr_fd_(stderr_fd) {}

BridgeOutcome BridgeClient::call(std::string_view command_json) {
  const Result<json::Document> command = json::Document::Parse(command_json);
  const json::Value* operation = find_operation(command);
  // Counted before anything can fail, so a failed call still shows.
  counters_[static_cast<size_t>(classify_operation(operation))].fetch_add(1, std::memory_order_relaxed);
  // The core takes a C string and would see the command cut off at the first NUL. A command that
  // is not valid JSON is not stopped here; it goes to the core, counted as kOther.
  if (command_json.find('\0') != std::string_view::npos) {
    return std::unexpected(error_object("Desktop bridge command contains a NUL byte"));
  }
  const bool emergency_flush =
      operation != nullptr && operation->kind() == json::Kind::kString && operation->string_value() == "emergency_flush";

  const std::string text(command_json);
  char* raw_reply = core_->Call(text.c_str());
  if (raw_reply == nullptr) return std::unexpected(error_object("Desktop native host returned no allocation"));
  std::optional<Result<json::Document>> parsed;
  {
    // The reply is released before anything looks at what it said.
    CoreText reply(*core_, raw_reply);
    parsed.emplace(json::Document::Parse(reply.get()));
  }
  if (!*parsed) return std::unexpected(error_object(parsed->error().text()));
  const json::Value& root = (*parsed)->root();

  BridgeOutcome outcome;
  // The presence of error_code decides, whatever its value, and the whole object becomes the
  // error, including a result beside it.
  if (root.kind() == json::Kind::kObject && root.Find("error_code") != nullptr) {
    outcome = std::unexpected(std::string(root.raw()));
  } else {
    // A reply without a result, or one that is not an object, such as [1], still succeeds with
    // "null".
    const json::Value* result = root.kind() == json::Kind::kObject ? root.Find("result") : nullptr;
    outcome = result != nullptr ? std::string(result->raw()) : std::string("null");
  }
  if (emergency_flush) {
    // The flush answers its statistics (beside a failure too) once it has
    // sealed the fallback output; a refused budget answers none and seals
    // nothing.
    const json::Value* stats = root.kind() == json::Kind::kObject ? root.Find("result") : nullptr;
    // Looked up apart from the outcome because one reply can hold both:
    // {"error_code":"x","result":{}} is returned as an error and still seals.
    if (stats != nullptr && stats->kind() == json::Kind::kObject) {
      emergency_output_sealed_.store(true, std::memory_order_release);
    }
  }
  return outcome;
}

std::string BridgeClient::take_bridge_call_snapshot() {
  json::Writer w;
  w.BeginObject();
  for (size_t i = 0; i < kCallClasses; ++i) {
    // Reading and zeroing are one atomic step, so a call counted meanwhile lands in this snapshot
    // or the next and is not lost. Each counter is swapped on its own, so the set is not a picture
    // of a single moment.
    w.Key(kCounterNames[i]).Uint(counters_[i].exchange(0, std::memory_order_relaxed));
  }
  w.EndObject();
  return w.Take();
}

void BridgeClient::emergency(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // A NUL would end the C string early; with a space in its place the rest of the text still
    // gets through.
    if (c == '\0') c = ' ';
  }
  char* answer = core_->EmergencyRecord(line.c_str());
  // Null and empty differ: null means the core could not allocate an answer and a constant line is
  // written instead, while empty text leads to the sealed check below.
  if (answer == nullptr) {
    write_line(kEmergencyAllocationFailed);
    return;
  }
  std::string answered;
  {
    CoreText held(*core_, answer);
    answered = utf8::Sanitize(held.get());
  }
  // While the output is not sealed, an empty answer writes nothing here.
  if (!answered.empty()) {
    write_line(answered);
  } else if (emergency_output_sealed_.load(std::memory_order_acquire)) {
    // Redacted as the core redacts its own records: the host's text may carry
    // what must never reach a terminal or a collected log in clear.
    std::string summary = desktopclient::ErrorSummary(NewError(line));
    if (!summary.empty()) write_line(error_object(summary));
  }
}

void BridgeClient::write_line(std::string_view line) const {
  std::string out(line);
  out += '\n';
  size_t done = 0;
  while (done < out.size()) {
    // A write may take part of the line: if 60 of 100 bytes go out, the next round sends the
    // remaining 40 from offset 60. An interrupted write is repeated from the same offset.
    const ssize_t n = ::write(stderr_fd_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    done += static_cast<size_t>(n);
  }
}

BridgeClient& Bridge() {
  // Created on first use, which the language makes thread-safe, and not deleted, so code running
  // during process exit can still use it.
  static BridgeClient* client = new BridgeClient(LinkedCore());
  return *client;
}

}  // namespace brindlex::native_platform
