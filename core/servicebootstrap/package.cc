
/*
 * Fetches the index and the archive over HTTPS, proves the archive against the index, and runs the
 * system tools that check and launch the bundle. The download passes through nested functions: a
 * capped reader feeds the copy loop, which hands each chunk to a writer that hashes and stores it.
 * Size and digest are judged after the stream ends, so the destination holds unproved bytes until
 * streamAndVerifyArchive succeeds. Failures are returned with the name of the step added, and
 * partial files are left for the caller to remove.
 */
#include "core/servicebootstrap/package.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "core/base/strings.h"
#include "core/base/tool_path.h"
#include "core/selfupdate/run_command.h"
#include "core/selfupdate/sha256.h"
#include "core/servicebootstrap/internal/https_get.h"
#include "core/servicebootstrap/service_tools.h"

namespace brindlex::servicebootstrap {

namespace {

// Shortens a tool's path for messages: "/usr/bin/codesign" gives "codesign", and a name without a
// slash is returned whole.
std::string_view LastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Ten characters from A-Z and 0-9. This also keeps quotes and operators out of the requirement
// text, into which the team is inserted unescaped.
bool IsTeamIdentifier(std::string_view team) {
  if (team.size() != 10) return false;
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The response's body as a stream.
ReadFunc BodyOf(internal::httpsGet& get) {
  // Captures the response by reference, so the response must outlive the returned function;
  // downloadArchive keeps it until streaming is done.
  return [&get](char* buffer, size_t n) { return get.Read(buffer, n); };
}

}  // namespace

Tools DefaultTools() {
  return Tools{.codesign = ToolPath(kCodesignTool), .spctl = ToolPath(kSpctlTool), .open = ToolPath(kOpenTool)};
}

Result<ServiceIndex> fetchLatestIndex(const Context& ctx, const Policy& policy, const Tools& tools) {
  const std::vector<std::string> locations = DeriveServiceFeeds(policy);
  if (locations.empty()) return Fail(NewError("Brindlex Service download feed is not configured"));
  Error last;
  for (const std::string& location : locations) {
    Result<ServiceIndex> index = fetchSingleIndex(ctx, location, policy, tools);
    if (index) return index;
    last = index.error();
    // Checked after a failure, so an ended context is reported as such instead of as the network
    // error it caused, and no further location is tried.
    if (ctx.Done()) return Fail(ctx.Err());
  }
  return Fail(last);
}

Result<ServiceIndex> fetchSingleIndex(const Context& ctx, const std::string& location, const Policy& policy,
                                      const Tools& tools) {
  // The parsed URL serves as a check; the request below uses the trimmed original text.
  Result<url::URL> u = validateFeedURL(location);
  if (!u) return Fail(u.error());
  Result<std::unique_ptr<internal::httpsGet>> get =
      internal::httpsGet::Open(ctx, std::string(TrimSpace(location)), tools.request_timeout);
  if (!get) return Fail(Wrap("fetch Service index", get.error()));
  if ((*get)->status() != 200) return Fail(NewError("Service index HTTP " + std::to_string((*get)->status())));
  std::string body;
  char buffer[kCopyBufferBytes];
  // Each read asks for no more than the space left, so the body cannot grow beyond kMaxIndexBytes,
  // however much the server sends.
  while (body.size() < kMaxIndexBytes) {
    Result<size_t> n = (*get)->Read(buffer, std::min(sizeof buffer, kMaxIndexBytes - body.size()));
    if (!n) return Fail(Wrap("read Service index", n.error()));
    if (*n == 0) break;
    body.append(buffer, *n);
  }
  return decodeServiceIndex(body, location, policy.arch);
}

Error downloadArchive(const Context& ctx, const std::string& destination, const ProgressFunc& progress,
                      const ServiceIndex& index, const Tools& tools) {
  Result<std::unique_ptr<internal::httpsGet>> get =
      internal::httpsGet::Open(ctx, std::string(TrimSpace(index.url)), tools.request_timeout);
  if (!get) return Wrap("download Service archive", get.error());
  if ((*get)->status() != 200) return NewError("Service archive HTTP " + std::to_string((*get)->status()));
  return streamAndVerifyArchive(BodyOf(**get), destination, progress, index);
}

std::pair<uint64_t, Error> copyWithProgress(const WriteFunc& writer, const ReadFunc& reader, int64_t expected,
                                            const ProgressFunc& progress) {
  uint64_t count = 0;
  // Starting at -1 lets 0 per cent be reported too. With 10,000,000 bytes expected and full
  // 32,768-byte reads, the first read reports 0, the next two are silent, and the fourth, at
  // 131,072 bytes, reports 1.
  int last_percent = -1;
  char buffer[kCopyBufferBytes];
  for (;;) {
    Result<size_t> n = reader(buffer, sizeof buffer);
    if (!n) return {count, Wrap("read Service archive stream", n.error())};
    if (*n == 0) return {count, Error()};
    if (Error err = writer(std::string_view(buffer, *n)))
      return {count, Wrap("write staged Service archive", err)};
    count += *n;
    // An expected size of zero or less would break the division, so the copy then goes on without
    // progress reports. The cap at 100 covers a stream longer than expected.
    if (expected > 0 && progress) {
      const int percent = static_cast<int>(std::min<uint64_t>(count * 100 / static_cast<uint64_t>(expected), 100));
      if (percent != last_percent) {
        last_percent = percent;
        progress(percent);
      }
    }
  }
}

Error streamAndVerifyArchive(const ReadFunc& stream, const std::string& destination, const ProgressFunc& progress,
                             const ServiceIndex& index) {
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Wrap("create staged Service archive", ErrnoFailure("open", errno, destination));
  // Closes the descriptor on the early returns below; the success path disarms it.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } file{fd};
  selfupdate::Sha256 sha;
  // One byte past the largest package shows a stream that is too long.
  const uint64_t limit = static_cast<uint64_t>(kMaxPackageBytes) + 1;
  uint64_t read_so_far = 0;
  const ReadFunc limited = [&](char* buffer, size_t n) -> Result<size_t> {
    // Reports the end of the stream once the limit is used up. The count is then kMaxPackageBytes
    // + 1, which differs from any permitted index size and fails the size check, without storing
    // the rest.
    if (read_so_far >= limit) return size_t{0};
    Result<size_t> got = stream(buffer, std::min<uint64_t>(n, limit - read_so_far));
    if (got) read_so_far += *got;
    return got;
  };
  const WriteFunc writer = [&](std::string_view bytes) -> Error {
    // Hashed once per chunk, outside the write loop, so a retried or partial write does not count
    // bytes twice.
    sha.Update(bytes);
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoFailure("write", errno, destination);
      // A write may take part of the chunk: 20,000 of 32,768 bytes leaves 12,768 for the next
      // pass.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
  auto [count, err] = copyWithProgress(writer, limited, index.size, progress);
  if (err) return err;
  // Compared before the digest, so a cut-off or overlong stream gets the more telling message.
  if (count != static_cast<uint64_t>(index.size)) {
    return NewError("Service archive size " + std::to_string(count) + " differs from expected " +
                    std::to_string(index.size));
  }
  if (sha.HexDigest() != index.sha256) return NewError("Service archive SHA-256 mismatch");
  // Disarms the guard first, so the descriptor is closed once. The result is checked here because
  // some file systems report a failed write only at close.
  file.fd = -1;
  if (::close(fd) != 0) return ErrnoFailure("close", errno, destination);
  return {};
}

// The leading "=" tells codesign that the text itself is the requirement, not the name of a file.
// The team must match the signing certificate's subject.OU.
std::string serviceCodeRequirement(std::string_view team) {
  return "=identifier \"" + std::string(kServiceBundleIdentifier) +
         "\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and certificate "
         "leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = \"" +
         std::string(team) + "\"";
}

Error verifyServiceSignature(const Context& ctx, const std::string& bundle_path, const Policy& policy,
                             const Tools& tools) {
  // Refused before a tool starts, as without a valid team the requirement could not tie the bundle
  // to its publisher.
  if (!IsTeamIdentifier(policy.team)) return NewError("Service update publisher team is not configured");
  // Both checks must pass, and spctl is not run if codesign fails. Each has the whole verify
  // budget, so with the default 60 seconds the pair may take about 120.
  if (Error err = runBoundedVerify(
          ctx, tools.codesign,
          {"--verify", "--deep", "--strict", "-R", serviceCodeRequirement(policy.team), bundle_path}, tools)) {
    return err;
  }
  return runBoundedVerify(ctx, tools.spctl, {"--assess", "--type", "execute", bundle_path}, tools);
}

Error runBoundedVerify(const Context& ctx, const std::string& tool_path, const std::vector<std::string>& args,
                       const Tools& tools) {
  selfupdate::boundedRun run = selfupdate::runBounded(ctx, tool_path, args, tools.verify_budget, false);
  if (!run.failure) return {};
  // The message joins the tool's name, the failure and its trimmed error output, while the failure
  // itself is kept as the cause.
  return WithCause("verify Service bundle with " + std::string(LastComponent(tool_path)) + ": " +
                       run.failure.text() + ": " + std::string(TrimSpace(run.err)),
                   run.failure);
}

// With -g the app opens without coming to the foreground. A failure here does not undo the
// installation, since verifyAndCommit has already moved the bundle.
Error defaultLaunchServiceApp(const Context& ctx, const std::string& bundle_path, const Tools& tools) {
  selfupdate::boundedRun run = selfupdate::runBounded(ctx, tools.open, {"-g", "-a", bundle_path},
                                                      tools.launch_budget, true);
  if (!run.failure) return {};
  return WithCause("launch Brindlex Service: " + run.failure.text() + ": " + std::string(TrimSpace(run.out)),
                   run.failure);
}

}  // namespace brindlex::servicebootstrap
