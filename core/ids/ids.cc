/*
 * Makes an identifier by appending encoded random bytes to the caller's prefix, and turns a
 * failing random source into an error carrying OpenSSL's text.
 */
#include "core/ids/ids.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "core/base/encoding.h"

namespace brindlex::ids {

namespace {

Error RandomSourceFailure() {
  const unsigned long code = ERR_get_error();
  // ERR_get_error took only the oldest entry; the rest would be blamed on a later call of this
  // thread.
  ERR_clear_error();
  if (code == 0) return NewError("RAND_bytes failed");
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return NewError(std::string("RAND_bytes: ") + text);
}

}  // namespace

Result<std::string> New(std::string_view prefix) {
  if (prefix.empty()) return Fail(NewError("id prefix is required"));
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return Fail(RandomSourceFailure());
  std::string id(prefix);
  id += '_';
  id += encoding::Base32EncodeLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
  return id;
}

}  // namespace brindlex::ids
