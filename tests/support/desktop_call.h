// Calls the core's C interface the way its host does and keeps the reply both
// as text (for exact comparisons) and parsed.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/bridge/desktop_bridge.h"

namespace brindlex::test_support {

struct Reply {
  std::string text;
  json::Document doc;

  const json::Value* Get(std::string_view key) const { return doc.root().Find(key); }
  std::string String(std::string_view key) const {
    const json::Value* v = Get(key);
    return v != nullptr && v->kind() == json::Kind::kString ? v->string_value() : std::string();
  }
};

inline Reply Call(const std::string& command) {
  char* raw = DesktopCall(command.c_str());
  Reply reply{raw, {}};
  DesktopFree(raw);
  Result<json::Document> doc = json::Document::Parse(reply.text);
  EXPECT_TRUE(doc.has_value()) << reply.text;
  if (doc) reply.doc = *doc;
  return reply;
}

// A member's text: a string's decoded value, any other value's raw JSON, or
// empty when absent.
inline std::string Member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  if (m == nullptr) return {};
  return m->kind() == json::Kind::kString ? m->string_value() : std::string(m->raw());
}

}  // namespace brindlex::test_support
