// Header fields of the outgoing request and of the response the page sees.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace brindlex::http::internal {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// At most this many header pairs from the caller in one request.
inline constexpr size_t kMaxCallerHeaders = 1024;

// Whether text is a non-empty HTTP token (RFC 9110 tchar).
bool IsToken(std::string_view text);

// The canonical form of a header name: the first letter and every letter after
// "-" in upper case, the other letters in lower case. A name that is not a
// token is returned as it is.
std::string CanonicalHeaderKey(std::string_view name);

// The caller's header pairs as they go out: grouped under canonical names in
// ascending order, each name's values in the caller's order, and every caller
// Content-Type replaced by content_type when that is not empty. Content-Length,
// Transfer-Encoding and Trailer are left out: the transport frames the body
// itself. Fails with "create native Cloud request: too many header fields"
// above kMaxCallerHeaders pairs; else, at the first bad pair, with "native
// caller must not supply Cookie or Host headers" or, for a name that is not a
// token or a value with CR, LF or NUL, "create native Cloud request: ...".
Result<HeaderList> OutgoingHeaders(const HeaderList& caller, std::string_view content_type);

// The response's header lines as the page sees them: one pair per value,
// canonical names in the order each first appeared, a name's values in their
// order, without Set-Cookie (the refresh credential must not reach the page)
// and without Transfer-Encoding (the transport has undone it).
HeaderList PageHeaders(const HeaderList& lines);

// The values of the Set-Cookie lines, in order.
std::vector<std::string> SetCookieValues(const HeaderList& lines);

// The first value of the named header (any letter case), or empty.
std::string_view FirstValue(const HeaderList& lines, std::string_view name);

}  // namespace brindlex::http::internal
