// URL parsing with the rules of the common Go-style parser: a lower-cased
// scheme, optional user information, host[:port], a percent-decoded path that
// remembers its written form, a raw query and a fragment.
//
// Error texts never repeat the URL or any part of it (it may carry a
// password): "parse URL: invalid port after host".
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::url {

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the text after "scheme:" when it does not begin with "/"
  bool has_user = false;
  std::string username;  // decoded
  std::string password;  // decoded
  bool has_password = false;
  // host[:port]: letter case and a default port kept as written, brackets kept
  // for IPv6; percent-escapes (allowed only for non-ASCII bytes and for "%25"
  // before an IPv6 zone) are decoded.
  std::string host;
  std::string path;      // decoded
  std::string raw_path;  // as written, only when it differs from the default escaping of path
  bool omit_host = false;  // "scheme:/path": an empty authority that was left out
  std::string raw_query;   // without "?"
  std::string fragment;    // decoded, without "#"
  std::string raw_fragment;  // as written, only when it differs from the default escaping
  bool force_query = false;  // a "?" with nothing after it

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or empty.
  std::string Port() const;
  // The URL in written form; parsing it gives back an equal URL.
  std::string String() const;
  // raw_path when it is a valid escaping of path, else path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
};

// Parses an absolute URL or a relative reference. Fails on control
// characters, invalid percent escapes, an invalid port, user information with
// characters that need escaping, a bracketed host that is not an IPv6
// address, a missing scheme before ":" and a colon in the first segment of a
// relative path. A host may carry a second colon only under a scheme other
// than http and https (host lists); a reference without a scheme may not.
Result<URL> Parse(std::string_view text);

// ref resolved against base as RFC 3986 section 5.2 does (dot segments
// removed), for Location headers and other relative references.
URL ResolveReference(const URL& base, const URL& ref);

}  // namespace brindlex::url
