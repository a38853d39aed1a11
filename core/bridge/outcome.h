// What one bridge operation answers: a result value (or none) and a failure
// (or none), both of which may be present.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/base/json.h"

namespace brindlex::bridge {

struct Outcome {
  // The result as JSON text; absent only when the operation produced no
  // value at all.
  std::optional<std::string> result;
  Error error;
  // The result could not be written as JSON; the reply becomes the fixed
  // encoding failure.
  bool unencodable = false;
};

inline Outcome Failed(Error err) {
  Outcome outcome;
  outcome.error = std::move(err);
  return outcome;
}

// The outcome whose result is what write puts into a writer, beside err.
template <typename WriteFn>
Outcome WithResult(WriteFn&& write, Error err = {}) {
  json::Writer w;
  write(w);
  Outcome outcome = Failed(std::move(err));
  if (w.error()) {
    outcome.unencodable = true;
  } else {
    outcome.result = w.Take();
  }
  return outcome;
}

}  // namespace brindlex::bridge
