/*
 * Checks and reshapes header lists in both directions. OutgoingHeaders validates what the caller
 * supplies and merges in the body's Content-Type; PageHeaders prepares response lines for the page
 * without their cookies, which SetCookieValues extracts separately. Names are compared without
 * regard to case throughout.
 */
#include "core/http/internal/headers.h"

#include <map>

#include "core/base/strings.h"

namespace brindlex::http::internal {

namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
  }
  return false;
}

bool EqualFold(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// The transport writes the body's framing itself; a caller's own framing
// fields would contradict it.
bool IsFramingHeader(std::string_view canonical) {
  return canonical == "Content-Length" || canonical == "Transfer-Encoding" || canonical == "Trailer";
}

}  // namespace

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Upper-cases the first letter and each letter after a hyphen and lowers the rest: "x-REQUEST-id"
// becomes "X-Request-Id". A name that is not a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (!IsToken(name)) return key;
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return key;
}

Result<HeaderList> OutgoingHeaders(const HeaderList& caller, std::string_view content_type) {
  if (caller.size() > kMaxCallerHeaders) return Fail(NewError("create native Cloud request: too many header fields"));
  std::map<std::string, std::vector<std::string>> fields;
  for (const auto& [name, value] : caller) {
    // This comes before the token check and ignores case, so "cookie" and "COOKIE" get the same
    // refusal.
    if (EqualFold(name, "cookie") || EqualFold(name, "host")) {
      return Fail(NewError("native caller must not supply Cookie or Host headers"));
    }
    if (!IsToken(name)) return Fail(NewError("create native Cloud request: invalid header field name"));
    std::string key = CanonicalHeaderKey(name);
    // The explicit length of 3 keeps the zero byte in the set; as a plain literal it would end
    // before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(NewError("create native Cloud request: invalid header field value for \"" + key + "\""));
    }
    // Framing fields are dropped without an error, but only after their value has passed the check
    // above.
    if (IsFramingHeader(key)) continue;
    fields[std::move(key)].push_back(value);
  }
  if (!content_type.empty()) {
    if (content_type.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return Fail(NewError("create native Cloud request: invalid header field value for \"Content-Type\""));
    }
    // Assigning replaces whatever Content-Type values the caller gave; with an empty content_type
    // the caller's own stay.
    fields["Content-Type"] = {std::string(content_type)};
  }
  HeaderList out;
  // The map yields names in sorted order, while repeated values of one name keep the caller's
  // order.
  for (auto& [key, values] : fields) {
    for (std::string& value : values) out.emplace_back(key, std::move(value));
  }
  return out;
}

// Groups repeated names at the place of their first line: A: 1, B: 2, a: 3 becomes A: 1, A: 3, B:
// 2.
HeaderList PageHeaders(const HeaderList& lines) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& [name, value] : lines) {
    std::string key = CanonicalHeaderKey(name);
    if (key == "Set-Cookie" || key == "Transfer-Encoding") continue;
    // The map alone would sort the names, so order records each one when it is first seen.
    auto [it, inserted] = values.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(value);
  }
  HeaderList out;
  out.reserve(lines.size());
  for (const std::string& key : order) {
    for (std::string& value : values[key]) out.emplace_back(key, std::move(value));
  }
  return out;
}

std::vector<std::string> SetCookieValues(const HeaderList& lines) {
  std::vector<std::string> out;
  for (const auto& [name, value] : lines) {
    if (EqualFold(name, "set-cookie")) out.push_back(value);
  }
  return out;
}

// The result points into lines and must not outlive it. A missing header and one with an empty
// value both give an empty view.
std::string_view FirstValue(const HeaderList& lines, std::string_view name) {
  for (const auto& [line_name, value] : lines) {
    if (EqualFold(line_name, name)) return value;
  }
  return {};
}

}  // namespace brindlex::http::internal
