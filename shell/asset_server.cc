/*
 * Turns a request path into a table lookup and the bytes found into a typed response. Serve
 * decodes the path, tries its fallbacks in order and takes the media type from the path that
 * matched. For an ".html" path it writes nonces into its own copy of the body and then builds the
 * policy header from those same nonces and the table's hashes, so the two agree. A missing entry
 * or a failed read of random bytes gives an error and no partial response.
 */
#include "shell/asset_server.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "shell/content_security_policy.h"

namespace brindlex::shell {

namespace {

// Gives -1 for anything but a hex digit, which the caller tests before it combines two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A random unsigned 64-bit number from the system's entropy source, in decimal.
Result<std::string> FreshNonce() {
  uint64_t value = 0;
  auto* bytes = reinterpret_cast<char*>(&value);
  size_t got = 0;
  // getrandom can be interrupted by a signal or deliver fewer bytes than asked, so the loop goes
  // on until all eight are filled.
  while (got < sizeof value) {
    ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it; going round again could loop forever.
    if (n <= 0) return Fail(ErrnoFailure("getrandom", n < 0 ? errno : EIO));
    got += static_cast<size_t>(n);
  }
  return std::to_string(value);
}

// Each list is in document order, with one entry per placeholder occurrence.
struct Nonces {
  std::vector<std::string> script;
  std::vector<std::string> style;
};

// Replaces every placeholder occurrence with its own fresh nonce.
Result<Nonces> FillNonces(std::string& html) {
  Nonces nonces;
  size_t pos = 0;
  while (true) {
    size_t script = html.find(kScriptNoncePlaceholder, pos);
    size_t style = html.find(kStyleNoncePlaceholder, pos);
    if (script == std::string::npos && style == std::string::npos) break;
    // Picks the placeholder that comes first: script at 40 and style at 25 gives false, so the
    // style one is filled. When style is npos, script must have been found, as the loop ends when
    // both are missing.
    bool is_script = style == std::string::npos || (script != std::string::npos && script < style);
    size_t at = is_script ? script : style;
    size_t length = is_script ? kScriptNoncePlaceholder.size() : kStyleNoncePlaceholder.size();
    Result<std::string> nonce = FreshNonce();
    if (!nonce) return Fail(nonce.error());
    html.replace(at, length, *nonce);
    // Resumes behind the inserted nonce. The replacement shifts the text after it, so both
    // placeholders are searched for anew. The size is read here because the next statement moves
    // the nonce away.
    pos = at + nonce->size();
    (is_script ? nonces.script : nonces.style).push_back(std::move(*nonce));
  }
  return nonces;
}

}  // namespace

std::string asset_path_for_request(std::string_view request_path) {
  std::string decoded;
  decoded.reserve(request_path.size());
  for (size_t i = 0; i < request_path.size(); ++i) {
    // Both digits must be present: in "/a%2" the sign is at 2 and the size is 4, so 4 < 4 fails
    // and the sign is kept as it is.
    if (request_path[i] == '%' && i + 2 < request_path.size()) {
      int hi = HexValue(request_path[i + 1]);
      int lo = HexValue(request_path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2E" gives 2 * 16 + 14 = 46, a dot. The output is not scanned again, so "%2541" becomes
        // "%41" and no further.
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    decoded += request_path[i];
  }
  std::string_view rest = decoded;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) rest = "index.html";
  return "/" + std::string(rest);
}

std::string_view media_type_for(std::string_view path, std::string_view content) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kByExtension{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".webmanifest", "application/manifest+json"},
  }};
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot != std::string_view::npos && dot > 0) {
    // Only the last dot counts, so "a.min.js" gives ".js". An unknown extension falls through to
    // the content checks.
    std::string extension = AsciiLower(name.substr(dot));
    for (const auto& [known, type] : kByExtension) {
      if (extension == known) return type;
    }
  }
  // Leading bytes of binary formats; offset 8 is where RIFF names its form.
  struct Signature {
    size_t offset;
    std::string_view bytes;
    std::string_view type;
  };
  // The wasm entry states its length because its leading zero byte would end a view made from a
  // plain literal.
  static constexpr std::array<Signature, 11> kSignatures{{
      {0, "\x89PNG\r\n\x1a\n", "image/png"},
      {0, "\xff\xd8\xff", "image/jpeg"},
      {0, "GIF87a", "image/gif"},
      {0, "GIF89a", "image/gif"},
      {8, "WEBP", "image/webp"},
      {8, "WAVE", "audio/wav"},
      {0, "ID3", "audio/mpeg"},
      {0, "wOFF", "font/woff"},
      {0, "wOF2", "font/woff2"},
      {0, std::string_view("\0asm", 4), "application/wasm"},
      {0, "%PDF-", "application/pdf"},
  }};
  for (const Signature& sig : kSignatures) {
    if (sig.offset > 0 && !content.starts_with("RIFF")) continue;
    // The size check has to come first, since substr throws when the offset lies beyond the end of
    // the content.
    if (content.size() >= sig.offset + sig.bytes.size() && content.substr(sig.offset, sig.bytes.size()) == sig.bytes) {
      return sig.type;
    }
  }
  if (!content.empty() && utf8::Valid(content) &&
      std::none_of(content.begin(), content.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters without this cast.
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || u == 0x7f;
      })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

FrontendAssetServer::FrontendAssetServer(const FrontendAssetTable& table, std::string policy)
    : table_(table), policy_(std::move(policy)) {}

Result<framework::AssetResponse> FrontendAssetServer::Serve(const std::string& request_path) const {
  std::string path = asset_path_for_request(request_path);
  std::optional<std::string> body;
  // "/docs" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html", so an unknown
  // path still gets the index document with status 200.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    body = table_.Get(candidate);
    if (body) {
      // The type and the hashes below must belong to the file found: "/page" becomes "/page.html"
      // here.
      path = candidate;
      break;
    }
  }
  if (!body) return Fail(NewError("not found"));

  framework::AssetResponse response;
  response.status = 200;
  response.content_type = std::string(media_type_for(path, *body));
  if (path.ends_with(".html")) {
    Result<Nonces> nonces = FillNonces(*body);
    if (!nonces) return Fail(nonces.error());
    std::vector<std::string> script_hashes, style_hashes;
    for (const PolicyHash& h : table_.PolicyHashes(path)) {
      (h.kind == PolicyHash::Kind::kScript ? script_hashes : style_hashes).emplace_back(h.text);
    }
    // Parsed afresh for each document, because the sources are added to this local copy and
    // policy_ must stay as configured.
    std::vector<PolicyDirective> policy = parse_policy(policy_);
    add_policy_sources(policy, "script-src", nonces->script, script_hashes);
    add_policy_sources(policy, "style-src", nonces->style, style_hashes);
    response.headers.emplace_back("Content-Security-Policy", format_policy(policy));
  }
  response.body = std::move(*body);
  return response;
}

}  // namespace brindlex::shell
