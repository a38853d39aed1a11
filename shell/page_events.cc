/*
 * Adapts an application handle to the emitter signature, returning the framework's error
 * unchanged.
 */
#include "shell/page_events.h"

namespace brindlex::shell {

EmitEvent app_emitter(const framework::AppHandle& app) {
  return [app](std::string_view event, std::string_view payload_json) { return app.Emit(event, payload_json); };
}

}  // namespace brindlex::shell
