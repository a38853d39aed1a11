// The framework's own plugins that the page needs: event, app and window.
// Their handlers run where page calls are delivered: on the main thread.
#include <algorithm>

#include "framework/internal/app_core.h"

namespace brindlex::framework::internal {

namespace {

// Resolve takes JSON text, so a plain string has to be quoted and escaped first.
std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// Answers with the result of a decode, or rejects with its error text.
template <typename T>
bool Decoded(const Invoke& call, const Result<T>& value) {
  // On false the call has been answered already, so the handlers return true at once: the command
  // was theirs, only its arguments were bad.
  if (value) return true;
  call.responder().RejectText(value.error().text());
  return false;
}

// Returns false only for a command it does not know, which DispatchPageMessage then turns into a
// "not found" rejection.
bool OnEventCommand(Invoke& call) {
  const std::string& cmd = call.command();
  WindowShared& w = *call.window().shared();
  if (cmd == "listen") {
    auto event = call.args().Get<std::string>("event");
    if (!Decoded(call, event)) return true;
    auto handler = call.args().Get<uint64_t>("handler");
    if (!Decoded(call, handler)) return true;
    AppCore& core = *w.core;
    // The counter belongs to the application, not the window, so ids differ between windows too;
    // it needs no lock because handlers run on the main thread.
    uint64_t id = core.next_listener_id++;
    w.listeners[*event].push_back(Listener{id, *handler});
    call.responder().Resolve(std::to_string(id));
    return true;
  }
  if (cmd == "unlisten") {
    auto event = call.args().Get<std::string>("event");
    if (!Decoded(call, event)) return true;
    auto id = call.args().Get<uint64_t>("eventId");
    if (!Decoded(call, id)) return true;
    auto it = w.listeners.find(*event);
    if (it != w.listeners.end()) {
      // Only the calling window's list is searched. An unknown event or id changes nothing and
      // still resolves, so a repeated unlisten is answered like the first.
      std::erase_if(it->second, [&](const Listener& l) { return l.id == *id; });
      // Drops the emptied list so the map keeps only events that have listeners.
      if (it->second.empty()) w.listeners.erase(it);
    }
    call.responder().Resolve("null");
    return true;
  }
  if (cmd == "emit") {
    auto event = call.args().Get<std::string>("event");
    if (!Decoded(call, event)) return true;
    // A missing payload and an explicit null both come out empty and are sent as null.
    auto payload = call.args().Get<std::optional<RawJson>>("payload");
    if (!Decoded(call, payload)) return true;
    if (Error err = call.app().Emit(*event, *payload ? (*payload)->text : "null")) {
      call.responder().RejectText(err.text());
      return true;
    }
    call.responder().Resolve("null");
    return true;
  }
  return false;
}

bool OnAppCommand(Invoke& call) {
  const std::string& cmd = call.command();
  const AppInfo& info = call.app().Info();
  const std::string* value = cmd == "name" ? &info.name
                             : cmd == "version" ? &info.version
                             : cmd == "identifier" ? &info.identifier
                                                   : nullptr;
  // Unknown names are left unanswered here for the dispatcher to reject.
  if (value == nullptr) return false;
  call.responder().Resolve(Quoted(*value));
  return true;
}

std::string Pair(const char* a, int va, const char* b, int vb) {
  // The keys go in unescaped, so they must be plain literals: Pair("x", 10, "y", -4) gives
  // {"x":10,"y":-4}.
  return std::string("{\"") + a + "\":" + std::to_string(va) + ",\"" + b + "\":" + std::to_string(vb) + "}";
}

bool OnWindowCommand(Invoke& call) {
  const std::string& cmd = call.command();
  // Commands act on the calling window unless the page names another.
  auto label = call.args().Get<std::optional<std::string>>("label");
  // The label is checked before the command, so a bad label or an unknown window is reported even
  // for a command that does not exist.
  if (!Decoded(call, label)) return true;
  std::optional<Window> target = *label ? call.app().GetWindow(**label) : std::optional<Window>(call.window());
  if (!target) {
    call.responder().RejectText("window not found");
    return true;
  }
  // The queries below read this one snapshot, so both numbers of a pair come from the same one.
  WindowSnapshot s = target->Snapshot();
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  std::optional<std::string> answer;
  if (cmd == "scale_factor") answer = std::to_string(s.scale_factor);
  else if (cmd == "outer_position" || cmd == "inner_position") answer = Pair("x", s.outer_x, "y", s.outer_y);
  else if (cmd == "inner_size") answer = Pair("width", s.inner_width, "height", s.inner_height);
  else if (cmd == "outer_size") answer = Pair("width", s.outer_width, "height", s.outer_height);
  else if (cmd == "is_fullscreen") answer = flag(s.fullscreen);
  else if (cmd == "is_minimized") answer = flag(s.minimized);
  else if (cmd == "is_maximized") answer = flag(s.maximized);
  else if (cmd == "is_focused") answer = flag(s.focused);
  else if (cmd == "is_decorated") answer = flag(s.decorated);
  else if (cmd == "is_visible") answer = flag(s.visible);
  else if (cmd == "title") answer = Quoted(s.title);
  // Queries end here; what is left acts on the window and answers null or an error text.
  if (answer) {
    call.responder().Resolve(*answer);
    return true;
  }
  Error err;
  if (cmd == "start_dragging") err = target->StartDragging();
  else if (cmd == "minimize") err = target->Minimize();
  else if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") err = target->ToggleMaximize();
  else if (cmd == "close") err = target->Close();
  else return false;
  if (err) {
    call.responder().RejectText(err.text());
  } else {
    call.responder().Resolve("null");
  }
  return true;
}

}  // namespace

// The names are what a page writes between "plugin:" and the bar: "plugin:window|close" reaches
// OnWindowCommand with the command "close".
std::vector<Plugin> FrameworkPlugins() {
  return {
      Plugin{"event", OnEventCommand, nullptr, nullptr},
      Plugin{"app", OnAppCommand, nullptr, nullptr},
      Plugin{"window", OnWindowCommand, nullptr, nullptr},
  };
}

}  // namespace brindlex::framework::internal
