/*
 * Gives the layers a logger they can write to without a null check, and lets the network core's
 * loggers serve this stack. LoggerFor asks the factory and falls back to one shared sink that
 * drops messages. AdaptLoggerFactory wraps a network factory, whose loggers are wrapped in turn,
 * so each message passes on at its own level.
 */
#include "core/webrtc/logger.h"

namespace brindlex::webrtc {

namespace {

class Discard final : public LeveledLogger {
 public:
  void Trace(std::string_view) override {}
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warn(std::string_view) override {}
  void Error(std::string_view) override {}
};

}  // namespace

std::shared_ptr<LeveledLogger> DiscardLogger() {
  // Made once, on first use, even when threads race here; Discard has no state, so one instance
  // serves them all.
  static const std::shared_ptr<LeveledLogger> logger = std::make_shared<Discard>();
  return logger;
}

std::shared_ptr<LeveledLogger> LoggerFor(LoggerFactory* factory, std::string_view scope) {
  if (factory == nullptr) return DiscardLogger();
  auto logger = factory->NewLogger(scope);
  return logger ? logger : DiscardLogger();
}

namespace {

class NetLogger final : public LeveledLogger {
 public:
  explicit NetLogger(std::shared_ptr<net::LeveledLogger> inner) : inner_(std::move(inner)) {}
  void Trace(std::string_view message) override { inner_->Trace(message); }
  void Debug(std::string_view message) override { inner_->Debug(message); }
  void Info(std::string_view message) override { inner_->Info(message); }
  void Warn(std::string_view message) override { inner_->Warn(message); }
  void Error(std::string_view message) override { inner_->Error(message); }

 private:
  const std::shared_ptr<net::LeveledLogger> inner_;
};

class NetLoggerFactory final : public LoggerFactory {
 public:
  explicit NetLoggerFactory(std::shared_ptr<net::LoggerFactory> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<LeveledLogger> NewLogger(std::string_view scope) override {
    return std::make_shared<NetLogger>(inner_->NewLogger(scope));
  }

 private:
  const std::shared_ptr<net::LoggerFactory> inner_;
};

}  // namespace

std::shared_ptr<LoggerFactory> AdaptLoggerFactory(std::shared_ptr<net::LoggerFactory> factory) {
  // Null stays null, so that LoggerFor still takes its discard path instead of calling into a
  // wrapper around nothing.
  if (!factory) return nullptr;
  return std::make_shared<NetLoggerFactory>(std::move(factory));
}

}  // namespace brindlex::webrtc
