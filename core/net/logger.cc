/*
 * Loggers and the factory that made them share one state object holding the sink and the levels. A
 * level change therefore reaches existing loggers, and a logger keeps working after its factory is
 * gone. Each message looks up its scope's level under a lock and then goes to the sink outside it.
 * The capturing factory is the same machinery with a sink that stores lines.
 */
#include "core/net/logger.h"

#include <atomic>
#include <cstdio>

namespace brindlex::net {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDisabled: return "DISABLED";
    case LogLevel::kError: return "ERROR";
    case LogLevel::kWarn: return "WARNING";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kTrace: return "TRACE";
  }
  // Reached only by a value cast from outside the enumerators.
  return "UNKNOWN";
}

struct DefaultLoggerFactory::Shared {
  // Not guarded by mu: it is set in the factory's constructor, before any logger can see it, and
  // not changed afterwards.
  LogSink sink;
  mutable std::mutex mu;
  LogLevel default_level;                                   // guarded by mu
  std::map<std::string, LogLevel, std::less<>> by_scope;    // guarded by mu

  // An override replaces the default even when it is quieter. The transparent comparator lets find
  // take the string_view without building a string.
  LogLevel LevelOf(std::string_view scope) const {
    std::lock_guard lock(mu);
    auto it = by_scope.find(scope);
    return it == by_scope.end() ? default_level : it->second;
  }
};

namespace {

class ScopeLogger : public LeveledLogger {
 public:
  ScopeLogger(std::string scope, std::shared_ptr<const DefaultLoggerFactory::Shared> shared)
      : scope_(std::move(scope)), shared_(std::move(shared)) {}
  bool Enabled(LogLevel level) const override {
    // kDisabled is 0 and would pass the comparison at every level, so it is ruled out first. At
    // kWarn (2), kError (1) passes and kInfo (3) does not.
    return level != LogLevel::kDisabled && level <= shared_->LevelOf(scope_);
  }
  void Log(LogLevel level, std::string_view text) override {
    // The level lock is already released here, so a sink may itself log or change levels; it may
    // also be called by several threads at once.
    if (Enabled(level)) shared_->sink(scope_, level, text);
  }

 private:
  const std::string scope_;
  const std::shared_ptr<const DefaultLoggerFactory::Shared> shared_;
};

void WriteToStderr(std::string_view scope, LogLevel level, std::string_view text) {
  std::string line = fmt::format("{} {}: {}\n", scope, LogLevelName(level), text);
  // The whole line goes out in one call, so lines from different threads do not mix within it.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

DefaultLoggerFactory::DefaultLoggerFactory(LogLevel default_level, LogSink sink) : shared_(std::make_shared<Shared>()) {
  shared_->sink = sink ? std::move(sink) : LogSink(WriteToStderr);
  shared_->default_level = default_level;
}

std::shared_ptr<LeveledLogger> DefaultLoggerFactory::NewLogger(std::string_view scope) {
  return std::make_shared<ScopeLogger>(std::string(scope), shared_);
}

void DefaultLoggerFactory::SetLevel(LogLevel level) {
  std::lock_guard lock(shared_->mu);
  shared_->default_level = level;
}

void DefaultLoggerFactory::SetScopeLevel(std::string_view scope, LogLevel level) {
  std::lock_guard lock(shared_->mu);
  shared_->by_scope[std::string(scope)] = level;
}

CapturingLoggerFactory::CapturingLoggerFactory()
    : factory_(LogLevel::kTrace, nullptr),
      mu_(std::make_shared<std::mutex>()),
      lines_(std::make_shared<std::vector<Line>>()) {
  // factory_ is declared before mu_ and lines_, so the real sink can only be installed once those
  // exist. The lambda holds the shared pointers, not this, so loggers may outlive the capturing
  // factory.
  factory_ = DefaultLoggerFactory(LogLevel::kTrace, [mu = mu_, lines = lines_](std::string_view scope, LogLevel level,
                                                                               std::string_view text) {
    std::lock_guard lock(*mu);
    lines->push_back(Line{std::string(scope), level, std::string(text)});
  });
}

std::shared_ptr<LeveledLogger> CapturingLoggerFactory::NewLogger(std::string_view scope) {
  return factory_.NewLogger(scope);
}

std::vector<CapturingLoggerFactory::Line> CapturingLoggerFactory::Lines() const {
  std::lock_guard lock(*mu_);
  // The copy is made while the lock is held, so the caller gets a snapshot that later logging does
  // not alter.
  return *lines_;
}

bool CapturingLoggerFactory::Has(std::string_view scope, LogLevel level, std::string_view text) const {
  std::lock_guard lock(*mu_);
  for (const Line& line : *lines_) {
    if (line.scope == scope && line.level == level && line.text == text) return true;
  }
  return false;
}

}  // namespace brindlex::net
