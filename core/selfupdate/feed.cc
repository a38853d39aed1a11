/*
 * Finds an update through the configured feeds and fetches its archive. Check reads a size-limited
 * manifest from one feed at a time, swaps in the rollout candidate where it applies, validates the
 * result and ties the archive URL to the feed's origin. download takes that package, tries its URL
 * and then the same archive on the other feeds' origins, and accepts a body only if size and
 * SHA-256 match. Both stream through openSource into a sink and move to the next location only
 * when shouldFailoverOrigin accepts the error.
 */
#include "core/selfupdate/feed.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/base/json.h"
#include "core/base/strings.h"
#include "core/selfupdate/internal/feed_check.h"
#include "core/selfupdate/rollout.h"
#include "core/selfupdate/sha256.h"
#include "core/selfupdate/store.h"
#include "core/selfupdate/update_errors.h"
#include "core/selfupdate/update_origins.h"

namespace brindlex::selfupdate {

namespace internal {

namespace {

constexpr size_t kMaxManifestBytes = 65536;

bool IsRegionalHost(const std::string& host) { return host == kChinaDownloadHost || host == kGlobalDownloadHost; }

// The rollout's candidate in place of the manifest when this installation is
// inside the rollout; the package handed on never carries a rollout.
Package ApplyRollout(Package manifest, const Policy& policy, int bucket) {
  std::optional<Rollout> rollout = std::move(manifest.rollout);
  // Moving from an optional leaves it engaged, so the reset is what removes the rollout from the
  // returned manifest.
  manifest.rollout.reset();
  if (!rollout || rollout->candidate == nullptr || rollout->paused) return manifest;
  // A percentage or bucket out of range falls back to the plain manifest, even with early access.
  if (rollout->percent < 0 || rollout->percent > 100 || bucket < 0 || bucket > 99) return manifest;
  // Buckets run from 0 to 99, so 25 percent admits 0 to 24, 0 admits none and 100 admits all.
  // Early access skips this comparison but not the pause above.
  if (!policy.early_access && bucket >= rollout->percent) return manifest;
  Package candidate = *rollout->candidate;
  // A rollout nested in the candidate is dropped, so one check applies at most one rollout.
  candidate.rollout.reset();
  return candidate;
}

// The archive location on the feed's origin, or on the feed's regional
// origin when both are regional download origins.
Result<std::string> PinArchive(const std::string& archive, const std::string& feed, const Policy& policy) {
  Result<url::URL> a = sourceURL(archive, policy);
  if (!a) return Fail(a.error());
  Result<url::URL> f = url::Parse(feed);
  if (!f) return Fail(f.error());
  if (a->scheme == f->scheme && a->host == f->host) return archive;
  // If the manifest names the other regional host, the archive is moved to the host that served
  // the feed. Any other change of scheme or host is refused.
  if (IsRegionalHost(f->host) && IsRegionalHost(a->host)) return RewriteArchiveOrigin(archive, feed);
  return Fail(NewError("Desktop update archive changed its trusted origin"));
}

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoFailure("write", errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One candidate location into the destination file.
Error downloadSingle(const Context& ctx, const std::string& location, const std::string& destination,
                     const Policy& policy, const Package& package, const FetchHooks& hooks) {
  File file;
  Sha256 sha;
  uint64_t copied = 0;
  // One byte more than expected is enough to detect a longer body: for a size of 1,000 at most
  // 1,001 bytes are written, and the comparison below fails.
  const uint64_t limit = static_cast<uint64_t>(package.size) + 1;
  BodySink sink{
      .begin = [&]() -> Error {
        // The file is created when openSource calls begin, so a failure before that leaves nothing
        // on disk. O_EXCL refuses a file that already exists.
        const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return ErrnoFailure("open", errno, destination);
        file = File(fd);
        return {};
      },
      .write = [&](std::string_view bytes) -> Error {
        if (ctx.Done()) return ctx.Cause();
        // copied does not exceed limit, so the subtraction cannot wrap. Hash, count and file all
        // see the same trimmed bytes.
        bytes = bytes.substr(0, limit - copied);
        sha.Update(bytes);
        copied += bytes.size();
        if (Error err = WriteAll(file.fd(), bytes)) return err;
        return copied >= limit ? StopReading() : Error();
      },
  };
  Error err = openSource(ctx, location, policy, sink, hooks);
  // The digest is compared as text, so package.sha256 must use the same letter case as HexDigest.
  // A short body fails on its size.
  if (!err && (copied != static_cast<uint64_t>(package.size) || sha.HexDigest() != package.sha256)) {
    err = NewError("Desktop update archive size or SHA-256 mismatch");
  }
  if (!err && file && ::fsync(file.fd()) != 0) err = ErrnoFailure("sync", errno, destination);
  // A failed close counts as a failed download, since written data may be lost with it.
  return Join({err, file.Close()});
}

}  // namespace

// A bucket set in the policy wins over the stored one. With neither the result is 0, which lies
// inside any rollout of at least 1 percent.
Result<int> resolveBucket(const Policy& policy) {
  if (policy.bucket) {
    if (*policy.bucket < 0 || *policy.bucket > 99) return Fail(NewError("invalid Desktop rollout bucket"));
    return static_cast<int>(*policy.bucket);
  }
  if (!TrimSpace(policy.bucket_dir).empty()) return LoadOrCreateBucket(policy.bucket_dir);
  return 0;
}

std::pair<std::optional<Package>, Error> checkSingleFeed(const Context& ctx, const std::string& feed,
                                                         const App& current, const Policy& policy, int bucket,
                                                         const FetchHooks& hooks) {
  std::string body;
  BodySink sink{
      .begin = [] { return Error(); },
      .write = [&](std::string_view bytes) -> Error {
        // Keeps at most 65,537 bytes: the one above the limit marks the manifest as too large, and
        // the rest is dropped.
        body.append(bytes.substr(0, kMaxManifestBytes + 1 - body.size()));
        return body.size() > kMaxManifestBytes ? StopReading() : Error();
      },
  };
  if (Error err = openSource(ctx, feed, policy, sink, hooks)) return {std::nullopt, err};
  if (body.size() > kMaxManifestBytes) return {std::nullopt, NewError("Desktop update manifest exceeds budget")};
  Package manifest;
  Result<json::Document> doc = json::Document::Parse(body);
  Error decoded = doc ? json::Decode(doc->root(), manifest) : doc.error();
  if (decoded) return {std::nullopt, WithCause("decode Desktop update manifest: " + decoded.text(), decoded)};

  // The rollout is applied before validation, so the package checked is the one that would be
  // installed.
  Package package = ApplyRollout(std::move(manifest), policy, bucket);
  if (Error err = package.validate(current, policy.arch)) {
    // No package together with no error means that there is nothing to update to.
    if (Is(err, ErrAlreadyInstalled())) return {std::nullopt, Error()};
    return {std::nullopt, err};
  }
  Result<std::string> pinned = PinArchive(package.url, feed, policy);
  if (!pinned) return {std::nullopt, pinned.error()};
  package.url = *pinned;
  return {std::move(package), Error()};
}

std::pair<std::optional<Package>, Error> CheckWith(const Context& ctx, const App& current, const Policy& policy,
                                                   const FetchHooks& hooks) {
  const std::vector<std::string> feeds = OrderedFeeds(policy);
  if (feeds.empty()) return {std::nullopt, NewError("Desktop client update channel is not configured")};
  Result<int> bucket = resolveBucket(policy);
  if (!bucket) return {std::nullopt, bucket.error()};
  // Ends on the first feed that answers without error, which includes the answer that nothing is
  // new; later feeds are then not asked. When no feed succeeds, the error of the last one tried is
  // returned.
  for (size_t i = 0;; ++i) {
    auto [package, err] = checkSingleFeed(ctx, feeds[i], current, policy, *bucket, hooks);
    if (!err) return {std::move(package), Error()};
    if (i + 1 >= feeds.size() || !shouldFailoverOrigin(err)) return {std::nullopt, err};
  }
}

Error downloadWith(const Context& ctx, const std::string& destination, const Policy& policy, const Package& package,
                   const FetchHooks& hooks) {
  // The pinned URL comes first, then its rewritten forms in feed order. A feed for which the
  // rewrite fails is passed over, as is one that yields the same URL.
  std::vector<std::string> candidates = {package.url};
  for (const std::string& feed : OrderedFeeds(policy)) {
    Result<std::string> rewritten = RewriteArchiveOrigin(package.url, feed);
    if (rewritten && *rewritten != package.url) candidates.push_back(*rewritten);
  }
  for (size_t i = 0;; ++i) {
    Error err = downloadSingle(ctx, candidates[i], destination, policy, package, hooks);
    if (!err) return {};
    // A partial file must go before the next try, because downloadSingle creates the destination
    // exclusively. ENOENT is normal when the failure came before begin.
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
      err = Join({err, ErrnoFailure("remove", errno, destination)});
    }
    if (i + 1 >= candidates.size() || !shouldFailoverOrigin(err)) return err;
  }
}

}  // namespace internal

std::pair<std::optional<Package>, Error> Check(const Context& ctx, const App& current, const Policy& policy) {
  return internal::CheckWith(ctx, current, policy, internal::DefaultFetchHooks());
}

// On success the destination holds exactly package.size bytes with the expected hash, synced and
// closed.
Error download(const Context& ctx, const std::string& destination, const Policy& policy, const Package& package) {
  return internal::downloadWith(ctx, destination, policy, package, internal::DefaultFetchHooks());
}

}  // namespace brindlex::selfupdate
