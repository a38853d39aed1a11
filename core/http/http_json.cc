// The page's request record and the events it polls, in JSON.
#include "core/http/http_owner.h"

#include <algorithm>

namespace brindlex::http {

namespace {

// The page's records are read the way the rest of the bridge reads its
// commands: member names match regardless of letter case.
json::ObjectReader Reader(const json::Value& v, std::string_view path) {
  return json::ObjectReader(v, path, json::ObjectReader::Options{.fold_case = true});
}

}  // namespace

Error DecodeJson(const json::Value& v, FormPart& out) {
  auto r = Reader(v, "FormPart");
  r.Field("name", out.name)
      .Field("value", out.value)
      .Field("filename", out.filename)
      .Field("content_type", out.content_type)
      .Field("data_base64", out.data_base64);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, HTTPBody& out) {
  auto r = Reader(v, "HTTPBody");
  r.Field("kind", out.kind)
      .Field("text", out.text)
      .Field("data_base64", out.data_base64)
      .Field("content_type", out.content_type)
      .Field("parts", out.parts);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, HTTPRequest& out) {
  // Each header is a [name, value] pair: missing members read as empty and
  // members after the second are ignored.
  std::vector<std::vector<std::string>> headers;
  auto r = Reader(v, "HTTPRequest");
  r.Field("request_id", out.request_id)
      .Field("generation", out.generation)
      .Field("method", out.method)
      .Field("url", out.url)
      .Field("headers", headers)
      .Field("body", out.body)
      .Field("environment", out.environment)
      .Field("trace_id", out.trace_id);
  if (Error err = r.Finish()) return err;
  out.headers.clear();
  out.headers.reserve(headers.size());
  for (std::vector<std::string>& pair : headers) {
    pair.resize(std::max<size_t>(pair.size(), 2));
    out.headers.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  return {};
}

void WriteJson(json::Writer& w, const StreamEvent& event) { WriteJson(w, event, nullptr); }

void WriteJson(json::Writer& w, const StreamEvent& event, size_t* base64_at) {
  w.BeginObject();
  if (event.os_status != 0) w.Key("os_status").Int(event.os_status);
  w.Key("kind").String(event.kind);
  if (event.status != 0) w.Key("status").Int(event.status);
  if (!event.headers.empty()) {
    w.Key("headers").BeginArray();
    for (const auto& [name, value] : event.headers) w.BeginArray().String(name).String(value).EndArray();
    w.EndArray();
  }
  if (!event.data.empty()) {
    if (base64_at != nullptr) {
      w.Key("data_base64").Raw(R"("")");
      *base64_at = w.text().size() - 1;
    } else {
      w.Key("data_base64").Base64(event.data);
    }
  }
  if (!event.outcome.empty()) w.Key("outcome").String(event.outcome);
  if (!event.error_code.empty()) w.Key("error_code").String(event.error_code);
  if (!event.error_summary.empty()) w.Key("error_summary").String(event.error_summary);
  w.EndObject();
}

}  // namespace brindlex::http
