// What an HTTP response brings the channel: Set-Cookie fields, their dates
// and Location references resolved against a request URL.
// max_len: 65536
#include "core/base/url.h"
#include "core/http/internal/set_cookie.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  const std::string_view text = fuzz::Text(data, size);
  (void)http::internal::ParseSetCookie(text);
  (void)http::internal::ParseCookieDate(text);
  auto reference = url::Parse(text);
  if (!reference) return 0;
  static const url::URL base = *url::Parse("https://cloud.example.test/api/v1/auth/refresh?x=1");
  const url::URL target = url::ResolveReference(base, *reference);
  // A resolved URL is sent on, so its text must read back, and read back the
  // same.
  const std::string written = target.String();
  const auto reread = url::Parse(written);
  fuzz::Require(reread.has_value() && reread->String() == written);
  return 0;
}
