#include "plugins/native_platform/speech/speech.h"

#include <exception>
#include <mutex>
#include <utility>

#include "core/base/json.h"

namespace brindlex::speech {

namespace {

constexpr size_t kMaxIdentifierBytes = 64;

struct SpeechSession {
  std::string session_id;
  std::shared_ptr<SpeechChannel> on_event;  // released when the session is dropped
  uint64_t epoch = 0;
};

// The session slot behind one lock that breaks for good when a holder ends
// by an exception, so that a half-made change is never trusted again.
class SpeechSessionLock {
 public:
  class Held {
   public:
    explicit Held(SpeechSessionLock& lock)
        : owner_(lock), guard_(lock.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Held() {
      if (std::uncaught_exceptions() > exceptions_) owner_.broken_ = true;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    bool broken() const { return owner_.broken_; }
    std::optional<SpeechSession>& session() { return owner_.session_; }

   private:
    SpeechSessionLock& owner_;
    std::lock_guard<std::mutex> guard_;
    int exceptions_;
  };

 private:
  std::mutex mu_;
  bool broken_ = false;                   // guarded by mu_; never cleared
  std::optional<SpeechSession> session_;  // guarded by mu_
};

// Process-wide and never destroyed: the recogniser may call back at any time.
SpeechSessionLock& SPEECH_SESSION = *new SpeechSessionLock;

// The injected collaborators, each behind a lock of its own that is only
// held to copy them out (so it never nests with the session lock's users).
struct Collaborators {
  std::mutex mu;
  std::shared_ptr<const SpeechDocumentChecks> checks;  // guarded by mu
  SpeechRecognizerEntryPoints recognizer;              // guarded by mu
};

Collaborators& Installed() {
  static auto* installed = new Collaborators;
  return *installed;
}

const ErrorObject& SupersededError() {
  static const auto* error =
      new ErrorObject{R"({"error_code":"desktop_document_superseded","error_summary":"Desktop document superseded"})"};
  return *error;
}

// Until the plugin installs its own, no document is current.
const std::shared_ptr<const SpeechDocumentChecks>& DefaultChecks() {
  static const auto* none = new std::shared_ptr<const SpeechDocumentChecks>(
      std::make_shared<const SpeechDocumentChecks>(SpeechDocumentChecks{
          [](uint64_t) -> std::optional<ErrorObject> { return SupersededError(); },
          [](uint64_t) -> std::expected<bool, ErrorObject> { return false; }}));
  return *none;
}

std::shared_ptr<const SpeechDocumentChecks> DocumentChecks() {
  Collaborators& c = Installed();
  std::lock_guard lock(c.mu);
  return c.checks ? c.checks : DefaultChecks();
}

SpeechRecognizerEntryPoints Recognizer() {
  Collaborators& c = Installed();
  std::lock_guard lock(c.mu);
  return c.recognizer;
}

class PageChannel : public SpeechChannel {
 public:
  explicit PageChannel(framework::Channel channel) : channel_(std::move(channel)) {}
  Error Send(std::string_view event_json) const override { return channel_.Send(event_json); }

