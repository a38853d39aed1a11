/*
 * Turns an Outcome into the reply's JSON in pieces, so that large base64 data is encoded straight
 * into the final buffer. ComposeReply writes the object around an empty place for the result and
 * splits it there. A caller then takes size() and gives WriteTo a buffer of at least that many
 * bytes, so both must count the same pieces.
 */
#include "core/bridge/reply.h"

#include <cstring>

#include "core/base/encoding.h"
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

ReplyPieces Whole(std::string text) {
  ReplyPieces pieces;
  pieces.before = std::move(text);
  return pieces;
}

}  // namespace

size_t ReplyPieces::size() const {
  return before.size() + result.size() + encoding::Base64EncodedSize(base64_bytes.size()) + after.size();
}

void ReplyPieces::WriteTo(char* out) const {
  auto put = [&](std::string_view piece) {
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  put(before);
  // With the result {"data":""} and base64_at 9, the encoded bytes land between the two quotes.
  put(result.substr(0, base64_at));
  encoding::Base64EncodeTo(base64_bytes, out);
  out += encoding::Base64EncodedSize(base64_bytes.size());
  put(result.substr(base64_at));
  put(after);
}

ReplyPieces ComposeReply(const Outcome& outcome) {
  if (outcome.unencodable) return Whole(std::string(kReplyEncodingFailed));
  json::Writer w;
  w.BeginObject();
  if (outcome.error) {
    const auto* keychain = As<credential::KeychainError>(outcome.error);
    if (keychain != nullptr && keychain->status() != 0) w.Key("os_status").Int(keychain->status());
  }
  // The result's place is kept empty; the pieces join around it.
  size_t result_at = std::string::npos;
  if (outcome.result) {
    // The empty value makes the offset fall right after the colon: in {"result": it is 10.
    w.Key("result").Raw("");
    result_at = w.text().size();
  }
  if (outcome.error) {
    w.Key("error_code").String(ErrorCode(outcome.error));
    std::string summary = desktopclient::ErrorSummary(outcome.error);
    if (!summary.empty()) w.Key("error_summary").String(summary);
  }
  w.EndObject();
  if (w.error()) return Whole(std::string(kReplyEncodingFailed));
  std::string text = w.Take();
  if (result_at == std::string::npos) return Whole(std::move(text));
  // Copied before the resize below cuts it off.
  std::string after = text.substr(result_at);
  text.resize(result_at);
  ReplyPieces pieces = Whole(std::move(text));
  pieces.result = *outcome.result;
  pieces.after = std::move(after);
  pieces.base64_bytes = outcome.base64_bytes;
  pieces.base64_at = outcome.base64_at;
  return pieces;
}

}  // namespace brindlex::bridge
