#include "core/redaction/observation_context.h"

#include "core/redaction/internal/must_compile.h"

namespace brindlex::desktopclient {
namespace {

using redaction::internal::MustCompile;

struct IdentifierPatterns {
  const RE2& uuid =
      MustCompile("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  const RE2& device = MustCompile("^dev_[a-z0-9]{26}$");
};

const IdentifierPatterns& ContextPatterns() {
  static const IdentifierPatterns* patterns = new IdentifierPatterns();
  return *patterns;
}

// Compiled while the library loads, so that a pattern that does not compile
// stops the process before the first call.
[[maybe_unused]] const IdentifierPatterns& kContextPatternsCompiledAtLoad = ContextPatterns();

std::string KeepIfMatches(std::string_view value, const RE2& form) {
  if (!RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), form)) return {};
  return std::string(value);
}

}  // namespace

ObservationIdentifiers safePeerObservationContext(std::string_view trace_id, std::string_view device_id,
                                                  std::string_view attempt_id) {
  return {KeepIfMatches(trace_id, ContextPatterns().uuid), KeepIfMatches(device_id, ContextPatterns().device),
          KeepIfMatches(attempt_id, ContextPatterns().uuid)};
}

}  // namespace brindlex::desktopclient
