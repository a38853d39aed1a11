/*
 * Runs VerifyApp on real bundles built in temporary folders, first unsigned ones in fixture mode
 * and then signed ones through codesign and spctl. FixtureBundle lays out a bundle that passes; a
 * case then alters a file, the policy, the manifest or the signing authority and names the refusal
 * it expects. Plist, Record and the expected package repeat the same tag, commit, time and
 * architecture, so these must be changed together. The remaining tests call the image check, the
 * version parser and the requirement text directly.
 */
#include "core/selfupdate/verify.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "build_settings/bundle_identifier.h"
#include "build_settings/update_tools.h"
#include "core/selfupdate/internal/bundle_checks.h"
#include "core/selfupdate/internal/signing_fixture.h"
#include "core/selfupdate/run_command.h"
#include "core/selfupdate/store.h"

namespace brindlex::selfupdate {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommit = "89abcde";

// The minimum and the tag vary; the other values agree with Record. They are inserted as they are,
// without XML escaping, which lets a case put a NUL into the file.
std::string Plist(const std::string& minimum, const std::string& tag) {
  auto entry = [](const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>";
  };
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" +
         entry("CFBundleIdentifier", std::string(kBundleIdentifier)) + entry("CFBundleExecutable", "brindlex-client") +
         entry("LSMinimumSystemVersion", minimum) + entry("BrindlexCommit", kCommit) + entry("BrindlexTag", tag) +
         entry("BrindlexBuildTime", "2026-12-13 08:00:00") + entry("BrindlexArch", "x86_64") + "</dict></plist>";
}

// A binary property list of one dictionary whose one key is the given
// string object (marker and bytes) and whose value is the string "x".
std::string BinaryPlistWithKey(const std::string& key_object) {
  std::string out = "bplist00";
  std::string offsets;
  // The objects are stored in this order, and the dictionary refers to its key and value by their
  // positions 1 and 2. The explicit lengths keep bytes that a plain literal would lose at a NUL.
  for (const std::string& object : {std::string("\xD1\x01\x02", 3), key_object, std::string("\x51x", 2)}) {
    // An offset is one byte, so the file has to stay short. With a five-byte key the objects start
    // at 8, 11 and 16 and the table at 18.
    offsets.push_back(static_cast<char>(out.size()));
    out += object;
  }
  const size_t table = out.size();
  out += offsets;
  std::string trailer(32, '\0');
  trailer[6] = 1;   // offset width
  trailer[7] = 1;   // reference width
  trailer[15] = 3;  // objects
  trailer[31] = static_cast<char>(table);
  return out + trailer;
}

// The source commit is "89abcde" and 33 more digits, 40 in all, as validateApp requires. The state
// decides whether the record passes outside fixture mode.
std::string Record(const std::string& state) {
  return R"({"tag":"v1.5.0","commit":"89abcde","build_time":"2026-12-13 08:00:00","source_commit":"89abcde)" +
         std::string(33, 'b') + R"(","arch":"x86_64","source_state":")" + state + R"("})";
}

// A fixture root under the acceptance folder with one unsigned bundle around
// a small test executable.
class FixtureBundle {
 public:
  FixtureBundle() {
    fs::create_directories(std::string(kFixtureAcceptanceRoot));
    std::string templ = std::string(kFixtureAcceptanceRoot) + "test-XXXXXX";
    // mkdtemp creates the folder with mode 0700, the mode validFixtureRoot asks for.
    if (::mkdtemp(templ.data()) != nullptr) root_ = templ;
    app_ = root_ + "/Brindlex Desktop.app";
    fs::create_directories(app_ + "/Contents/MacOS");
    fs::create_directories(app_ + "/Contents/Resources");
    SetExecutable(FIXTURE_CLIENT);
    Write("Contents/Info.plist", Plist("2.28", "v1.5.0"));
    Write("Contents/Resources/icon.icns", "icon");
    Write("Contents/Resources/client-build.json", Record("development"));
    // Sets the folder modes whatever the umask was. The iterator does not visit app_ itself, hence
    // the separate call after the loop.
    for (const auto& e : fs::recursive_directory_iterator(app_)) {
      if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
    }
    ::chmod(app_.c_str(), 0755);
  }
  ~FixtureBundle() { fs::remove_all(root_); }

