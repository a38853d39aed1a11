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
  static const std::shared_ptr<LeveledLogger> logger = std::make_shared<Discard>();
  return logger;
}

std::shared_ptr<LeveledLogger> LoggerFor(LoggerFactory* factory, std::string_view scope) {
  if (factory == nullptr) return DiscardLogger();
  auto logger = factory->NewLogger(scope);
  return logger ? logger : DiscardLogger();
}

}  // namespace brindlex::webrtc
