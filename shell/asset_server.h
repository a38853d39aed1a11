// Serves the embedded front-end on the application's asset scheme: request
// paths become table lookups, HTML documents get fresh nonces and the
// content-security policy with the table's script hashes.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "framework/assets.h"
#include "shell/frontend_assets.h"

namespace brindlex::shell {

// The placeholders a served HTML document may carry in nonce attributes; each
// occurrence is replaced by a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__BRINDLEX_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__BRINDLEX_STYLE_NONCE__";

class FrontendAssetServer : public framework::AssetProvider {
 public:
  // The server keeps its own copy of the table value; the static data the
  // table refers to lives for the process.
  FrontendAssetServer(const FrontendAssetTable& table, std::string policy);

  // Any thread. Fails with "not found" when neither the path, its ".html" or
  // "/index.html" forms, nor "/index.html" is in the table.
  Result<framework::AssetResponse> Serve(const std::string& path) const override;

 private:
  const FrontendAssetTable table_;
  std::string policy_;
};

// The request path percent-decoded, without its one leading "/", "index.html"
// when empty, as an asset path ("/" + the rest).
std::string asset_path_for_request(std::string_view request_path);

// The media type for a served file: by its path's extension (any letter
// case) when that is a known one, else by the content's leading bytes, else
// "text/plain; charset=utf-8" for UTF-8 text without control characters,
// else "application/octet-stream". Content never makes a file a document.
std::string_view media_type_for(std::string_view path, std::string_view content);

}  // namespace brindlex::shell
