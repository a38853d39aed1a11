// A bounded memory of failures: the first, the latest and how many.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"

namespace brindlex::logging::internal {

struct failureRecord {
  Error first;
  Error last;
  int64_t count = 0;

  void Add(const Error& err) {
    if (!first) {
      first = err;
    } else {
      last = err;
    }
    ++count;
  }

  // None for no failure, the failure itself for one, else "<count> failures,
  // first and latest kept: " and the first and latest joined.
  Error err() const {
    if (count == 0) return {};
    if (count == 1) return first;
    const Error kept = Join({first, last});
    return WithCause(std::to_string(count) + " failures, first and latest kept: " + kept.text(), kept);
  }
};

}  // namespace brindlex::logging::internal
