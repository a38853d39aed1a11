// The JSON line formatter: one record becomes one JSON object on one line,
// written to the output with a single Write call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/logging/record.h"
#include "core/logging/writer.h"

namespace brindlex::logging {

// Rewrites one attribute in place on its way out: the built-in members
// ("time", "level", "msg") and every attribute that is not itself a group,
// with the path of groups it sits in (empty at the top). An attribute left
// with an empty key and a null value is dropped. It must rewrite the same
// attribute under the same groups the same way every time: the formatter
// rewrites the built-in level member of each named level once and keeps the
// result.
using RewriteAttr = void (*)(std::span<const std::string_view> groups, Attr& attr);

struct FormatterOptions {
  Level level = kLevelInfo;  // lowest level Enabled admits
  RewriteAttr rewrite = nullptr;  // may be empty
  // The keys the rewrite acts on: attributes of other keys are written
  // without calling it. Empty: every attribute goes through the rewrite.
  std::vector<std::string> rewrite_keys;
};

// Line layout: "time" (left out for the zero time), "level", "msg", then the
// attributes in order; groups are nested objects (empty ones left out), lists
// arrays. Text is escaped for JSON without HTML escaping, floats in the
// shortest form that reads back, durations as integer nanoseconds, times as
// RFC 3339 with nanoseconds, errors as their message. Thread-safe: formatting
// runs on the caller's thread, writes are serialised by the formatter.
class JSONFormatter {
 public:
  JSONFormatter(std::shared_ptr<LogWriter> out, FormatterOptions options);

  bool Enabled(Level level) const { return level >= options_.level; }

  // Writes the record (whatever its level) and returns the output's failure;
  // a short write without a failure is ErrShortWrite(). The record is taken
  // by value so that the rewrite can work on it in place.
  Error Handle(Record record) const;

  // The line Handle would write, newline included.
  std::string Format(Record record) const;

 private:
  void AppendLine(std::string& line, Record& record) const;
  std::shared_ptr<LogWriter> out_;
  FormatterOptions options_;
  uint64_t rewrite_lengths_ = 0;
  // The built-in level member of the named levels (debug, info, warn,
  // error) as written, after the rewrite; empty when the rewrite drops it.
  std::string level_members_[4];
  // Whether the rewrite is called for the built-in time and message.
  bool rewrites_time_ = false;
  bool rewrites_msg_ = false;
  mutable std::mutex write_mu_;  // one line at a time on out_
};

}  // namespace brindlex::logging
