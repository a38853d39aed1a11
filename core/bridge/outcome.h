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
  // Raw bytes whose base64 belongs in result at offset base64_at (between the
  // quotes written there): encoded straight into the reply, the largest
  // results (body chunks) skip a text of their own and its copy.
  std::string base64_bytes;
  size_t base64_at = 0;
  // Takes base64_bytes back once the reply is written, when set.
  void (*release_bytes)(std::string&&) = nullptr;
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
