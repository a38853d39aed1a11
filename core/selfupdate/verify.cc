/*
 * Decides whether a bundle on disk is a build this host can run and answers its identity.
 * VerifyApp drives the steps in a fixed order and stops at the first failure: file tree, build
 * record, manifest, host version, property list, executable image, signature and, last, the
 * executable's own version output. The App read from the build record is what the later steps
 * compare with. A test_root in the policy turns on fixture mode, which accepts development builds
 * and replaces the signature checks by containment in a private folder.
 */
#include "core/selfupdate/verify.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "build_settings/bundle_identifier.h"
#include "build_settings/update_tools.h"
#include "core/base/json.h"
#include "core/base/strings.h"
#include "core/base/tool_path.h"
#include "core/selfupdate/bundle_tree.h"
#include "core/selfupdate/internal/bundle_checks.h"
#include "core/selfupdate/run_command.h"
#include "core/selfupdate/store.h"

namespace brindlex::selfupdate {

namespace {

// 128 KiB. readAppRecord reads up to one byte more, which is how it tells a full record from an
// oversized one.
constexpr size_t kMaxBuildRecordBytes = 131072;
constexpr std::string_view kExecutableName = "brindlex-client";

bool IsLowerHex40(std::string_view text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Letters and digits only, so the team cannot end the quoted string it is placed in by
// designatedRequirement.
bool IsTeam(std::string_view team) {
  return team.size() == 10 && team.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string_view::npos;
}

// Whether path is root itself or lies below it; both clean and absolute.
bool Within(const std::string& path, const std::string& root) {
  // Without the test for a slash "/r/ab" would count as inside "/r/a": it starts with the root,
  // but the next character is 'b'. The index is in range because a path that starts with root and
  // differs from it is longer.
  return path == root || (path.starts_with(root) && (root.ends_with('/') || path[root.size()] == '/'));
}

}  // namespace

const ToolPaths& DefaultToolPaths() {
  // Built on the first call and deliberately left undeleted, so the reference stays valid even
  // while other static objects are destroyed at exit.
  static const ToolPaths* const tools = new ToolPaths{
      .sw_vers = ToolPath(kSwVersTool),
      .plutil = ToolPath(kPlutilTool),
      .codesign = ToolPath(kCodesignTool),
      .spctl = ToolPath(kSpctlTool),
  };
  return *tools;
}

Result<App> readAppRecord(const std::string& bundle) {
  const std::string path = bundle + "/" + std::string(kBuildRecordPath);
  // O_NOFOLLOW refuses a symbolic link in place of the record. The checks below use fstat on this
  // descriptor, so they judge the same file that is then read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoFailure("open", errno, path));
  File file(fd);
  struct stat st;
  // A braced list is evaluated from left to right, so errno is read before Close can change it.
  if (::fstat(fd, &st) != 0) return Fail(Join({ErrnoFailure("stat", errno, path), file.Close()}));
  if (!S_ISREG(st.st_mode) || !owned(st) || !singleLink(st)) {
    return Fail(Join({NewError("unsafe Desktop build record"), file.Close()}));
  }
  std::string text;
  char buffer[16384];
  Error err;
  // With 131072 bytes read, the loop asks for one more: end of file means the record just fits,
  // and a byte makes 131073 and ends the loop.
  while (text.size() <= kMaxBuildRecordBytes) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, kMaxBuildRecordBytes + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = ErrnoFailure("read", errno, path);
    // Stops at the end of the file and on failure alike; err tells the two apart.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!err && text.size() > kMaxBuildRecordBytes) err = NewError("Desktop build record exceeds budget");
  App app;
  if (!err) {
    Result<json::Document> doc = json::Document::Parse(text);
    Error decoded = doc ? json::Decode(doc->root(), app) : doc.error();
    if (decoded) err = WithCause("decode Desktop build record: " + decoded.text(), decoded);
  }
  // A failed close also refuses the record, even when it was decoded.
  if (Error joined = Join({err, file.Close()})) return Fail(joined);
  return app;
}

// The short commit must begin the 40-digit source commit, so the two cannot name different
// sources. Fixture mode accepts "development" as well as "clean".
Error validateApp(const App& app, std::string_view arch, bool fixture) {
  if (Error err = app.build.validate()) return err;
  if (app.arch != arch || !IsLowerHex40(app.source_commit) || !app.source_commit.starts_with(app.build.commit)) {
    return NewError("Desktop app source or architecture mismatch");
  }
  if (app.source_state != "clean" && !(fixture && app.source_state == "development")) {
    return NewError("Desktop self-update requires a clean candidate build");
  }
  return {};
}

Result<SystemVersion> parseMacOSVersion(std::string_view text) {
  // Quoted before trimming, so an error shows the text as it was received, line feed included.
  const std::string quoted = GoQuote(text);
  std::string_view rest = TrimSpace(text);
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = rest.find('.');
    // After the last dot the length is npos, which takes the whole rest. "14..1" gives an empty
    // middle part, refused below without a parse message.
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() < 2 || parts.size() > 3) return Fail(NewError("invalid macOS version " + quoted));
  // A missing third part stays 0, so "14.5" equals 14.5.0.
  uint32_t numbers[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return Fail(NewError("invalid macOS version " + quoted));
    auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), numbers[i]);
    if (ec == std::errc::result_out_of_range) {
      return Fail(NewError("invalid macOS version " + quoted + ": strconv.ParseUint: parsing " + GoQuote(parts[i]) +
                           ": value out of range"));
    }
    // A part must be digits to its end: "x" fails in from_chars itself, while "5x" parses as 5 and
    // is caught because the end is not reached.
    if (ec != std::errc() || end != parts[i].data() + parts[i].size() || parts[i].front() == '+') {
      return Fail(NewError("invalid macOS version " + quoted + ": strconv.ParseUint: parsing " + GoQuote(parts[i]) +
                           ": invalid syntax"));
    }
  }
  return SystemVersion{numbers[0], numbers[1], numbers[2]};
}

