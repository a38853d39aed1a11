/*
 * Filters pointer events on the main thread and lets PacerState decide whether a release passes or
 * waits. A withheld event stays in the pacer's slot for its button until a press, another release,
 * an acknowledgement or a timer makes Resend deliver it, and state and slots must change together.
 * Records go another way: Filter and Resend push them to a bounded queue, and a worker thread
 * emits them to the page, so emitting does not hold up input.
 */
#include "shell/pointer_pacer.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/base/json.h"
#include "core/base/thread.h"
#include "framework/event_filter.h"
#include "shell/pointer_pacer_state.h"

namespace brindlex::shell {

namespace {

constexpr size_t kRecordQueueCapacity = 64;

// Records on their way to "desktop-flight-mouse": pushing never waits; a
// record that finds the queue full or closed is dropped.
class RecordQueue {
 public:
  void TryPush(NativeMouseRecord record) {
    std::lock_guard lock(mu_);
    if (closed_ || records_.size() >= kRecordQueueCapacity) return;
    records_.push_back(std::move(record));
    ready_.notify_one();
  }
  // The next record, or none once the queue is closed and empty.
  std::optional<NativeMouseRecord> Pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !records_.empty(); });
    if (records_.empty()) return std::nullopt;
    NativeMouseRecord record = std::move(records_.front());
    records_.pop_front();
    return record;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mu_;  // guards records_ and closed_
  std::condition_variable ready_;
  std::deque<NativeMouseRecord> records_;
  bool closed_ = false;
};

struct HeldRelease {
  framework::HeldEvent event;
  framework::PointerEvent pointer;
};

// The installed pacer; main thread only, set once.
struct Pacer {
  framework::AppHandle app;
  std::string main_label;
  PacerLifecycle lifecycle;
  // Null when the flight recorder was off at installation.
  std::shared_ptr<RecordQueue> records;
  // The withheld release of the left and of the right button.
  std::optional<HeldRelease> held[2];
};

Pacer* g_pacer = nullptr;

// Main thread only; exists before installation so signals always apply.
PacerState& State() {
  static PacerState* state = new PacerState;
  return *state;
}

// Maps any button but the right one to 0, so other buttons must be turned away before this.
size_t Slot(int button) { return button == kRightButton ? 1 : 0; }

// True without a pacer or without a callback, so a missing callback does not read as a shutdown.
bool Running() { return g_pacer == nullptr || !g_pacer->lifecycle.running || g_pacer->lifecycle.running(); }

// The recorder is asked again for each event: switched off later, it stops the records, but
// switched on after installation there is no queue to take them.
void Record(const framework::PointerEvent& p, bool main_window, bool paced, std::optional<ReleaseReason> reason) {
  if (g_pacer == nullptr || !g_pacer->records || !Running() || !g_pacer->lifecycle.flight_recorder ||
      !g_pacer->lifecycle.flight_recorder()) {
    return;
  }
  NativeMouseRecord record;
  record.press = p.kind == framework::PointerEvent::Kind::kPress;
  // Goes through seconds because the helper takes them; 1234 ms becomes 1.234 and rounds back to
  // 1234.
  record.ts_ms = pointer_timestamp_ms(p.time_ms / 1000.0);
  record.click_count = p.click_count;
  record.main_window = main_window;
  record.paced = paced;
  record.button = static_cast<uint8_t>(p.button);
  if (reason) record.release = std::string(release_reason_name(*reason));
  g_pacer->records->TryPush(std::move(record));
}

// Delivers the button's withheld release again, or drops it once the
// application is shutting down.
void Resend(int button, ReleaseReason reason) {
  if (g_pacer == nullptr) return;
  std::optional<HeldRelease>& slot = g_pacer->held[Slot(button)];
  if (!slot) return;
  // Emptied before delivery, so a call back into the pacer during Deliver finds no release to send
  // twice.
  HeldRelease held = std::move(*slot);
  slot.reset();
  if (!Running()) return;
  Record(held.pointer, true, true, reason);
  held.event.Deliver();
}

void Apply(const PacerState::Outcome& outcome);

void Schedule(const PacerState::Timer& timer) {
  if (g_pacer == nullptr) return;
  // Started timers are not cancelled: the token alone decides, and one that has been replaced or
  // used up matches nothing when it fires.
  const uint64_t token = timer.token;
  g_pacer->app.RunOnMainAfter(timer.delay, [token] { Apply(State().release_timeout_fired(token)); });
}

void Apply(const PacerState::Outcome& outcome) {
  for (const PacerState::Redelivery& d : outcome.deliver) Resend(d.button, d.reason);
  if (outcome.timer) Schedule(*outcome.timer);
}

// Needs an installed pacer; Filter calls it after Running() was false, which implies one. State
// and slots are cleared together, so a late timer finds nothing in either.
void DropHeld() {
  State().drop_held_releases();
  for (std::optional<HeldRelease>& slot : g_pacer->held) slot.reset();
}

