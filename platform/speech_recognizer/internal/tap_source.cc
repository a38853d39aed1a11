/*
 * Passes audio from a source's own thread to the installed tap. Start gives the thread a shared
 * hold on the TapState, so the state lives on when the source is destroyed first. The tap's blocks
 * are called and replaced under one mutex, while stopping is a separate atomic flag.
 */
#include "platform/speech_recognizer/internal/tap_source.h"

#include <system_error>
#include <utility>

#include "core/base/thread.h"

namespace brindlex::speech_recognizer::internal {

size_t TapState::BufferFrames() {
  std::lock_guard lock(mu_);
  return buffer_frames_;
}

// The block runs with mu_ held, so it must not install or remove the tap itself: the mutex is not
// recursive.
void TapState::Deliver(const AudioBuffer& buffer) {
  std::lock_guard lock(mu_);
  if (on_buffer_ && !stopped()) on_buffer_(buffer);
}

void TapState::End(Error failure) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  // Set even when no block is called, so only the first End can ever report.
  ended_ = true;
  if (on_end_ && !stopped()) on_end_(std::move(failure));
}

TapSource::TapSource() : state_(std::make_shared<TapState>()) {}

TapSource::~TapSource() { Stop(); }

void TapSource::InstallTap(size_t buffer_frames, AudioFormat, TapBlock on_buffer, EndBlock on_end) {
  std::lock_guard lock(state_->mu_);
  state_->buffer_frames_ = buffer_frames > 0 ? buffer_frames : 1024;
  state_->on_buffer_ = std::move(on_buffer);
  state_->on_end_ = std::move(on_end);
}

void TapSource::RemoveTap() {
  std::lock_guard lock(state_->mu_);
  state_->on_buffer_ = nullptr;
  state_->on_end_ = nullptr;
}

Error TapSource::Start() {
  if (started_) return Error();
  started_ = true;
  try {
    // MakeProducer runs on the caller's thread, and the new thread captures the state, not the
    // source.
    StartNamedThread(ThreadName(), [state = state_, produce = MakeProducer()] { produce(*state); }).detach();
  } catch (const std::system_error& e) {
    return NewError(std::string("start audio thread: ") + e.what());
  }
  return Error();
}

// Takes no lock, so it returns at once even while a block is running; that block still finishes.
void TapSource::Stop() { state_->stopped_.store(true, std::memory_order_release); }

}  // namespace brindlex::speech_recognizer::internal