int compareMacOSVersion(const SystemVersion& a, const SystemVersion& b) {
  const auto order = a <=> b;
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// The leading "=" tells codesign that the argument is the requirement itself and not the name of a
// file. The team goes in without escaping, so callers check its form first.
std::string designatedRequirement(std::string_view team) {
  return "=identifier \"" + std::string(kBundleIdentifier) +
         "\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and certificate "
         "leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = \"" +
         std::string(team) + "\"";
}

Error validFixtureRoot(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return ErrnoFailure("lstat", errno, path);
  // Comparing with the resolved path refuses links, ".." and a trailing slash. It also gives the
  // prefix test its meaning, since a path with ".." could start with the folder and still lead out
  // of it.
  if (path != resolved || !path.starts_with(kFixtureAcceptanceRoot)) {
    return NewError("Desktop update fixture requires its canonical acceptance root");
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrnoFailure("lstat", errno, path);
  // The mask includes the set-id and sticky bits, so mode 01700 is refused as well.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || !owned(st)) {
    return NewError("Desktop update fixture root must be owned and private");
  }
  return {};
}

namespace internal {

Result<SystemVersion> currentHostMacOSVersion(const Context& ctx, const ToolPaths& tools) {
  Result<std::string> out = runCommand(ctx, tools.sw_vers, {"-productVersion"});
  if (!out) return Fail(out.error());
  return parseMacOSVersion(*out);
}

Error verifyPlistWithHost(const Context& ctx, const std::string& bundle, const App& app, const SystemVersion& host,
                          const ToolPaths& tools) {
  // "-o -" sends the JSON to standard output; without it plutil would overwrite the bundle's own
  // file.
  Result<std::string> out =
      runCommand(ctx, tools.plutil, {"-convert", "json", "-o", "-", bundle + "/" + std::string(kInfoPlistPath)});
  if (!out) return out.error();
  return checkBundleIdentity(*out, app, host);
}

Error checkBundleIdentity(std::string_view plist_json, const App& app, const SystemVersion& host) {
  Result<json::Document> doc = json::Document::Parse(plist_json);
  // A property list can parse and still be an array or a string; it is refused here, before keys
  // are looked up.
  Error decoded = !doc ? doc.error()
                  : doc->root().kind() != json::Kind::kObject
                      ? NewError("json: cannot unmarshal " + std::string(json::KindName(doc->root().kind())) +
                                 " into an object")
                      : Error();
  if (decoded) return WithCause("decode Desktop bundle identity: " + decoded.text(), decoded);
  const json::Value& plist = doc->root();
  // An absent key and one that holds no string both give nullopt, which equals no string, so
  // either counts as a mismatch below.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = plist.Find(key);
    if (v == nullptr || v->kind() != json::Kind::kString) return std::nullopt;
    return v->string_value();
  };
  if (text("CFBundleIdentifier") != std::string(kBundleIdentifier) ||
      text("CFBundleExecutable") != std::string(kExecutableName)) {
    return NewError("Desktop bundle identity mismatch");
  }
  // A missing minimum becomes "", which does not parse. The order of the tests matters: the
  // version is read only once the parse has succeeded. The accepted range includes both ends.
  Result<SystemVersion> minimum = parseMacOSVersion(text("LSMinimumSystemVersion").value_or(""));
  if (!minimum || *minimum < kMinimumSystemVersion || *minimum > host) {
    return NewError("Desktop bundle minimum macOS is unsupported on this host");
  }
  if (text("BrindlexCommit") != app.build.commit || text("BrindlexTag") != app.build.tag ||
      text("BrindlexBuildTime") != app.build.build_time || text("BrindlexArch") != app.arch) {
    return NewError("Desktop bundle version differs from its build record");
  }
  return {};
}

Error verifySignature(const Context& ctx, const std::string& bundle, const Policy& policy, const ToolPaths& tools) {
  if (!policy.test_root.empty()) {
    if (Error err = validFixtureRoot(policy.test_root)) return err;
    Result<std::string> location = canonicalLocation(bundle);
    // Within compares text, so the bundle needs the same resolved form that validFixtureRoot has
    // just demanded of the root.
    if (!location) return location.error();
    if (!Within(*location, policy.test_root)) return NewError("unsigned Desktop update fixture escaped its owned root");
    return {};
  }
  if (!IsTeam(policy.team)) return NewError("Desktop update publisher is not configured");
  // The requirement ties the seal to this identifier and team; spctl then asks the system's
  // execution policy, which can still deny a bundle that codesign accepts.
  Result<std::string> signature =
      runCommand(ctx, tools.codesign, {"--verify", "--deep", "--strict", "-R", designatedRequirement(policy.team), bundle});
  if (!signature) return signature.error();
  Result<std::string> assessment = runCommand(ctx, tools.spctl, {"--assess", "--type", "execute", bundle});
  if (!assessment) return assessment.error();
  return {};
}

Result<App> executableIdentity(const Context& ctx, const std::string& bundle, const App& app) {
  const std::string executable = bundle + "/" + std::string(kExecutablePath);
  // Taken before the executable runs, so the digest describes the file as it was before its own
  // code had a chance to act.
  Result<std::string> digest = fileSHA(executable);
  if (!digest) return Fail(digest.error());
  Result<std::string> out = runCommand(ctx, executable, {"--version"});
  if (!out) return Fail(out.error());
  const std::string want =
      "tag: " + app.build.tag + "\ncommit: " + app.build.commit + "\nbuild time: " + app.build.build_time + "\n";
  // An exact match, final line feed included; additional output is refused too.
  if (*out != want) return Fail(NewError("Desktop update executable version differs from signed metadata"));
  App identity = app;
  identity.executable_sha256 = *digest;
  return identity;
}

}  // namespace internal

