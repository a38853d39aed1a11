/*
 * Checks the exit diagnostic's cleaning and cutting, the whole exit receipt built on it, and the
 * JSON form of a receipt. The first two run tables of named cases with exact results, and a long
 * mixed text is then checked by its properties. The JSON test compares the sparse form literally
 * and sends a full receipt through writing and reading.
 */
#include "core/selfupdate/receipts.h"

#include <gtest/gtest.h>

#include "core/base/utf8.h"

namespace brindlex::selfupdate {
namespace {

TEST(SanitizeExitDiagnosticTest, SingleSpacesAndCutsOnAWholeCharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In the case with white space before the cut, 1022 letters and the blank make 1023 bytes and
  // the next character would end at 1026, so the cut falls after the blank and trimming leaves
  // 1022. The invalid byte is followed by 1100 letters because a text within the limit would be
  // returned whole.
  for (const Case& c : std::vector<Case>{
           {"empty", "", ""},
           {"white space only", " \t\n ", ""},
           {"runs of white space become one blank", "  a \t\n b  c ", "a b c"},
           {"exactly 1024 bytes stay", std::string(1024, 'x'), std::string(1024, 'x')},
           {"1025 bytes are cut to 1024", std::string(1025, 'x'), std::string(1024, 'x')},
           // 1023 ASCII bytes then a three-byte character: the character would
           // end at byte 1026, so it is left out whole.
           {"a character across the limit is dropped", std::string(1023, 'x') + euro + "y", std::string(1023, 'x')},
           {"white space before the cut is trimmed", std::string(1022, 'x') + " " + euro + euro,
            std::string(1022, 'x')},
           {"an invalid byte ends the prefix", "abc\xFF" + std::string(1100, 'x'), "abc"},
       }) {
    EXPECT_EQ(sanitizeExitDiagnostic(c.text), c.want) << c.name;
  }
}

TEST(FormatExitReceiptTest, StatusByteThenTheHiddenDiagnostic) {
  const std::string folder = "/Users/someone/Applications";
  struct Case {
    const char* name;
    bool success;
    std::string failure;
    std::string want;  // whole receipt, or empty to check by the properties below
  };
  for (const Case& c : std::vector<Case>{
           {"a clean exit without text is one byte", true, "", std::string(1, '\x01')},
           {"a failed exit without text is one byte", false, "  \n ", std::string(1, '\x00')},
           {"the install folder is hidden", false, "close " + folder + "/x failed",
            std::string(1, '\x00') + "Desktop client update: close [update-location]/x failed"},
       }) {
    // The list also holds an empty value and one that does not occur in the text; neither may
    // alter the result.
    EXPECT_EQ(formatExitReceipt(c.success, c.failure, {folder, "", "https://feed.test/latest.json"}), c.want)
        << c.name;
  }

  // A long failure in characters of several bytes: status 0, then at most
  // 1024 bytes of valid UTF-8.
  std::string long_failure;
  // Characters of two bytes and one byte alternate, 7500 bytes in all, so the text is far over the
  // limit and a cut at a fixed byte could split a character.
  for (int i = 0; i < 5000; ++i) long_failure += (i % 2 == 0) ? "\xC3\xA9" : "x";
  long_failure = folder + " " + long_failure;
  const std::string receipt = formatExitReceipt(false, long_failure, {folder});
  // Fatal, because the status byte is read next and substr(1) throws on an empty string.
  ASSERT_FALSE(receipt.empty());
  EXPECT_EQ(receipt[0], '\x00');
  const std::string diagnostic = receipt.substr(1);
  EXPECT_LE(diagnostic.size(), 1024u);
  // The lower bound catches a cut that stops far too early, which the upper bound alone would let
  // pass.
  EXPECT_GT(diagnostic.size(), 900u);
  EXPECT_TRUE(utf8::Valid(diagnostic));
  EXPECT_NE(diagnostic.find("[update-location]"), std::string::npos);
  EXPECT_EQ(diagnostic.find(folder), std::string::npos);
}

TEST(ReceiptTest, WritesItsKeysInOrderAndLeavesOutEmptyOnes) {
  json::Writer w;
  // An empty role and an empty build are still written, while a pid of 0 and an empty error
  // summary leave no key behind.
  WriteJson(w, receipt{.id = "abc", .role = "", .build = {}, .pid = 0, .success = true, .error_summary = ""});
  EXPECT_EQ(w.text(), R"({"id":"abc","role":"","build":{"tag":"","commit":"","build_time":""},"success":true})");
  json::Writer full;
  const receipt failure{.id = "abc",
                        .role = "new",
                        .build = {"v1.0.0", "1111111", "2026-12-01 08:00:00"},
                        .pid = 42,
                        .success = false,
                        .error_summary = "boom"};
  WriteJson(full, failure);
  Result<json::Document> doc = json::Document::Parse(full.text());
  ASSERT_TRUE(doc);
  receipt back;
  // Decode returns an error, so false means that the receipt was read back.
  ASSERT_FALSE(json::Decode(doc->root(), back));
  EXPECT_EQ(back.pid, 42);
  EXPECT_EQ(back.build, failure.build);
  EXPECT_EQ(back.error_summary, "boom");
  EXPECT_EQ(startedReceipt("new"), "new-started.json");
  EXPECT_EQ(failureReceipt("old"), "old-failure.json");
}

}  // namespace
}  // namespace brindlex::selfupdate
