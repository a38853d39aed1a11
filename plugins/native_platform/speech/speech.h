// Dictation for the page: the commands speech_status, speech_start and
// speech_stop, the one process-wide session (SPEECH_SESSION) bound to the
// page document it started in, the recogniser's event callback that forwards
// only the current session's events of the current document, and the hook
// that retires sessions when the document changes or the host closes.
//
// Lock order: the session lock before the document lock (the injected
// document checks take it); nothing here holds the session lock while it
// sends to the page, nor while it stops or retires the recogniser.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "framework/ipc.h"
#include "platform/speech_recognizer/speech_recognizer.h"

namespace brindlex::speech {

// A failure a page command rejects with: one JSON object, as compact text.
struct ErrorObject {
  std::string json;
};

// A command's answer: the JSON value the page's call resolves with, or the
// error object it rejects with.
using SpeechAnswer = std::expected<std::string, ErrorObject>;

// {"error_code":"recognition"}: a bad identifier or locale, a broken session
// lock, or any other failure of dictation.
const ErrorObject& RecognitionError();

// Where a session's events go: the page's channel (PageSpeechChannel) or a
// recorder in tests. Send never waits and reports a failed delivery.
class SpeechChannel {
 public:
  virtual ~SpeechChannel() = default;
  virtual Error Send(std::string_view event_json) const = 0;
};

std::shared_ptr<SpeechChannel> PageSpeechChannel(framework::Channel channel);

// The document checks of the plugin, taken while the session lock is held.
struct SpeechDocumentChecks {
  // Nothing when epoch is the current document's and the host is not closing,
  // else the error object to answer with.
  std::function<std::optional<ErrorObject>(uint64_t epoch)> require_document;
  // Whether epoch is the current document's and the host is not closing, or
  // the error object of a failed check.
  std::function<std::expected<bool, ErrorObject>(uint64_t epoch)> current_document;
};

// Installs the checks; done once when the plugin is set up, before any
// command. Until then every epoch counts as superseded.
void install_speech_document_checks(SpeechDocumentChecks checks);

// The recogniser's entry points: the platform recogniser unless replaced
// (tests replace it with a double). Replace before any command.
struct SpeechRecognizerEntryPoints {
  bool (*supported)(const char* locale) = native_speech_supported;
  void (*start)(const char* session_id, const char* locale, uint64_t epoch,
                NativeSpeechCallback callback) = native_speech_start;
  void (*stop)(const char* session_id, uint64_t epoch) = native_speech_stop;
  void (*retire)(uint64_t epoch) = native_speech_retire;
};
void install_speech_recognizer(SpeechRecognizerEntryPoints entry_points);

// The identifier rule for session identifiers and locales: 1 to 64 bytes,
// each an ASCII letter, digit, "_" or "-".
bool is_speech_identifier(std::string_view text);
// The text when it keeps the rule (its c_str() is what the recogniser gets),
// else RecognitionError().
std::expected<std::string, ErrorObject> speech_c_string(std::string_view text);

// The page commands; each runs on the thread that delivers the page's call
// and never waits for the recogniser.
// {"supported":bool} for the locale, after the document check.
SpeechAnswer speech_status(std::string_view locale, uint64_t document_epoch);
// "null"; starts (or keeps) the session {session_id, on_event, epoch}.
SpeechAnswer speech_start(std::string_view session_id, std::string_view locale, uint64_t document_epoch,
                          std::shared_ptr<SpeechChannel> on_event);
// "null"; stops the recording with that identifier and epoch, whatever the
// current document.
SpeechAnswer speech_stop(std::string_view session_id, uint64_t document_epoch);

// The document hook: drops a session of an epoch below epoch (no event for
// it), then retires the recogniser up to epoch. Called after the document
// lock is released, with the new epoch or with UINT64_MAX when the host closes.
void retire_speech_sessions(uint64_t epoch);

}  // namespace brindlex::speech

// The recogniser's callback: one JSON event, on the main thread. Forwards it
// to the session's channel when it belongs to the held session and to the
// current document; an event that cannot be delivered stops its recording.
extern "C" void speech_event_callback(const char* event_json);