// The order is part of the contract: the candidate's own code runs in the last step, after its
// tree, record, property list, image and signature have passed. A null expected skips the
// comparison with the manifest and nothing else.
Result<App> VerifyApp(const Context& ctx, const std::string& bundle, const Package* expected, const Policy& policy,
                      const ToolPaths& tools) {
  if (Error err = verifyTree(bundle)) return Fail(err);
  Result<App> app = readAppRecord(bundle);
  if (!app) return app;
  if (Error err = validateApp(*app, policy.arch, !policy.test_root.empty())) return Fail(err);
  // Done before a system tool is started, so a bundle of another build is refused without running
  // anything.
  if (expected != nullptr && (app->build != expected->build || app->source_commit != expected->source_commit ||
                              app->arch != expected->arch)) {
    return Fail(NewError("Desktop update signed build differs from manifest"));
  }
  Result<SystemVersion> host = internal::currentHostMacOSVersion(ctx, tools);
  if (!host) return Fail(host.error());
  if (Error err = internal::verifyPlistWithHost(ctx, bundle, *app, *host, tools)) return Fail(err);
  if (Error err = internal::verifyImageWithHost(bundle + "/" + std::string(kExecutablePath), policy.arch, *host)) {
    return Fail(err);
  }
  if (Error err = internal::verifySignature(ctx, bundle, policy, tools)) return Fail(err);
  return internal::executableIdentity(ctx, bundle, *app);
}

}  // namespace brindlex::selfupdate