  void Write(const std::string& relative, const std::string& text) const {
    const std::string path = app_ + "/" + relative;
    // Starts from a new file, so nothing of an earlier one, such as its mode, carries over.
    fs::remove(path);
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the mode is set and the bundle is read.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0644);
  }
  void SetExecutable(const std::string& source) const {
    const std::string path = app_ + "/Contents/MacOS/brindlex-client";
    // copy_file fails when the target exists, and the constructor has already put an executable
    // there.
    fs::remove(path);
    fs::copy_file(source, path);
    ::chmod(path.c_str(), 0755);
  }
  // Leaves the team unset: with a test_root, verifySignature returns before it looks at the
  // publisher.
  Policy FixturePolicy() const {
    Policy p;
    p.arch = "x86_64";
    p.test_root = root_;
    return p;
  }
  const std::string& app() const { return app_; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string app_;
};

TEST(VerifyAppTest, FixtureBundleOutcomes) {
  struct Case {
    const char* name;
    void (*change)(const FixtureBundle& b, Policy& p, Package& expected);
    // Compared as a prefix, because a failing tool adds its own output after the exit status.
    // Empty means the bundle is accepted.
    const char* want;
  };
  // The rows follow the bundle through the steps of VerifyApp. The version rows sit just outside
  // the accepted range: 2.27 is below the floor of 2.28, and 99.0 is above the host. The last row
  // reaches the same folder through "/../", so it is refused for its spelling and not for its
  // place.
  for (const Case& c : std::vector<Case>{
           {"a complete fixture bundle", [](const FixtureBundle&, Policy&, Package&) {}, ""},
           {"version output without its last line feed",
            [](const FixtureBundle& b, Policy&, Package&) { b.SetExecutable(FIXTURE_CLIENT_NO_NEWLINE); },
            "Desktop update executable version differs from signed metadata"},
           {"an executable that loads from its own folder",
            [](const FixtureBundle& b, Policy&, Package&) { b.SetExecutable(FIXTURE_CLIENT_ORIGIN_RPATH); },
            "Desktop update requires a non-system runtime dependency"},
           {"another build than the manifest's",
            [](const FixtureBundle&, Policy&, Package& e) { e.build.build_time = "2026-12-14 08:00:00"; },
            "Desktop update signed build differs from manifest"},
           {"a minimum system version above the host's",
            [](const FixtureBundle& b, Policy&, Package&) { b.Write("Contents/Info.plist", Plist("99.0", "v1.5.0")); },
            "Desktop bundle minimum macOS is unsupported on this host"},
           {"a minimum system version below the floor",
            [](const FixtureBundle& b, Policy&, Package&) { b.Write("Contents/Info.plist", Plist("2.27", "v1.5.0")); },
            "Desktop bundle minimum macOS is unsupported on this host"},
           {"property list build keys differ",
            [](const FixtureBundle& b, Policy&, Package&) { b.Write("Contents/Info.plist", Plist("2.28", "v1.5.1")); },
            "Desktop bundle version differs from its build record"},
           {"a build key holding a NUL character",
            [](const FixtureBundle& b, Policy&, Package&) {
              // The length of 7 keeps the NUL after the six characters of the tag. The expected
              // text is that of the key comparison, so plutil has to get through this file.
              b.Write("Contents/Info.plist", Plist("2.28", std::string("v1.5.0\0", 7)));
            },
            "Desktop bundle version differs from its build record"},
           // libplist asserts when it reads a UTF-16 key holding U+0000 and
           // cuts an ASCII one at its NUL: both refused before that.
           {"a binary property list with a UTF-16 key holding U+0000",
            [](const FixtureBundle& b, Policy&, Package&) {
              // The length is given because the bytes contain NULs; a plain literal would end at
              // the first one.
              b.Write("Contents/Info.plist", BinaryPlistWithKey(std::string("\x62\x00K\x00\x00", 5)));
            },
            "Desktop update verifier plutil: exit status 1: "},
           {"a binary property list with an ASCII key holding NUL",
            [](const FixtureBundle& b, Policy&, Package&) {
              b.Write("Contents/Info.plist", BinaryPlistWithKey(std::string("\x53K\0K", 4)));
            },
            "Desktop update verifier plutil: exit status 1: "},
           {"a property list that is not one",
            [](const FixtureBundle& b, Policy&, Package&) { b.Write("Contents/Info.plist", "not a plist"); },
            "Desktop update verifier plutil: exit status 1: "},
           {"another architecture", [](const FixtureBundle&, Policy& p, Package&) { p.arch = "arm64"; },
            "Desktop app source or architecture mismatch"},
           {"a development build outside fixture mode",
            [](const FixtureBundle&, Policy& p, Package&) { p.test_root.clear(); },
            "Desktop self-update requires a clean candidate build"},
           {"a nine-character team",
            [](const FixtureBundle& b, Policy& p, Package&) {
              // Clearing test_root ends fixture mode, and a "development" record would then be
              // refused before the team is looked at. The clean record lets the case reach the
              // publisher check, where nine characters are one too few.
              b.Write("Contents/Resources/client-build.json", Record("clean"));
              p.test_root.clear();
              p.team = "ZQ3RW8XM5";
            },
            "Desktop update publisher is not configured"},
           {"another source commit than the manifest's",
            [](const FixtureBundle&, Policy&, Package& e) { e.source_commit = kCommit + std::string(33, 'c'); },
            "Desktop update signed build differs from manifest"},
           {"a build record of 131,072 bytes",
            [](const FixtureBundle& b, Policy&, Package&) {
              const std::string record = Record("development");
              // Spaces after the JSON leave it valid, so this record is exactly as long as the
              // limit and still decodes.
              b.Write("Contents/Resources/client-build.json", record + std::string(131072 - record.size(), ' '));
            },
            ""},
           {"a build record of 131,073 bytes",
            [](const FixtureBundle& b, Policy&, Package&) {
              const std::string record = Record("development");
              // One byte past the limit. The content would still decode, so the refusal comes from
              // the size alone.
              b.Write("Contents/Resources/client-build.json", record + std::string(131073 - record.size(), ' '));
            },
            "Desktop build record exceeds budget"},
           // "Brindlex" is a prefix of the bundle's own folder name, but the
           // bundle is not inside it.
           {"a fixture root whose name is a prefix of the bundle's folder",
            [](const FixtureBundle& b, Policy& p, Package&) {
              // After the shared prefix the bundle's path goes on with a space and not a slash, so
              // Within answers false. The folder is created with mode 0700 to get past
              // validFixtureRoot first.
              p.test_root = b.root() + "/Brindlex";
              ::mkdir(p.test_root.c_str(), 0700);
            },
            "unsigned Desktop update fixture escaped its owned root"},
           {"a fixture root outside the acceptance folder",
            [](const FixtureBundle& b, Policy& p, Package&) { p.test_root = b.root() + "/../" + fs::path(b.root()).filename().string(); },
            "Desktop update fixture requires its canonical acceptance root"},
       }) {
    // A new bundle for every row, removed at the end of the iteration, so one row's change cannot
    // affect the next.
    FixtureBundle bundle;
    Policy policy = bundle.FixturePolicy();
    Package expected;
    // The same values as Record and Plist write. A row that changes one of them here tests the
    // comparison with the manifest.
    expected.build = {"v1.5.0", kCommit, "2026-12-13 08:00:00"};
    expected.source_commit = kCommit + std::string(33, 'b');
    expected.arch = "x86_64";
    c.change(bundle, policy, expected);
    Result<App> app = VerifyApp(Context::Background(), bundle.app(), &expected, policy);
    if (*c.want == '\0') {
      ASSERT_TRUE(app) << c.name << ": " << app.error().text();
      // The digest is computed from the file again, which shows that the answer carries the
      // measured value.
      EXPECT_EQ(app->executable_sha256, fileSHA(bundle.app() + "/Contents/MacOS/brindlex-client").value());
      EXPECT_EQ(app->build, expected.build);
    } else {
      ASSERT_FALSE(app) << c.name;
      EXPECT_TRUE(app.error().text().starts_with(c.want)) << c.name << ": " << app.error().text();
    }
  }
}

