// The application as brindlex-client starts it, plus a hook that reports when
// the page's first script ran: on stdout, "first_script_epoch_ms=<ms>" (wall
// clock, from the page's own "brindlex:first-script" mark), then exit 0.
// bench/startup.sh compares it with the moment it started the process.
#include <cstdio>
#include <string>

#include "framework/app.h"
#include "shell/startup.h"

namespace {

constexpr const char* kReport = R"JS((() => {
  const report = () => {
    const mark = performance.getEntriesByName('brindlex:first-script')[0];
    if (!mark) return setTimeout(report, 5);
    window.__BRINDLEX_IPC__.invoke('startup_probe_report', { at: performance.timeOrigin + mark.startTime });
  };
  report();
})();)JS";

}  // namespace

int main(int argc, char** argv) {
  using namespace brindlex;
  shell::StartupHooks hooks;
  hooks.extend_builder = [](framework::Builder& builder) {
    builder
        .OnPageLoad([](const framework::Window& window, const framework::PageLoadEvent& event) {
          if (event.kind == framework::PageLoadEvent::Kind::kFinished) (void)window.EvaluateScript(kReport);
        })
        .InvokeHandler([](framework::Invoke& call) {
          if (call.command() != "startup_probe_report") return false;
          auto at = call.args().Get<framework::RawJson>("at");
          call.responder().Resolve("null");
          std::printf("first_script_epoch_ms=%s\n", at ? at->text.c_str() : "unknown");
          call.app().Exit(at ? 0 : 1);
          return true;
        });
  };
  shell::run_main(argc, argv, hooks);
}
