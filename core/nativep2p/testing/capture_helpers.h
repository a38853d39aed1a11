// Helpers of the nativep2p tests: a stream that stands for a socket only by
// its identity, and the reading of a published capture document's events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/base/json.h"
#include "core/net/conn.h"
#include "core/net/errors.h"

namespace brindlex::nativep2p::capture_testing {

// A stream with nothing behind it and no descriptor: only its identity
// matters. Reads and writes fail as on a closed connection.
class NoDescriptorConn : public net::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(net::ErrClosedConn()); }
  Result<size_t> Write(std::span<const uint8_t>) override { return Fail(net::ErrClosedConn()); }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(net::Deadline) override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
};

// A document field as text: strings unquoted, other values as written,
// empty when absent.
inline std::string FieldText(const json::Value& event, const char* key) {
  const json::Value* v = event.Find(key);
  return v ? (v->kind() == json::Kind::kString ? std::string(v->string_value()) : std::string(v->raw())) : std::string();
}

// The "events" list of a published capture document.
class PublishedEvents {
 public:
  explicit PublishedEvents(std::string text) : text_(std::move(text)) {
    auto doc = json::Document::Parse(text_);
    if (doc) doc_ = std::move(*doc);
  }
  // 0 when the text is not a document with an "events" list.
  size_t size() const {
    const json::Value* events = doc_ ? doc_->root().Find("events") : nullptr;
    return events && events->kind() == json::Kind::kArray ? events->items().size() : 0;
  }
  // A member of the event at index (below size()) as FieldText reads it.
  std::string field(size_t index, const char* key) const {
    return FieldText(doc_->root().Find("events")->items()[index], key);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::optional<json::Document> doc_;
};

}  // namespace brindlex::nativep2p::capture_testing