// Signed bundles through the codesign and spctl stand-ins: the seal made by
// the signing tool with a leaf of a throw-away authority, verified against
// its root only.
TEST(VerifyAppTest, SignedBundleOutcomes) {
  constexpr const char* kTeam = "ZQ3RW8XM5P";
  const std::string codesign_failed = "Desktop update verifier codesign: exit status 1: ";
  struct Case {
    const char* name;
    // Runs after the bundle has been sealed, so a file it writes breaks the seal.
    void (*change)(const FixtureBundle& b, internal::SigningAuthority& ca, Policy& p);
    // These defaults let the accepted row leave them out; an empty want_prefix means success.
    std::string identifier = std::string(kBundleIdentifier);
    std::string want_prefix = "";
    std::string want_reason = "";
  };
  for (const Case& c : std::vector<Case>{
           {"a bundle sealed by the trusted authority", [](const FixtureBundle&, internal::SigningAuthority&, Policy&) {}},
           {"one changed byte in a resource",
            [](const FixtureBundle& b, internal::SigningAuthority&, Policy&) { b.Write("Contents/Resources/icon.icns", "icoN"); },
            std::string(kBundleIdentifier), codesign_failed, "a sealed resource is missing or invalid"},
           {"an added file",
            [](const FixtureBundle& b, internal::SigningAuthority&, Policy&) { b.Write("Contents/Resources/extra.txt", "x"); },
            std::string(kBundleIdentifier), codesign_failed, "a sealed resource is missing or invalid"},
           {"another team than the signer's OU",
            [](const FixtureBundle&, internal::SigningAuthority&, Policy& p) { p.team = "ABCDE12345"; },
            std::string(kBundleIdentifier), codesign_failed, "certificate leaf[subject.OU] = \"ABCDE12345\""},
           {"another identifier", [](const FixtureBundle&, internal::SigningAuthority&, Policy&) {},
            "com.example.other", codesign_failed, "identifier \"" + std::string(kBundleIdentifier) + "\""},
           {"a root that is not trusted",
            [](const FixtureBundle&, internal::SigningAuthority& ca, Policy&) {
              // Replaces the configured anchors by the root of a second authority, so the seal is
              // intact but its chain no longer ends at a configured root. The ASSERT leaves just
              // this lambda when it fails, not the whole test.
              internal::SigningAuthority other(/*install=*/false);
              ASSERT_EQ(other.error(), "");
              std::filesystem::copy_file(other.trust_folder() + "/anchors.pem", ca.trust_folder() + "/anchors.pem",
                                         std::filesystem::copy_options::overwrite_existing);
            },
            std::string(kBundleIdentifier), codesign_failed, "code signature chain is not trusted"},
           {"no trusted root configured",
            [](const FixtureBundle&, internal::SigningAuthority& ca, Policy&) {
              // Without an anchors file the verification has to fail; it must not fall back to
              // accepting any chain.
              std::filesystem::remove(ca.trust_folder() + "/anchors.pem");
            },
            std::string(kBundleIdentifier), codesign_failed, "no trusted signing root"},
           {"a denied leaf serial",
            [](const FixtureBundle&, internal::SigningAuthority& ca, Policy&) {
              // The leaf's serial stands on the second line, so the lookup has to go past the
              // first entry. The expected prefix names spctl, which runs after codesign, so the
              // seal itself has passed.
              std::ofstream(ca.trust_folder() + "/denied-serials") << "01\n" << ca.Serial("leaf");
            },
            std::string(kBundleIdentifier), "Desktop update verifier spctl: exit status 1: ",
            "the signing certificate is denied"},
       }) {
    internal::SigningAuthority ca;
    ca.MakeLeaf("leaf", kTeam);
    ASSERT_EQ(ca.error(), "") << c.name;
    FixtureBundle bundle;
    // Written before signing, because a later change to the record would break the seal. It has to
    // say "clean", since the policy below is not in fixture mode.
    bundle.Write("Contents/Resources/client-build.json", Record("clean"));
    Policy policy = bundle.FixturePolicy();
    // Without this, verifySignature would take the fixture branch and neither signing tool would
    // run.
    policy.test_root.clear();
    policy.team = kTeam;
    ASSERT_EQ(ca.Sign(bundle.app(), c.identifier, kTeam, "leaf"), "") << c.name;
    c.change(bundle, ca, policy);
    // No manifest is passed, so the outcome depends on the bundle and its signature.
    Result<App> app = VerifyApp(Context::Background(), bundle.app(), nullptr, policy);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(app) << c.name << ": " << app.error().text();
    } else {
      ASSERT_FALSE(app) << c.name;
      // The prefix shows which tool refused and the reason below why, so a row cannot pass through
      // a failure of another kind.
      EXPECT_TRUE(app.error().text().starts_with(c.want_prefix)) << c.name << ": " << app.error().text();
      EXPECT_NE(app.error().text().find(c.want_reason), std::string::npos) << c.name << ": " << app.error().text();
    }
  }
}

