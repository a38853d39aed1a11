/*
 * Pins down how update records are compared, checked, tidied for display and written as JSON. Most
 * tests walk a table of cases; the validation and identity tests start from RunningApp and
 * ValidPackage, a matching pair in which the package is newer than the running build, and then
 * change a field to reach one refusal. Refusals are compared by their full text, so rewording an
 * error in the records code shows up here too.
 */
#include "core/selfupdate/update_records.h"

#include <gtest/gtest.h>

#include "build_settings/bundle_identifier.h"
#include "core/selfupdate/update_errors.h"

namespace brindlex::selfupdate {
namespace {

// False has several meanings: equal, above, or a side that is not a triplet. "1.2" against "1.3.0"
// and "1.+2.3" against "2.0.0" would be true under a lenient parser, so these rows show that a
// malformed version is refused and not read as a smaller one. The last two rows mark the 64-bit
// limit: 18446744073709551615 still parses, one more does not.
TEST(SemverTest, BelowComparesNumbersOfTriplets) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool below;
  };
  for (const Case& c : std::vector<Case>{
           {"numbers, not text", "v1.2.3", "1.10.0", true},
           {"equal", "1.2.3", " v1.2.3 ", false},
           {"above", "2.0.0", "1.99.99", false},
           {"patch decides last", "1.2.3", "1.2.4", true},
           {"two parts are no triplet", "1.2", "1.3.0", false},
           {"four parts are no triplet", "1.2.3", "1.2.3.4", false},
           {"a build without a tag is never below", "---", "9.9.9", false},
           {"a sign is no digit", "1.+2.3", "2.0.0", false},
           {"too large for 64 bits", "1.2.3", "18446744073709551616.0.0", false},
           {"largest 64-bit number", "1.2.3", "18446744073709551615.0.0", true},
       }) {
    EXPECT_EQ(isSemverBelow(c.a, c.b), c.below) << c.name;
  }
}

// The minimum version outranks the reminder word: v1.1.9 under a minimum of v1.2.0 gives
// "required" although the package says "normal". Running the minimum itself is not below it, and
// "1.3" is no triplet, so neither raises the level.
TEST(PackageTest, EffectiveReminderLevel) {
  struct Case {
    const char* name;
    const char* reminder;
    const char* min_version;
    const char* running_tag;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"padded upper case", " IMPORTANT ", "", "v1.0.0", "important"},
           {"required as written", "required", "", "v1.0.0", "required"},
           {"unknown word", "urgent", "", "v1.0.0", "normal"},
           {"empty", "", "", "v1.0.0", "normal"},
           {"below the minimum", "normal", "v1.2.0", "v1.1.9", "required"},
           {"at the minimum", "normal", "v1.2.0", "v1.2.0", "normal"},
           {"a two-part minimum never requires", "", "1.3", "v1.2.0", "normal"},
       }) {
    Package package;
    package.reminder_level = c.reminder;
    package.min_supported_version = c.min_version;
    // The comparison with the minimum rests on the tag; commit and build time are the same in
    // every row.
    EXPECT_EQ(package.EffectiveReminderLevel(Build{c.running_tag, "abcdef0", "2026-01-01 00:00:00"}), c.want)
        << c.name;
  }
}

// Controls go before the 280 characters are counted, and the trim comes after the cut. With 279
// z's and " tail" the 280th character is the space, so the cut ends in a space and the trim leaves
// 279.
TEST(PackageTest, SanitizedReleaseNotes) {
  struct Case {
    const char* name;
    std::string notes;
    std::string want;
  };
  // Literals such as "\x07" "c" are split because a hex escape takes in every hex digit that
  // follows it; joined, the c would become part of the escape.
  for (const Case& c : std::vector<Case>{
           {"line breaks become spaces, other controls go", "a\r\nb\x07" "c", "a  bc"},
           {"trimmed before and after", " \t x\t \n", "x"},
           {"C1 controls and DEL go", "a\x7f\xc2\x85" "b", "ab"},
           {"an invalid byte is one replacement character", "a\xff", "a\xef\xbf\xbd"},
           {"280 characters kept", std::string(300, 'x'), std::string(280, 'x')},
           {"dropped characters do not count", std::string(10, '\x01') + std::string(285, 'y'), std::string(280, 'y')},
           {"a cut before trailing space trims it", std::string(279, 'z') + " tail", std::string(279, 'z')},
       }) {
    Package package;
    package.release_notes = c.notes;
    EXPECT_EQ(package.SanitizedReleaseNotes(), c.want) << c.name;
  }
}


