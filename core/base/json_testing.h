// Small helpers for tests of JSON record codecs.
#pragma once

#include <string>
#include <string_view>

#include "core/base/json.h"

namespace brindlex::json::testing {

// The record as its WriteJson writes it.
template <typename T>
std::string Written(const T& value) {
  json::Writer w;
  WriteJson(w, value);
  return w.Take();
}

// Parses text and decodes its root into out; errors name the path "value".
template <typename T>
Error DecodeText(std::string_view text, T& out) {
  Result<json::Document> doc = json::Document::Parse(text);
  if (!doc) return doc.error();
  return json::Decode(doc->root(), out, "value");
}

}  // namespace brindlex::json::testing
