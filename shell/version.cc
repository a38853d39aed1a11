/*
 * Ties the shell to the core it is linked with by comparing build stamps, and answers the version
 * argument. print_version first asks the core for its stamp, compares the reply with the shell's
 * own through same_build_information, and writes the text when they match. A mismatch therefore
 * ends in an error instead of version output.
 */
#include "shell/version.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/versioninfo/versioninfo.h"
#include "shell/core_bridge.h"

namespace brindlex::shell {

const BuildInformation& shell_build_information() {
  // The same stamp the core is linked with; compared unchanged.
  static const BuildInformation kBuild = [] {
    const versioninfo::Info& stamped = versioninfo::Stamped();
    return BuildInformation{stamped.tag, stamped.commit, stamped.build_time};
  }();
  return kBuild;
}

bool same_build_information(const json::Value& value, const BuildInformation& build) {
  if (value.kind() != json::Kind::kObject) return false;
  // A set, so a repeated key counts once: the rule is three distinct names. Together with the
  // lookups below, which need all three expected keys, this leaves no room for an unknown one.
  std::set<std::string_view> names;
  for (const json::Member& m : value.members()) names.insert(m.name);
  if (names.size() != 3) return false;
  for (auto [key, expected] : {std::pair{"tag", build.tag}, std::pair{"commit", build.commit},
                               std::pair{"build_time", build.build_time}}) {
    const json::Value* v = value.Find(key);
    if (v == nullptr || v->kind() != json::Kind::kString || v->string_value() != expected) return false;
  }
  return true;
}

Error check_core_build_information() {
  CallResult reply = call(R"({"operation":"build_information"})");
  if (!reply) return NewError(compact_json_text(reply.error()));
  Result<json::Document> doc = json::Document::Parse(*reply);
  // A reply that does not parse gives the same error as a differing stamp.
  if (!doc || !same_build_information(doc->root(), shell_build_information())) {
    return NewError("Desktop shell and embedded core build information differs");
  }
  return {};
}

std::string version_text(const BuildInformation& build) {
  std::string text;
  text.append("tag: ").append(build.tag).append("\n");
  text.append("commit: ").append(build.commit).append("\n");
  text.append("build time: ").append(build.build_time).append("\n");
  return text;
}

Result<VersionRequest> print_version(std::span<const std::string> args) {
  if (args.size() != 1 || args[0] != "--version") return VersionRequest::kNotAsked;
  if (Error err = check_core_build_information()) return Fail(err);
  std::string text = version_text(shell_build_information());
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop goes on from done: if 20 of 60 bytes are
  // taken, the next call offers the remaining 40. An interrupted call is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it; retrying instead could loop forever.
    if (n <= 0) return Fail(ErrnoFailure("write", n < 0 ? errno : EIO, "standard output"));
    done += static_cast<size_t>(n);
  }
  return VersionRequest::kPrinted;
}

}  // namespace brindlex::shell