 private:
  framework::Channel channel_;
};

void ForwardEvent(const char* event_json) {
  if (!event_json) return;
  Result<json::Document> doc = json::Document::Parse(event_json);
  if (!doc) return;
  const json::Value& event = doc->root();
  const json::Value* id = event.Find("session_id");
  const json::Value* ended = event.Find("ended");
  bool is_end = ended && ended->kind() == json::Kind::kBool && ended->bool_value();

  std::shared_ptr<const SpeechDocumentChecks> checks = DocumentChecks();
  SpeechSession target;
  {
    SpeechSessionLock::Held held(SPEECH_SESSION);
    if (held.broken()) return;
    std::optional<SpeechSession>& slot = held.session();
    if (!slot || !id || id->kind() != json::Kind::kString || id->string_value() != slot->session_id) return;
    std::expected<bool, ErrorObject> current = checks->current_document(slot->epoch);
    // An old document's session stays until the hook drops it; only its
    // events go.
    if (!current || !*current) return;
    if (is_end) {
      target = std::move(*slot);
      slot.reset();
    } else {
      target = *slot;
    }
  }

  json::Writer w;
  json::WriteSorted(w, event);
  Error failure = w.error();
  if (!failure) failure = target.on_event ? target.on_event->Send(w.text()) : NewError("speech channel missing");
  if (failure) Recognizer().stop(target.session_id.c_str(), target.epoch);
}

}  // namespace

const ErrorObject& RecognitionError() {
  static const auto* error = new ErrorObject{R"({"error_code":"recognition"})"};
  return *error;
}

std::shared_ptr<SpeechChannel> PageSpeechChannel(framework::Channel channel) {
  return std::make_shared<PageChannel>(std::move(channel));
}

void install_speech_document_checks(SpeechDocumentChecks checks) {
  // A missing check would throw inside the session lock and break it for
  // good; the default (nothing is current) is the safe stand-in.
  if (!checks.require_document) checks.require_document = DefaultChecks()->require_document;
  if (!checks.current_document) checks.current_document = DefaultChecks()->current_document;
  auto shared = std::make_shared<const SpeechDocumentChecks>(std::move(checks));
  Collaborators& c = Installed();
  std::lock_guard lock(c.mu);
  c.checks = std::move(shared);
}

void install_speech_recognizer(SpeechRecognizerEntryPoints entry_points) {
  Collaborators& c = Installed();
  std::lock_guard lock(c.mu);
  c.recognizer = entry_points;
}

bool is_speech_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, ErrorObject> speech_c_string(std::string_view text) {
  if (!is_speech_identifier(text)) return std::unexpected(RecognitionError());
  return std::string(text);
}

SpeechAnswer speech_status(std::string_view locale, uint64_t document_epoch) {
  try {
    std::shared_ptr<const SpeechDocumentChecks> checks = DocumentChecks();
    if (std::optional<ErrorObject> stale = checks->require_document(document_epoch)) {
      return std::unexpected(std::move(*stale));
    }
    std::expected<std::string, ErrorObject> c_locale = speech_c_string(locale);
    if (!c_locale) return std::unexpected(c_locale.error());
    bool supported = Recognizer().supported(c_locale->c_str());
    return std::string(supported ? R"({"supported":true})" : R"({"supported":false})");
  } catch (...) {
    return std::unexpected(RecognitionError());
  }
}

SpeechAnswer speech_start(std::string_view session_id, std::string_view locale, uint64_t document_epoch,
                          std::shared_ptr<SpeechChannel> on_event) {
  std::expected<std::string, ErrorObject> c_id = speech_c_string(session_id);
  if (!c_id) return std::unexpected(c_id.error());
  std::expected<std::string, ErrorObject> c_locale = speech_c_string(locale);
  if (!c_locale) return std::unexpected(c_locale.error());
  try {
    std::shared_ptr<const SpeechDocumentChecks> checks = DocumentChecks();
    SpeechRecognizerEntryPoints recognizer = Recognizer();
    SpeechSessionLock::Held held(SPEECH_SESSION);
    if (held.broken()) return std::unexpected(RecognitionError());
    if (std::optional<ErrorObject> stale = checks->require_document(document_epoch)) {
      return std::unexpected(std::move(*stale));
    }
    std::optional<SpeechSession>& slot = held.session();
    if (slot && slot->session_id == *c_id && slot->epoch == document_epoch) return std::string("null");
    // The old session's channel goes with it and hears nothing more: the
    // recogniser's end event for the old recording no longer matches.
    slot = SpeechSession{*c_id, std::move(on_event), document_epoch};
    // Safe under the lock: the recogniser only queues the work.
    recognizer.start(c_id->c_str(), c_locale->c_str(), document_epoch, speech_event_callback);
  } catch (...) {
    return std::unexpected(RecognitionError());
  }
  return std::string("null");
}

SpeechAnswer speech_stop(std::string_view session_id, uint64_t document_epoch) {
  std::expected<std::string, ErrorObject> c_id = speech_c_string(session_id);
  if (!c_id) return std::unexpected(c_id.error());
  // No document check and no change to the slot: the recogniser stops only
  // the recording with this identifier and epoch, and its end event clears
  // the session through the callback.
  Recognizer().stop(c_id->c_str(), document_epoch);
  return std::string("null");
}

void retire_speech_sessions(uint64_t epoch) {
  // Released after the lock, so that no channel is torn down under it.
  std::optional<SpeechSession> dropped;
  try {
    SpeechSessionLock::Held held(SPEECH_SESSION);
    std::optional<SpeechSession>& slot = held.session();
    if (!held.broken() && slot && slot->epoch < epoch) {
      dropped = std::move(slot);
      slot.reset();
    }
  } catch (...) {
  }
  Recognizer().retire(epoch);
}

}  // namespace brindlex::speech

extern "C" void speech_event_callback(const char* event_json) {
  try {
    brindlex::speech::ForwardEvent(event_json);
  } catch (...) {
    // The recogniser's thread must never see an exception; the event is lost.
  }
}
