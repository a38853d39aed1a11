/*
 * Runs the path, media type and policy helpers on fixed inputs, and the server on a fixture table
 * and on the embedded one. Nonces are random, so the document tests cannot compare with literals;
 * they take the nonces out of the policy header and look for the same values in the served body.
 * ASSERT guards the sizes and results that later lines index or dereference.
 */
#include "shell/asset_server.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "shell/content_security_policy.h"
#include "shell/testdata_frontend.h"

namespace brindlex::shell {
namespace {

// The style-src here lacks 'self', which lets a test see that the server adds it, while
// default-src has to pass through unchanged.
constexpr const char* kPolicy = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'";

// Gives "" for an absent header, so a test can check absence with empty(). The name must match in
// letter case too.
std::string Header(const framework::AssetResponse& r, std::string_view name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return "";
}

TEST(AssetPathForRequest, DecodesAndRoots) {
  struct Case {
    const char* name;
    const char* request;
    const char* path;
  };
  const Case cases[] = {
      {"root", "/", "/index.html"},
      {"empty", "", "/index.html"},
      {"plain", "/assets/app.js", "/assets/app.js"},
      {"percent-encoded", "/assets/a%20b%2Ejs", "/assets/a b.js"},
      {"only one leading slash dropped", "//x", "//x"},
      {"broken escape kept", "/a%2", "/a%2"},
      {"non-hex escape kept", "/a%zz", "/a%zz"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_path_for_request(c.request), c.path) << c.name;
}

TEST(MediaTypeFor, ExtensionFirstThenContent) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    std::string_view path;
    // A view, so that a case can hold zero bytes: those entries carry the sv suffix, which keeps
    // the full length where a plain literal would stop at its first zero.
    std::string_view content;
    const char* type;
  };
  // "/x.css" stays text/css because the extension decides before the PNG bytes are looked at.
  // "WEBPxxxxWEBP" has the form name at offset 8 but does not begin with "RIFF", so it ends as
  // text. In "\xc3\x28" the second byte is no continuation byte, so the UTF-8 check fails.
  const Case cases[] = {
      {"script module", "/assets/index-1a2b3c4d.js", "export {}", "text/javascript"},
      {"extension in capitals", "/icons/MARK.PNG", "", "image/png"},
      {"known extension wins over content", "/x.css", "\x89PNG\r\n\x1a\n", "text/css"},
      {"png without extension", "/icon", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"webp in a RIFF container", "/blob", "RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"WEBP not at the RIFF offset", "/blob", "WEBPxxxxWEBP", "text/plain; charset=utf-8"},
      {"wasm magic", "/module", "\0asm\1\0\0\0"sv, "application/wasm"},
      {"hidden file of text", "/.DS_Store", "plain words\n", "text/plain; charset=utf-8"},
      {"hidden file of binary", "/.DS_Store", "\0\0\0\1Bud1"sv, "application/octet-stream"},
      {"html text without extension is not a document", "/page", "<!doctype html><script>", "text/plain; charset=utf-8"},
      {"invalid UTF-8", "/data", "\xc3\x28", "application/octet-stream"},
      {"empty, no extension", "/none", "", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(media_type_for(c.path, c.content), c.type) << c.name;
}

TEST(FrontendAssetServer, KeepsItsTableWhateverTheCallerDoes) {
  // Held in an optional so that its lifetime can end while the server is still in use.
  std::optional<FrontendAssetTable> table = testdata::FixtureAssets();
  FrontendAssetServer server(*table, kPolicy);
  // The caller's table goes away and its storage is reused for another.
  table.reset();
  // Builds an empty table in the same storage, so a server that had kept a reference would search
  // this one and fail with "not found".
  table.emplace();
  Result<framework::AssetResponse> r = server.Serve("/app.js");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->body.starts_with("export const app"));
}

TEST(FrontendAssetServer, FallsBackToDocumentsAndTheIndex) {
  FrontendAssetServer server(testdata::FixtureAssets(), kPolicy);
  struct Case {
    const char* name;
    const char* request;
    const char* body_start;
    const char* type;
  };
  // "/settings/profile" misses in its three own forms and ends at the index. The empty file counts
  // as found, because the lookup tests for an entry and not for content. Its type comes from the
  // extension, without a charset, whereas the hidden file's type comes from its text and has one.
  const Case cases[] = {
      {"a file", "/app.js", "export const app", "text/javascript"},
      {"the path plus .html", "/page", "<!doctype html><title>page", "text/html"},
      {"the path plus /index.html", "/docs", "<!doctype html><title>docs", "text/html"},
      {"a client-side route", "/settings/profile", "<!doctype html>\n<html><head>", "text/html"},
      {"a hidden file, typed by its text", "/.hidden", "hidden", "text/plain; charset=utf-8"},
      {"an empty file", "/empty.txt", "", "text/plain"},
  };
  for (const Case& c : cases) {
    Result<framework::AssetResponse> r = server.Serve(c.request);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_TRUE(r->body.starts_with(c.body_start)) << c.name << ": " << r->body;
    EXPECT_EQ(r->content_type, c.type) << c.name;
    // Compares two booleans: the policy header must be absent exactly when the type is not
    // text/html.
    EXPECT_EQ(Header(*r, "Content-Security-Policy").empty(), r->content_type != "text/html") << c.name;
  }
  // With no entries even the last fallback, "/index.html", misses, which is the one way to reach
  // the lookup error.
  FrontendAssetServer empty(FrontendAssetTable{}, kPolicy);
  Result<framework::AssetResponse> missing = empty.Serve("/index.html");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "not found");
}

TEST(FrontendAssetServer, DocumentCarriesFreshNoncesAndTheHashesInItsPolicy) {
  FrontendAssetServer server(testdata::FixtureAssets(), kPolicy);
  Result<framework::AssetResponse> first = server.Serve("/");
  Result<framework::AssetResponse> second = server.Serve("/");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Both placeholders begin with this prefix, so one search shows that neither kind is left.
  EXPECT_EQ(first->body.find("__BRINDLEX_"), std::string::npos);

  std::string header = Header(*first, "Content-Security-Policy");
  std::vector<PolicyDirective> policy = parse_policy(header);
  ASSERT_EQ(policy.size(), 3u) << header;
  EXPECT_EQ(policy[0].name, "default-src");
  EXPECT_EQ(policy[0].sources, std::vector<std::string>{"'self'"});

  // script-src: its own sources, one nonce, then the two file hashes and the
  // document's two inline-script hashes.
  ASSERT_EQ(policy[1].name, "script-src");
  // Two sources of its own, one nonce and four hashes make 7; the indexes below rely on that count
  // and order.
  ASSERT_EQ(policy[1].sources.size(), 7u) << header;
  EXPECT_EQ(policy[1].sources[0], "'self'");
  EXPECT_EQ(policy[1].sources[1], "'unsafe-inline'");
  std::string script_nonce;
  ASSERT_TRUE(RE2::FullMatch(policy[1].sources[2], R"('nonce-(\d+)')", &script_nonce)) << header;
  for (size_t i = 3; i < 7; ++i) EXPECT_TRUE(policy[1].sources[i].starts_with("'sha256-")) << header;

  // style-src gains 'self' (it lacked it) and one nonce per placeholder.
  ASSERT_EQ(policy[2].name, "style-src");
  ASSERT_EQ(policy[2].sources.size(), 4u) << header;
  EXPECT_EQ(policy[2].sources[1], "'self'");
  std::string style_a, style_b;
  ASSERT_TRUE(RE2::FullMatch(policy[2].sources[2], R"('nonce-(\d+)')", &style_a));
  ASSERT_TRUE(RE2::FullMatch(policy[2].sources[3], R"('nonce-(\d+)')", &style_b));
  // Each occurrence draws its own 64-bit number, so equal values would be a chance of one in 2^64.
  EXPECT_NE(style_a, style_b);

  // The nonces in the header are the ones written into the document.
  EXPECT_NE(first->body.find("<script nonce=\"" + script_nonce + "\">"), std::string::npos);
  // The first style nonce in the header must sit on the first style element and the second on the
  // next, so the header follows document order.
  EXPECT_NE(first->body.find("<style nonce=\"" + style_a + "\">a{}"), std::string::npos);
  EXPECT_NE(first->body.find("<style nonce=\"" + style_b + "\">b{}"), std::string::npos);
  // The sources and hashes are the same for both requests, so only the nonces can make the headers
  // differ.
  EXPECT_NE(Header(*second, "Content-Security-Policy"), header);
}

TEST(FrontendAssetServer, StandInPageIsServedUnderTheApplicationPolicy) {
  const std::string policy =
      "default-src 'self'; img-src 'self' data: blob: https:; frame-src 'self' blob:; "
      "connect-src 'self' https: wss:; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'";
  FrontendAssetServer server(EmbeddedFrontendAssets(), policy);
  Result<framework::AssetResponse> r = server.Serve("/index.html");
  ASSERT_TRUE(r.has_value());
  // The directives must keep the order of the policy given, with additions at the end of each. No
  // nonce is expected in script-src, only hashes. A SHA-256 digest has 32 bytes, which in base64
  // is 43 characters and one "=".
  std::string pattern =
      "default-src 'self'; img-src 'self' data: blob: https:; frame-src 'self' blob:; "
      "connect-src 'self' https: wss:; style-src 'self' 'unsafe-inline' 'nonce-(\\d+)'; "
      "script-src 'self' 'unsafe-inline'( 'sha256-[A-Za-z0-9+/]{43}=')+";
  // The hash group repeats, so hash would hold its last match only; just the nonce is used
  // afterwards.
  std::string nonce, hash;
  EXPECT_TRUE(RE2::FullMatch(Header(*r, "Content-Security-Policy"), pattern, &nonce, &hash))
      << Header(*r, "Content-Security-Policy");
  EXPECT_NE(r->body.find("nonce=\"" + nonce + "\""), std::string::npos);
}

TEST(ContentSecurityPolicy, ParsesAndFormatsDirectives) {
  // Extra blanks, the tab and the empty directives between semicolons must all vanish, which
  // leaves two directives.
  std::vector<PolicyDirective> d = parse_policy("  default-src  'self' ;; img-src\t'self' data: ;");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(format_policy(d), "default-src 'self'; img-src 'self' data:");
  add_policy_sources(d, "img-src", {}, {});
  EXPECT_EQ(format_policy(d), "default-src 'self'; img-src 'self' data:");
  // A directive that is not there yet is appended with 'self' first. The nonce is passed bare and
  // gets its quotes and prefix, while the hash is passed with its quotes already on.
  add_policy_sources(d, "script-src", {"7"}, {"'sha256-x'"});
  EXPECT_EQ(format_policy(d), "default-src 'self'; img-src 'self' data:; script-src 'self' 'nonce-7' 'sha256-x'");
}

}  // namespace
}  // namespace brindlex::shell
