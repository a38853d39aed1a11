// The answer of a page command body: a JSON value that resolves the page's
// call, or a JSON value (an error object) that rejects it.
#pragma once

#include <expected>
#include <string>

#include "core/base/json.h"

namespace brindlex::shell {

using PageAnswer = std::expected<std::string, std::string>;

// {"error_summary": text} as compact JSON.
inline std::string error_summary_object(std::string_view text) {
  json::Writer w;
  w.BeginObject().Key("error_summary").String(text).EndObject();
  return w.Take();
}

}  // namespace brindlex::shell
