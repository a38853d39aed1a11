// A failed system call on two paths (symlink, rename): "<op> <old> <new>:
// <strerror>". It is an ErrnoError too, whose path() is the old path, so
// callers that hide file paths find both.
#pragma once

#include <string>

#include "core/base/error.h"

namespace brindlex::logging {

class LinkError : public ErrnoError {
 public:
  LinkError(std::string op, std::string old_path, std::string new_path, int errno_value)
      : ErrnoError(std::move(op), std::move(old_path), errno_value), new_path_(std::move(new_path)) {}
  std::string Text() const override { return ErrnoError(op(), path() + " " + new_path_, errno_value()).Text(); }
  const std::string& old_path() const { return path(); }
  const std::string& new_path() const { return new_path_; }

 private:
  std::string new_path_;
};

}  // namespace brindlex::logging