// The execution policy refuses a leaf without the release-signer marker even
// when the requirement would not ask for it.
TEST(VerifyAppTest, PolicyWantsTheLeafMarker) {
  internal::SigningAuthority ca;
  // A leaf like the others but without the marker, the one thing the two tools judge differently
  // below.
  ca.MakeLeaf("plain", "ZQ3RW8XM5P", /*marker=*/false);
  ASSERT_EQ(ca.error(), "");
  FixtureBundle bundle;
  ASSERT_EQ(ca.Sign(bundle.app(), std::string(kBundleIdentifier), "ZQ3RW8XM5P", "plain"), "");
  // The tool is called directly: through VerifyApp the designated requirement would stop this
  // bundle at codesign, before the execution policy is asked.
  Result<std::string> out = runCommand(Context::Background(), std::string(kSpctlTool),
                                       {"--assess", "--type", "execute", bundle.app()});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("no release signer"), std::string::npos) << out.error().text();
  // The same seal passes codesign when the requirement does not name the marker.
  Result<std::string> plain = runCommand(
      Context::Background(), std::string(kCodesignTool),
      {"--verify", "--deep", "--strict", "-R", "=identifier \"" + std::string(kBundleIdentifier) + "\"", bundle.app()});
  // Success here shows that the seal is intact, so the refusal above is the policy's own.
  EXPECT_TRUE(plain) << plain.error().text();
}