const Build kRunning{"v1.4.0", "0123456", "2026-12-12 18:12:46"};

// Seven digits and 33 more make the 40 of a full source commit that begins with the build's
// commit.
App RunningApp() {
  return App{.build = kRunning,
             .source_commit = "0123456" + std::string(33, 'a'),
             .arch = "arm64",
             .source_state = "clean",
             .executable_sha256 = std::string(64, 'e')};
}

// Passes validate against RunningApp on "arm64": its build time is the later one and its source
// commit differs. It is returned by value, so a change made by one case does not reach the next.
Package ValidPackage() {
  Package p;
  p.format = 1;
  p.product = std::string(kBundleIdentifier);
  p.arch = "arm64";
  p.source_commit = "89abcde" + std::string(33, 'b');
  p.build = {"v1.5.0", "89abcde", "2026-12-13 08:00:00"};
  p.url = "https://example.test/a.zip";
  p.sha256 = std::string(64, 'f');
  p.size = 10;
  return p;
}

// The commit rows mark the bounds: 7 and 40 lower-case hex digits pass, 6 and 41 do not. A tag
// needs its "v" here, although isSemverBelow also reads "1.10.0". Time failures tell a wrong value
// from a wrong shape: hour 24 is out of range, while the form with "T" and "Z" cannot be parsed.
TEST(BuildTest, Validate) {
  struct Case {
    const char* name;
    Build build;
    const char* want;  // empty: valid
  };
  const char* kIdentity = "invalid Desktop update build identity";
  for (const Case& c : std::vector<Case>{
           {"release", {"v1.2.3", "abcdef0", "2026-12-12 18:12:46"}, ""},
           {"no tag", {"---", "abcdef0", "2026-12-12 18:12:46"}, ""},
           {"a fraction of a second", {"---", "abcdef0", "2026-12-12 18:12:46.125"}, ""},
           {"40 hex digits", {"---", std::string(40, 'a'), "2026-12-12 18:12:46"}, ""},
           {"three numbers without v", {"1.2.3", "abcdef0", "2026-12-12 18:12:46"}, kIdentity},
           {"a tag of dashes only", {"--", "abcdef0", "2026-12-12 18:12:46"}, kIdentity},
           {"six hex digits", {"---", "abcdef", "2026-12-12 18:12:46"}, kIdentity},
           {"upper-case hex", {"---", "ABCDEF0", "2026-12-12 18:12:46"}, kIdentity},
           {"41 hex digits", {"---", std::string(41, 'a'), "2026-12-12 18:12:46"}, kIdentity},
           {"February 30", {"---", "abcdef0", "2026-02-30 10:00:00"},
            "parse Desktop update UTC build time: day out of range"},
           {"February 29 of a leap year", {"---", "abcdef0", "2028-02-29 10:00:00"}, ""},
           {"hour 24", {"---", "abcdef0", "2026-02-01 24:00:00"},
            "parse Desktop update UTC build time: hour out of range"},
           {"RFC 3339 form", {"---", "abcdef0", "2026-02-01T10:00:00Z"},
            "parse Desktop update UTC build time: cannot parse build time"},
       }) {
    // No error has an empty text, so one comparison serves the valid and the refused rows.
    EXPECT_EQ(c.build.validate().text(), c.want) << c.name;
  }
}

