// Levelled loggers made per scope ("ice", "turnc", "mux", "dtls", "sctp") by a
// factory that the layer's owner hands down, so each layer logs its own texts
// and the owner decides where they go and from which level on.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::net {

// Ordered from quietest to loudest: a logger at level L writes L and below.
enum class LogLevel { kDisabled = 0, kError, kWarn, kInfo, kDebug, kTrace };

// "ERROR", "WARNING", "INFO", "DEBUG", "TRACE" ("DISABLED" for kDisabled).
std::string_view LogLevelName(LogLevel level);

// One scope's logger. Thread-safe; a call never blocks on anything but the
// sink. The ...f forms format with fmt and only when the level is enabled.
class LeveledLogger {
 public:
  virtual ~LeveledLogger() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Log(LogLevel level, std::string_view text) = 0;

  void Trace(std::string_view text) { Log(LogLevel::kTrace, text); }
  void Debug(std::string_view text) { Log(LogLevel::kDebug, text); }
  void Info(std::string_view text) { Log(LogLevel::kInfo, text); }
  void Warn(std::string_view text) { Log(LogLevel::kWarn, text); }
  void Error(std::string_view text) { Log(LogLevel::kError, text); }

  template <typename... Args>
  void Tracef(fmt::format_string<Args...> f, Args&&... args) { Logf(LogLevel::kTrace, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) { Logf(LogLevel::kDebug, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) { Logf(LogLevel::kInfo, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) { Logf(LogLevel::kWarn, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) { Logf(LogLevel::kError, f, std::forward<Args>(args)...); }

 private:
  template <typename... Args>
  void Logf(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<Args>(args)...));
  }
};

// Makes the logger of a scope. Thread-safe.
class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  virtual std::shared_ptr<LeveledLogger> NewLogger(std::string_view scope) = 0;
};

// Receives a finished line: scope, level and the message text.
using LogSink = std::function<void(std::string_view scope, LogLevel level, std::string_view text)>;

// The factory a layer uses when its owner gives none: one default level, per
// scope overrides, lines to a sink (standard error as
// "<scope> <LEVEL>: <message>" when none is given). Levels set later apply to
// loggers made earlier.
class DefaultLoggerFactory : public LoggerFactory {
 public:
  explicit DefaultLoggerFactory(LogLevel default_level = LogLevel::kError, LogSink sink = nullptr);
  std::shared_ptr<LeveledLogger> NewLogger(std::string_view scope) override;
  void SetLevel(LogLevel level);
  void SetScopeLevel(std::string_view scope, LogLevel level);

  struct Shared;  // the levels and sink, shared with the loggers made

 private:
  std::shared_ptr<Shared> shared_;
};

// A factory for tests: every scope at kTrace, every line kept in order.
class CapturingLoggerFactory : public LoggerFactory {
 public:
  struct Line {
    std::string scope;
    LogLevel level;
    std::string text;
  };
  CapturingLoggerFactory();
  std::shared_ptr<LeveledLogger> NewLogger(std::string_view scope) override;
  std::vector<Line> Lines() const;
  // Whether some line of this scope and level has exactly this text.
  bool Has(std::string_view scope, LogLevel level, std::string_view text) const;

 private:
  DefaultLoggerFactory factory_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::vector<Line>> lines_;  // guarded by *mu_
};

}  // namespace brindlex::net