// The executable carries a minimum of its own, apart from the property list. Host 2.36.0 satisfies
// it and 2.28.0 does not, although 2.28.0 meets the floor for the declared minimum; checking the
// property list alone would let such a bundle through.
TEST(VerifyAppTest, MinimumVersionOfTheImage) {
  const SystemVersion host{2, 36, 0};
  EXPECT_FALSE(internal::verifyImageWithHost(FIXTURE_CLIENT, "x86_64", host));
  EXPECT_EQ(internal::verifyImageWithHost(FIXTURE_CLIENT, "arm64", host).text(),
            "Desktop executable architecture or image type mismatch");
  EXPECT_EQ(internal::verifyImageWithHost(FIXTURE_CLIENT, "x86_64", SystemVersion{2, 28, 0}).text(),
            "Desktop executable minimum macOS is unsupported on this host");
}

// The line feed after "13.0.1" is trimmed, as a command's output ends in one. 4294967296 is one
// more than 32 bits hold and is reported as out of range, while "x" is a syntax failure; a wrong
// number of parts or an empty part gives the short message.
TEST(VerifyAppTest, ParseSystemVersion) {
  struct Case {
    const char* text;
    SystemVersion want;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"14.5", {14, 5, 0}, ""},
           {"13.0.1\n", {13, 0, 1}, ""},
           {"14", {}, "invalid macOS version \"14\""},
           {"14..1", {}, "invalid macOS version \"14..1\""},
           {"14.5.1.2", {}, "invalid macOS version \"14.5.1.2\""},
           {"14.x", {}, "invalid macOS version \"14.x\": strconv.ParseUint: parsing \"x\": invalid syntax"},
           {"4294967296.0", {}, "invalid macOS version \"4294967296.0\": strconv.ParseUint: parsing \"4294967296\": value out of range"},
       }) {
    Result<SystemVersion> v = parseMacOSVersion(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(compareMacOSVersion(*v, c.want), 0) << c.text;
    } else {
      // A text accepted by mistake yields "" here, so it shows up as a mismatch with the expected
      // error.
      EXPECT_EQ(v ? "" : v.error().text(), c.error);
    }
  }
  // The major number decides first: 13.0.0 is above 12.99.99 although both later parts are
  // smaller.
  EXPECT_EQ(compareMacOSVersion({13, 0, 0}, {12, 99, 99}), 1);
}

// Compares the whole text, since codesign receives it as it stands and a lost clause would loosen
// the check without any error.
TEST(VerifyAppTest, DesignatedRequirement) {
  EXPECT_EQ(designatedRequirement("ZQ3RW8XM5P"),
            "=identifier \"" + std::string(kBundleIdentifier) +
                "\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and certificate "
                "leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = \"ZQ3RW8XM5P\"");
}

}  // namespace
}  // namespace brindlex::selfupdate
