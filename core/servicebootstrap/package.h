// The steps that bring the service from its publisher into a verified,
// launched bundle: the walk over the index locations, the package download
// with its progress and its size and digest proof, the signature check with
// the system's signing tools and the launch. Each step keeps no state and
// blocks the calling thread, bounded by ctx.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/servicebootstrap/bootstrap.h"
#include "core/servicebootstrap/feeds.h"

namespace brindlex::servicebootstrap {

// The service's bundle identifier that its code requirement names.
inline constexpr std::string_view kServiceBundleIdentifier = "com.brindlex.service";
inline constexpr size_t kCopyBufferBytes = 32768;
inline constexpr std::string_view kStagedPackageName = "service.zip";

// The tools the steps run: codesign and spctl for the signature, open for the
// launch. Build settings by default; a test points them at fakes.
struct Tools {
  std::string codesign;
  std::string spctl;
  std::string open;
  Duration verify_budget = std::chrono::seconds(60);
  Duration launch_budget = std::chrono::seconds(10);
  Duration request_timeout = std::chrono::seconds(300);
};
Tools DefaultTools();

using ProgressFunc = std::function<void(int percent)>;
// Up to n bytes into buffer; 0 at the end of the stream.
using ReadFunc = std::function<Result<size_t>(char* buffer, size_t n)>;
using WriteFunc = std::function<Error(std::string_view bytes)>;

// The first index that one of DeriveServiceFeeds' locations gives, each
// tried once in order; after a failure the next one, unless ctx has ended.
Result<ServiceIndex> fetchLatestIndex(const Context& ctx, const Policy& policy, const Tools& tools);
Result<ServiceIndex> fetchSingleIndex(const Context& ctx, const std::string& location, const Policy& policy,
                                      const Tools& tools);

// The index's package into destination (mode 0600), proved by size and
// SHA-256; progress gets each change of the per cent received.
Error downloadArchive(const Context& ctx, const std::string& destination, const ProgressFunc& progress,
                      const ServiceIndex& index, const Tools& tools);
Error streamAndVerifyArchive(const ReadFunc& stream, const std::string& destination, const ProgressFunc& progress,
                             const ServiceIndex& index);

// Copies through a 32 KiB buffer until the stream ends, reporting every
// change of count * 100 / expected (capped at 100). Answers the bytes copied
// with the failure, if any.
std::pair<uint64_t, Error> copyWithProgress(const WriteFunc& writer, const ReadFunc& reader, int64_t expected,
                                            const ProgressFunc& progress);

// codesign --verify --deep --strict -R <requirement> and then spctl --assess
// --type execute on the bundle, for the policy's team.
Error verifyServiceSignature(const Context& ctx, const std::string& bundle_path, const Policy& policy,
                             const Tools& tools);
Error runBoundedVerify(const Context& ctx, const std::string& tool_path, const std::vector<std::string>& args,
                       const Tools& tools);
// The code requirement for the team.
std::string serviceCodeRequirement(std::string_view team);

// open -g -a <bundle>, within the launch budget.
Error defaultLaunchServiceApp(const Context& ctx, const std::string& bundle_path, const Tools& tools);

}  // namespace brindlex::servicebootstrap
