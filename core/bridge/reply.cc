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

ReplyPieces ComposeReply(const Outcome& outcome) {
  if (outcome.unencodable) return {std::string(kReplyEncodingFailed), {}, {}};
  json::Writer w;
  w.BeginObject();
  if (outcome.error) {
    const auto* keychain = As<credential::KeychainError>(outcome.error);
    if (keychain != nullptr && keychain->status() != 0) w.Key("os_status").Int(keychain->status());
  }
  // The result's place is kept empty; the pieces join around it.
  size_t result_at = std::string::npos;
  if (outcome.result) {
    w.Key("result").Raw("");
    result_at = w.text().size();
  }
  if (outcome.error) {
    w.Key("error_code").String(ErrorCode(outcome.error));
    std::string summary = desktopclient::ErrorSummary(outcome.error);
    if (!summary.empty()) w.Key("error_summary").String(summary);
  }
  w.EndObject();
  if (w.error()) return {std::string(kReplyEncodingFailed), {}, {}};
  std::string text = w.Take();
  if (result_at == std::string::npos) return {std::move(text), {}, {}};
  std::string after = text.substr(result_at);
  text.resize(result_at);
  return {std::move(text), *outcome.result, std::move(after)};
}

}  // namespace brindlex::bridge
