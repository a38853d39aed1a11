// What the application's asset scheme serves.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace brindlex::framework {

// One answer of the asset scheme. The Content-Security-Policy header rides in
// headers; WebKitGTK enforces it for documents served this way.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Serves the application's own pages. Serve runs on the main thread for every
// request of a web view to the asset scheme; path is the request's path, still
// percent-encoded, with its leading "/". A failure answers the request as a
// load error with the failure's text.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual Result<AssetResponse> Serve(const std::string& path) const = 0;
};

}  // namespace brindlex::framework
