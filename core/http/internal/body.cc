/*
 * Turns the body a page describes into the bytes to send and their Content-Type. EncodeBody picks
 * the encoding by kind; for a form it draws a random boundary and passes it to EncodeForm, which
 * can therefore be tested with a fixed one. Failures come back as errors, without a partial body.
 */
#include "core/http/internal/body.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "core/base/encoding.h"

namespace brindlex::http::internal {

namespace {

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Escapes quotes and backslashes only, so up"load is written as up\"load. Line breaks pass
// through, which is why EncodeForm must check the text first.
void AppendQuotedParameter(std::string& out, std::string_view name, std::string_view value) {
  out += "; ";
  out += name;
  out += "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

Result<EncodedBody> EncodeBody(const HTTPBody& body) {
  if (body.kind == "none") return EncodedBody{};
  if (body.kind == "text") return EncodedBody{body.text, body.content_type};
  if (body.kind == "bytes") {
    Result<std::string> bytes = encoding::Base64DecodeStrict(body.data_base64);
    if (!bytes) return Fail(bytes.error());
    return EncodedBody{std::move(*bytes), body.content_type};
  }
  if (body.kind == "form") {
    Result<std::string> boundary = NewFormBoundary();
    if (!boundary) return Fail(boundary.error());
    return EncodeForm(body.parts, *boundary);
  }
  return Fail(NewError("native request body kind is unsupported"));
}

Result<EncodedBody> EncodeForm(const std::vector<FormPart>& parts, std::string_view boundary) {
  if (parts.size() > kMaxFormParts) return Fail(NewError("create native Cloud request: too many form parts"));
  std::string out;
  for (const FormPart& part : parts) {
    const bool file = !part.value.has_value();
    // A plain field's filename and content_type are never written, so they are not checked.
    if (HasLineBreak(part.name) || (file && (HasLineBreak(part.filename) || HasLineBreak(part.content_type)))) {
      return Fail(NewError("create native Cloud request: form part header contains a line break"));
    }
    // Only the first delimiter lacks the leading CR LF; on later ones it ends the content of the
    // part before.
    out += out.empty() ? "--" : "\r\n--";
    out += boundary;
    out += "\r\nContent-Disposition: form-data";
    AppendQuotedParameter(out, "name", part.name);
    if (!file) {
      out += "\r\n\r\n";
      out += *part.value;
      continue;
    }
    AppendQuotedParameter(out, "filename", part.filename);
    out += "\r\nContent-Type: ";
    out += part.content_type;
    out += "\r\n\r\n";
    Result<std::string> content = encoding::Base64DecodeStrict(part.data_base64);
    if (!content) return Fail(Wrap("decode native form bytes", content.error()));
    out += *content;
  }
  // With no parts at all, the body is just this closing delimiter.
  out += "\r\n--";
  out += boundary;
  out += "--\r\n";
  return EncodedBody{std::move(out), "multipart/form-data; boundary=" + std::string(boundary)};
}

Result<std::string> NewFormBoundary() {
  uint8_t random[30];
  size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from what
  // is filled; 30 bytes then give 60 digits.
  while (filled < sizeof random) {
    const ssize_t n = getrandom(random + filled, sizeof random - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoFailure("getrandom", errno));
    filled += static_cast<size_t>(n);
  }
  return encoding::HexLower(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

}  // namespace brindlex::http::internal
