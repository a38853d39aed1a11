/*
 * Checks both directions of the bridge's JSON: request text is parsed and then decoded into an
 * HTTPRequest, and StreamEvent values are written and compared as exact text. Because the
 * comparison is textual, member order and left-out members count as much as the values do.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http/http_owner.h"

namespace brindlex::http {
namespace {

TEST(HTTPRequestJsonTest, DecodesThePageRecord) {
  // The capital in "Generation" exercises the case-folding match.
  Result<json::Document> doc = json::Document::Parse(R"({
    "request_id": "r1", "Generation": 7, "method": "POST", "url": "https://x/api/v1/y",
    "headers": [["A", "1"], ["B"], null, ["C", "3", "ignored"]],
    "body": {"kind": "form", "parts": [{"name": "f", "value": "v"}, {"name": "g", "value": null, "filename": "a"}]},
    "environment": "e", "trace_id": "t"})");
  ASSERT_TRUE(doc.has_value());
  HTTPRequest r;
  ASSERT_TRUE(json::Decode(doc->root(), r).ok());
  EXPECT_EQ(r.request_id, "r1");
  EXPECT_EQ(r.generation, 7u);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Each entry is padded to two strings before it becomes a pair: ["B"] gains an empty value, null
  // decodes as an empty list and gives two empty strings, and "ignored" is dropped.
  EXPECT_EQ(r.headers, (Pairs{{"A", "1"}, {"B", ""}, {"", ""}, {"C", "3"}}));
  ASSERT_EQ(r.body.parts.size(), 2u);
  EXPECT_EQ(r.body.parts[0].value, std::optional<std::string>("v"));
  EXPECT_FALSE(r.body.parts[1].value.has_value());
  EXPECT_EQ(r.body.parts[1].filename, "a");
  EXPECT_EQ(r.trace_id, "t");

  // This is well-formed JSON, so parsing succeeds and the failure has to come from decoding -1
  // into generation.
  Result<json::Document> bad = json::Document::Parse(R"({"generation": -1})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(json::Decode(bad->root(), r).ok());
}

TEST(StreamEventJsonTest, LeavesOutZeroAndEmptyButKind) {
  struct Case {
    std::string name;
    StreamEvent event;
    std::string want;
  };
  StreamEvent headers;
  headers.kind = "headers";
  headers.status = 302;
  headers.headers = {{"Location", "/api/v1/x"}, {"X-A", "1"}};
  StreamEvent chunk;
  chunk.kind = "chunk";
  chunk.data = "hi";
  StreamEvent failed;
  failed.kind = "terminal";
  failed.os_status = -25308;
  failed.outcome = "failed";
  failed.error_code = "native_http_failed";
  failed.error_summary = "Desktop native operation: x";
  // Set only to show that the writer leaves it out.
  failed.cause = NewError("x");
  const Case cases[] = {
      {"zero event", StreamEvent{}, R"({"kind":""})"},
      {"headers", headers, R"({"kind":"headers","status":302,"headers":[["Location","/api/v1/x"],["X-A","1"]]})"},
      {"chunk", chunk, R"({"kind":"chunk","data_base64":"aGk="})"},
      {"failed terminal, cause not written", failed,
       R"({"os_status":-25308,"kind":"terminal","outcome":"failed","error_code":"native_http_failed","error_summary":"Desktop native operation: x"})"},
  };
  for (const Case& c : cases) {
    json::Writer w;
    // Without a base64_at pointer the data is encoded in place, so "hi" becomes "aGk=".
    WriteJson(w, c.event);
    EXPECT_EQ(w.text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::http
