// The JSON line formatter: one record becomes one JSON object on one line,
// written to the output with a single Write call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/logging/record.h"
#include "core/logging/writer.h"

namespace brindlex::logging {

// Rewrites one attribute in place on its way out: the built-in members
// ("time", "level", "msg") and every attribute that is not itself a group,
// with the path of groups it sits in (empty at the top). An attribute left
// with an empty key and a null value is dropped. A plain function, as it runs
// for nearly every attribute of every line.
using RewriteAttr = void (*)(std::span<const std::string_view> groups, Attr& attr);

struct FormatterOptions {
  Level level = kLevelInfo;  // lowest level Enabled admits
  RewriteAttr rewrite = nullptr;  // may be empty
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
  mutable std::mutex write_mu_;  // one line at a time on out_
};

}  // namespace brindlex::logging
