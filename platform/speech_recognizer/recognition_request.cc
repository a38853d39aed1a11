/*
 * Hands audio from a producer thread to a consumer through a queue under one mutex. EndAudio or
 * FailAudio closes the queue behind the buffers already in it, so those are still taken first.
 * Cancel instead empties it and overrides everything.
 */
#include "platform/speech_recognizer/speech_platform.h"

namespace brindlex::speech_recognizer {

void RecognitionRequest::Append(const AudioBuffer& buffer) {
  Item item;
  item.kind = Item::Kind::kBuffer;
  item.format = buffer.format;
  // Copied before locking, so the consumer is not held up by it.
  item.samples.assign(buffer.samples.begin(), buffer.samples.end());
  std::lock_guard lock(mu_);
  if (closed_ || cancelled_) return;
  items_.push_back(std::move(item));
  cv_.notify_all();
}

void RecognitionRequest::EndAudio() {
  std::lock_guard lock(mu_);
  if (closed_ || cancelled_) return;
  closed_ = true;
  // A default Item has kind kEnd.
  items_.push_back(Item{});
  cv_.notify_all();
}

void RecognitionRequest::FailAudio(Error cause) {
  std::lock_guard lock(mu_);
  if (closed_ || cancelled_) return;
  closed_ = true;
  Item item;
  item.kind = Item::Kind::kFailure;
  item.failure = std::move(cause);
  items_.push_back(std::move(item));
  cv_.notify_all();
}

RecognitionRequest::Item RecognitionRequest::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return cancelled_ || !items_.empty(); });
  // Tested before the queue, as cancelling leaves it empty.
  if (cancelled_) {
    Item item;
    item.kind = Item::Kind::kCancelled;
    return item;
  }
  Item item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void RecognitionRequest::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  items_.clear();
  cv_.notify_all();
}

}  // namespace brindlex::speech_recognizer
