#include "core/selfupdate/update_records.h"

#include <gtest/gtest.h>

namespace brindlex::selfupdate {
namespace {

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
    EXPECT_EQ(package.EffectiveReminderLevel(Build{c.running_tag, "abcdef0", "2026-01-01 00:00:00"}), c.want)
        << c.name;
  }
}

TEST(PackageTest, SanitizedReleaseNotes) {
  struct Case {
    const char* name;
    std::string notes;
    std::string want;
  };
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

}  // namespace
}  // namespace brindlex::selfupdate