TEST(PackageTest, Validate) {
  const char* kMismatch = "Desktop update product, architecture or source identity mismatch";
  const char* kArchive = "invalid Desktop update archive size or digest";
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; they use
    // namespace-scope constants such as kRunning.
    void (*change)(Package& p);
    std::string want;  // empty: acceptable
  };
  for (const Case& c : std::vector<Case>{
           {"acceptable", [](Package&) {}, ""},
           {"largest size", [](Package& p) { p.size = kMaxPackageSize; }, ""},
           {"size 0", [](Package& p) { p.size = 0; }, kArchive},
           {"one byte over 512 MiB", [](Package& p) { p.size = kMaxPackageSize + 1; }, kArchive},
           {"upper-case digest", [](Package& p) { p.sha256 = std::string(64, 'F'); }, kArchive},
           {"source commit not beginning with the commit",
            [](Package& p) { p.source_commit = std::string(40, 'c'); }, kMismatch},
           {"format 2", [](Package& p) { p.format = 2; }, kMismatch},
           {"another product", [](Package& p) { p.product = "com.example.other"; }, kMismatch},
           {"another architecture", [](Package& p) { p.arch = "x86_64"; }, kMismatch},
           {"bad build identity", [](Package& p) { p.build.tag = "1.5.0"; }, "invalid Desktop update build identity"},
           {"same build time", [](Package& p) { p.build.build_time = kRunning.build_time; },
            "Desktop update is not newer than the installed build"},
           {"older", [](Package& p) { p.build.build_time = "2025-01-01 00:00:00"; },
            "Desktop update is not newer than the installed build"},
       }) {
    Package p = ValidPackage();
    c.change(p);
    // An equal build time is refused like an older one: the package must be strictly newer.
    EXPECT_EQ(p.validate(RunningApp(), "arm64").text(), c.want) << c.name;
  }
  Package same = ValidPackage();
  same.source_commit = RunningApp().source_commit;
  // The short commit has to change along with the source commit; otherwise the prefix rule would
  // answer an identity mismatch before the running source is recognised.
  same.build.commit = "0123456";
  EXPECT_EQ(same.validate(RunningApp(), "arm64"), ErrAlreadyInstalled()) << "newer, but the running source";
}

TEST(AppTest, SameApp) {
  App other = RunningApp();
  // The source state plays no part in the comparison. The change stays in place for the next
  // check, so that one turns false through the digest alone.
  other.source_state = "development";
  EXPECT_TRUE(sameApp(RunningApp(), other));
  other.executable_sha256 = std::string(64, 'd');
  EXPECT_FALSE(sameApp(RunningApp(), other));
  App a = RunningApp(), b = RunningApp();
  a.executable_sha256 = b.executable_sha256 = "";
  EXPECT_FALSE(sameApp(a, b)) << "an empty digest proves nothing";
}

TEST(RecordsTest, PackageJsonLeavesOutEmptyMembersAndReadsBack) {
  Package outer = ValidPackage();
  Package candidate = ValidPackage();
  candidate.release_notes = "new";
  // A Rollout belongs to a Package and leads to another Package, so the candidate sits behind a
  // pointer: a type cannot contain itself by value.
  outer.rollout = Rollout{.percent = 30, .paused = false, .candidate = std::make_shared<const Package>(candidate)};
  json::Writer w;
  WriteJson(w, outer);
  const std::string text = w.Take();
  // Fixes the order of the members, and that the build's tag, commit and time stand beside the
  // others and not in an object of their own.
  const std::string head = R"({"format":1,"product":")" + std::string(kBundleIdentifier) +
                           R"(","arch":"arm64","source_commit":")" + outer.source_commit +
                           R"(","tag":"v1.5.0","commit":"89abcde","build_time":"2026-12-13 08:00:00",)";
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_NE(text.find(R"("rollout":{"percent":30,"paused":false,"candidate":{"format":1)"), std::string::npos);
  // The three closing braces end the candidate, the rollout and the outer package, so the notes
  // come last in the candidate and the rollout last in the package.
  EXPECT_NE(text.find(R"("release_notes":"new"}}})"), std::string::npos) << text;
  EXPECT_EQ(text.find("reminder_level"), std::string::npos);

  Result<json::Document> doc = json::Document::Parse(text);
  ASSERT_TRUE(doc);
  Package read;
  // Decode answers an Error, which is true on failure.
  ASSERT_FALSE(json::Decode(doc->root(), read));
  json::Writer again;
  WriteJson(again, read);
  // Equal texts cover every member that was written, the nested candidate included, without a
  // field-by-field comparison.
  EXPECT_EQ(again.text(), text);
}

TEST(SensitiveErrorTest, HidesEveryNonEmptyValueAndUnwraps) {
  // The empty entry must be skipped, since an empty text would match at every position. Both
  // occurrences of the path are replaced, and the line break that Join puts between two errors
  // comes out as a space.
  Error err = Private(Join({ErrAlreadyInstalled(), NewError("open /srv/feed/x and /srv/feed/x again")}),
                     {"", "/srv/feed/x"});
  EXPECT_EQ(err.text(),
            "Desktop client update: Desktop update is already installed open [update-location] and "
            "[update-location] again");
  EXPECT_TRUE(Is(err, ErrAlreadyInstalled()));
  // Wrapping no error must stay no error, or a success would turn into a failure.
  EXPECT_FALSE(Private(Error(), {"x"}));
}

}  // namespace
}  // namespace brindlex::selfupdate
