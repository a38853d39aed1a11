// The stack's own log output: each layer asks a LoggerFactory for a logger
// under its scope ("dtls", "sctp", "mux", "datachannel") and writes leveled
// messages to it. The owner of a connection installs the factory; without
// one, messages go nowhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/net/logger.h"

namespace brindlex::webrtc {

// Thread-safe: layers log from their own threads, several at a time. Calls
// must not block for long and must not call back into the stack.
class LeveledLogger {
 public:
  virtual ~LeveledLogger() = default;
  virtual void Trace(std::string_view message) = 0;
  virtual void Debug(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Warn(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
};

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  virtual std::shared_ptr<LeveledLogger> NewLogger(std::string_view scope) = 0;
};

// A logger that drops everything.
std::shared_ptr<LeveledLogger> DiscardLogger();

// The network core's logger factory seen as this stack's: a peer connection's
// owner hands one factory to the ICE agent and to the layers above it.
std::shared_ptr<LoggerFactory> AdaptLoggerFactory(std::shared_ptr<net::LoggerFactory> factory);

// factory's logger for scope, or DiscardLogger() when factory is null.
std::shared_ptr<LeveledLogger> LoggerFor(LoggerFactory* factory, std::string_view scope);

}  // namespace brindlex::webrtc
