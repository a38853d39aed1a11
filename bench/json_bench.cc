// Cost of reading and writing one bridge-sized command (about 200 bytes).
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "core/base/json.h"

namespace {

using namespace brindlex;

// Adjacent raw literals join into one line of JSON with no whitespace between the parts. The body
// member is a string holding the two characters {}, not a nested object.
constexpr std::string_view kCommand =
    R"({"operation":"http_request","document_epoch":7,"request":{"request_id":"req_1","generation":3,)"
    R"("method":"POST","url":"https://app.example.com/api/v1/x","headers":{"content-type":"application/json"},)"
    R"("body":"{}"}})";

struct Request {
  std::string request_id;
  uint64_t generation = 0;
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct Command {
  std::string operation;
  uint64_t document_epoch = 0;
  Request request;
};

// Field returns the reader for chaining, so a failure comes out through Finish; without that call
// it would be lost.
Error DecodeJson(const json::Value& v, Request& out) {
  json::ObjectReader r(v, "request");
  r.Field("request_id", out.request_id)
      .Field("generation", out.generation)
      .Field("method", out.method)
      .Field("url", out.url)
      .Field("headers", out.headers)
      .Field("body", out.body);
  return r.Finish();
}

// The nested request member relies on the Request overload above for its own fields.
Error DecodeJson(const json::Value& v, Command& out) {
  json::ObjectReader r(v, "command");
  r.Field("operation", out.operation).Field("document_epoch", out.document_epoch).Field("request", out.request);
  return r.Finish();
}

// Measures building the document alone, including its release at the end of each pass. Taking this
// from BM_ParseAndDecode leaves roughly the cost of filling the structs.
void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    Result<json::Document> doc = json::Document::Parse(kCommand);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCommand.size()));
}
BENCHMARK(BM_Parse);

void BM_ParseAndDecode(benchmark::State& state) {
  for (auto _ : state) {
    Result<json::Document> doc = json::Document::Parse(kCommand);
    // A fresh Command per pass makes the timing include allocating its strings and map; a reused
    // one would keep capacity from the pass before.
    Command cmd;
    Error err = json::Decode(doc->root(), cmd, "command");
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(cmd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCommand.size()));
}
BENCHMARK(BM_ParseAndDecode);

// The command is filled once before timing. Its members own their text, so the document can be
// released at the end of the inner block.
void BM_Encode(benchmark::State& state) {
  Command cmd;
  {
    Result<json::Document> doc = json::Document::Parse(kCommand);
    (void)json::Decode(doc->root(), cmd, "command");
  }
  for (auto _ : state) {
    json::Writer w;
    // Members appear in the order of these calls, and each BeginObject needs its own EndObject:
    // headers closes first, then request and the outer object together.
    w.BeginObject().Key("operation").String(cmd.operation).Key("document_epoch").Uint(cmd.document_epoch);
    w.Key("request").BeginObject();
    w.Key("request_id").String(cmd.request.request_id).Key("generation").Uint(cmd.request.generation);
    w.Key("method").String(cmd.request.method).Key("url").String(cmd.request.url);
    w.Key("headers").BeginObject();
    for (const auto& [name, value] : cmd.request.headers) w.Key(name).String(value);
    w.EndObject();
    w.Key("body").String(cmd.request.body);
    w.EndObject().EndObject();
    std::string text = w.Take();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Encode);

// Writes straight from the parsed tree with no Command in between. Parsing stays outside the loop,
// and the document must live through it because root() is read in each pass.
void BM_WriteSorted(benchmark::State& state) {
  Result<json::Document> doc = json::Document::Parse(kCommand);
  for (auto _ : state) {
    json::Writer w;
    json::WriteSorted(w, doc->root());
    std::string text = w.Take();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteSorted);

}  // namespace

BENCHMARK_MAIN();
