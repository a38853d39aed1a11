#include "plugins/native_platform/file_preview/preview_lock.h"

#include <exception>

namespace brindlex::file_preview {

constinit PreviewLock PREVIEW_LOCK;

PreviewLock::Guard::Guard(PreviewLock& lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {
  lock_.mu_.lock();
  broken_ = lock_.broken_.load();
}

PreviewLock::Guard::~Guard() {
  // More exceptions in flight than at acquisition: this holder is being
  // unwound, and whatever it was doing to the cache is unfinished.
  if (std::uncaught_exceptions() > exceptions_) lock_.broken_.store(true);
  lock_.mu_.unlock();
}

}  // namespace brindlex::file_preview
