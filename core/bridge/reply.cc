#include "core/bridge/reply.h"

#include "core/bridge/bridge_errors.h"
#include "core/credential/credentials.h"
#include "core/redaction/core_summary.h"

namespace brindlex::bridge {

namespace {

std::string_view ErrorCode(const Error& err) {
  if (Is(err, ErrHostStopped())) return "desktop_host_stopped";
  if (Is(err, ErrDocumentSuperseded())) return "desktop_document_superseded";
  return "desktop_native_failed";
}

}  // namespace

std::string BuildReply(const Outcome& outcome) {
  if (outcome.unencodable) return std::string(kReplyEncodingFailed);
  json::Writer w;
  // One allocation for the whole reply: a result can be a large chunk.
  if (outcome.result) w.Reserve(outcome.result->size() + 256);
  w.BeginObject();
  if (outcome.error) {
    const auto* keychain = As<credential::KeychainError>(outcome.error);
    if (keychain != nullptr && keychain->status() != 0) w.Key("os_status").Int(keychain->status());
  }
  if (outcome.result) w.Key("result").Raw(*outcome.result);
  if (outcome.error) {
    w.Key("error_code").String(ErrorCode(outcome.error));
    std::string summary = desktopclient::ErrorSummary(outcome.error);
    if (!summary.empty()) w.Key("error_summary").String(summary);
  }
  w.EndObject();
  if (w.error()) return std::string(kReplyEncodingFailed);
  return w.Take();
}

}  // namespace brindlex::bridge
