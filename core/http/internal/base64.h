// Standard base64 with padding for the response chunks the page polls.
#pragma once

#include <string>
#include <string_view>

namespace brindlex::http::internal {

// The same text as encoding::Base64Encode, at the speed a streamed response
// needs: every byte of every body passes through here.
std::string Base64(std::string_view bytes);

}  // namespace brindlex::http::internal
