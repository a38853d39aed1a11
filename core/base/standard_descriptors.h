// The process's standard descriptors 0, 1 and 2.
#pragma once

#include "core/base/error.h"

namespace brindlex {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, so
// that a file opened later can never take one of their numbers and receive
// what is written to standard output or standard error. Call at start,
// before any thread opens files; later calls find them open.
Error EnsureStandardDescriptors();

}  // namespace brindlex
