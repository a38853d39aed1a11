// The bytes of a request body and the Content-Type they carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/http/http_owner.h"

namespace brindlex::http::internal {

struct EncodedBody {
  std::string bytes;
  std::string content_type;  // empty: none set
};

// The body of kind "none", "text", "bytes" or "form" (exact, case-sensitive);
// any other kind fails with "native request body kind is unsupported". A
// form gets a fresh random boundary.
Result<EncodedBody> EncodeBody(const HTTPBody& body);

// At most this many parts in one form body.
inline constexpr size_t kMaxFormParts = 1024;

// A multipart/form-data body with the given boundary; more than kMaxFormParts
// parts fail with "create native Cloud request: too many form parts". Field names and file
// names are quoted with quotes and backslashes escaped; a name, file name or
// part Content-Type with CR or LF would break out of its header line and is
// refused ("create native Cloud request: ..."). Bad file content fails with
// "decode native form bytes: <cause>".
Result<EncodedBody> EncodeForm(const std::vector<FormPart>& parts, std::string_view boundary);

// 60 hexadecimal digits from the system's random source.
Result<std::string> NewFormBoundary();

}  // namespace brindlex::http::internal
