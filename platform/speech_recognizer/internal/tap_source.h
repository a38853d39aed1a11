// The part every threaded audio source shares: the tap and the stop flag,
// kept in a state that the source's own thread shares, so that stopping or
// dropping the source never waits for that thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/speech_recognizer/speech_platform.h"

namespace brindlex::speech_recognizer::internal {

class TapState {
 public:
  // The frames per buffer the tap asked for (1024 when no tap is installed).
  size_t BufferFrames();
  // Hands a buffer to the tap, if one is installed. Holding the lock while
  // the tap runs is what lets RemoveTap promise that no block runs after it.
  void Deliver(const AudioBuffer& buffer);
  // Reports the end of the input to the tap, once.
  void End(Error failure);
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  friend class TapSource;
  std::mutex mu_;
  size_t buffer_frames_ = 1024;        // guarded by mu_
  AudioSource::TapBlock on_buffer_;    // guarded by mu_
  AudioSource::EndBlock on_end_;       // guarded by mu_
  bool ended_ = false;                 // guarded by mu_
  std::atomic<bool> stopped_{false};
};

class TapSource : public AudioSource {
 public:
  TapSource();
  ~TapSource() override;

  void InstallTap(size_t buffer_frames, AudioFormat format, TapBlock on_buffer, EndBlock on_end) override;
  void RemoveTap() override;
  Error Start() override;
  void Stop() override;

 protected:
  // The body of the source's thread: delivers through state until the input
  // ends or state.stopped(). It must not refer to the source itself.
  using Producer = std::function<void(TapState& state)>;
  virtual Producer MakeProducer() = 0;
  virtual std::string ThreadName() const = 0;

 private:
  std::shared_ptr<TapState> state_;
  bool started_ = false;
};

}  // namespace brindlex::speech_recognizer::internal