framework::FilterAction Filter(framework::FilteredEvent& event) {
  const framework::PointerEvent& p = event.pointer();
  if (!Running()) {
    DropHeld();
    return framework::FilterAction::kPass;
  }
  if (p.button != kLeftButton && p.button != kRightButton) return framework::FilterAction::kPass;
  if (p.window_label != g_pacer->main_label) {
    Record(p, false, false, std::nullopt);
    return framework::FilterAction::kPass;
  }
  const auto now = std::chrono::steady_clock::now();
  if (p.kind == framework::PointerEvent::Kind::kPress) {
    // Withheld releases go out before this press passes, so the page sees the up before the next
    // down.
    Apply(State().register_press(p.button, now));
    Record(p, true, false, std::nullopt);
    return framework::FilterAction::kPass;
  }
  const PacerState::Outcome outcome = State().hold_or_pass_release(p.button, now);
  // Not Apply, because the order matters: the older release must leave the slot before the new one
  // fills it, and the new one must be stored before its timer is started.
  for (const PacerState::Redelivery& d : outcome.deliver) Resend(d.button, d.reason);
  if (!outcome.timer) {
    Record(p, true, false, std::nullopt);
    return framework::FilterAction::kPass;
  }
  g_pacer->held[Slot(p.button)] = HeldRelease{event.Hold(), p};
  Schedule(*outcome.timer);
  return framework::FilterAction::kSwallow;
}

// Works on its own copies of queue, handle and callbacks, since g_pacer belongs to the main
// thread. A failed emit loses that record and the loop goes on.
void ForwardRecords(std::shared_ptr<RecordQueue> records, framework::AppHandle app, PacerLifecycle lifecycle) {
  while (std::optional<NativeMouseRecord> record = records->Pop()) {
    if (lifecycle.running && !lifecycle.running()) return;
    (void)app.Emit("brindlex://native-mouse-event", native_mouse_record_json(*record));
  }
}

}  // namespace

std::string native_mouse_record_json(const NativeMouseRecord& r) {
  json::Writer w;
  w.BeginObject()
      .Key("kind")
      .String(r.press ? "down" : "up")
      .Key("ts_ms")
      .Uint(r.ts_ms)
      .Key("click_count")
      .Int(r.click_count)
      .Key("subtype")
      .Int(r.subtype)
      .Key("main_window")
      .Bool(r.main_window)
      .Key("paced")
      .Bool(r.paced)
      .Key("button")
      .Uint(r.button);
  if (r.release) w.Key("release").String(*r.release);
  w.EndObject();
  return w.Take();
}

std::optional<std::string> install_mouse_pacer(const framework::AppHandle& app, const framework::Window& main_window,
                                               PacerLifecycle lifecycle) {
  if (main_window.destroyed()) {
    return "resolve main NSWindow for mouse pacer: window \"" + main_window.label() + "\" is gone";
  }
  if (g_pacer != nullptr) return "Desktop native mouse pacer already installed";
  std::shared_ptr<RecordQueue> records;
  if (lifecycle.flight_recorder && lifecycle.flight_recorder()) {
    records = std::make_shared<RecordQueue>();
    try {
      StartNamedThread("desktop-flight-mouse", [records, app, lifecycle] { ForwardRecords(records, app, lifecycle); })
          .detach();
    } catch (const std::system_error& e) {
      return std::string("start Desktop native mouse observer worker: ") + e.what();
    }
  }
  g_pacer = new Pacer{app, main_window.label(), std::move(lifecycle), records, {}};
  // The filter reads g_pacer without a null check, so the pacer is set first and taken back on
  // failure; closing the queue lets the worker end.
  if (Error err = framework::SetEventFilter(app, Filter)) {
    if (records) records->Close();
    delete g_pacer;
    g_pacer = nullptr;
    return "register NSEvent local mouse monitor failed";
  }
  return std::nullopt;
}

std::optional<int> pointer_ack_signal(std::string_view window_label, std::optional<int16_t> button) {
  if (window_label != "main") return std::nullopt;
  // No button means the page announces that it acknowledges presses, not that it acknowledges one.
  if (!button) return 0;
  if (*button == kLeftButton) return 1;
  if (*button == kRightButton) return 2;
  return std::nullopt;
}

void desktop_pointer_down_ack(const framework::Window& window, std::optional<int16_t> button) {
  if (std::optional<int> code = pointer_ack_signal(window.label(), button)) queue_pacer_signal(window.app(), *code);
}

void queue_pacer_signal(const framework::AppHandle& app, int code) {
  app.RunOnMain([code] { apply_pacer_signal(code); });
}

void apply_pacer_signal(int code) {
  // Taken when the signal runs, not when it was queued, so time spent in the queue counts as
  // elapsed.
  const auto now = std::chrono::steady_clock::now();
  switch (code) {
    case 0:
      State().set_page_acknowledges(true);
      break;
    case 1:
      Apply(State().acknowledge_press(kLeftButton, now));
      break;
    case 2:
      Apply(State().acknowledge_press(kRightButton, now));
      break;
    case 3:
      // Releases already withheld keep their timers; the flag affects later ones.
      State().set_page_acknowledges(false);
      break;
    default:
      break;
  }
}

}  // namespace brindlex::shell
