#include "core/redaction/redact.h"

#include <gtest/gtest.h>

#include "core/base/utf8.h"

namespace brindlex::redaction {
namespace {

std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(RedactTextTest, RemovesSecretsAndKeepsTheirNames) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> values;
    std::string want;
  };
  const Case cases[] = {
      {"authorization header keeps name, colon and blank", "Authorization: Bearer abc.def", {},
       "Authorization: [redacted]"},
      {"quoted authorization value in JSON", R"({"authorization": "Basic dXNlcjpwYXNz", "x": 1})", {},
       R"({"authorization": [redacted], "x": 1})"},
      {"cookie assignment loses the rest of its line only", "cookie=sid=abc; theme=dark\nnext", {},
       "cookie=[redacted]\nnext"},
      {"header name in other letter case", "COOKIE: a=b", {}, "COOKIE: [redacted]"},
      {"bearer token ends at a comma", "retry with bearer eyJhbGciOi.x-y_z, then fail", {},
       "retry with bearer [redacted], then fail"},
      {"URL password keeps scheme and user", "fetch https://alice:s3cret@example.com/a failed", {},
       "fetch https://alice:[redacted]@example.com/a failed"},
      {"every query value goes, also an empty one", "GET https://h.example/p?code=abc&state=&lang=en#top", {},
       "GET https://h.example/p?code=[redacted]&state=[redacted]&lang=[redacted]#top"},
      {"home path keeps its file name", "open /Users/alice/notes.txt: permission denied", {},
       "open [path]/notes.txt: permission denied"},
      {"deep path keeps only its last element", "read /home/bob/.config/brindlex/desktop.toml", {},
       "read [path]/desktop.toml"},
      {"root and user name alone stay", "cd /Users/alice failed", {}, "cd /Users/alice failed"},
      {"other roots and lower-case /users stay", "/srv/app/data.db /users/alice/notes.txt", {},
       "/srv/app/data.db /users/alice/notes.txt"},
      {"token key with a short plain value stays", "token: expired", {}, "token: expired"},
      {"token key with a digit in its value", "token: abc123", {}, "token: [redacted]"},
      {"token key with a 16-character value", "refresh_token: abcdefghijklmnop", {},
       "refresh_token: [redacted]"},
      {"password key loses any value after a colon", "password: hunter", {}, "password: [redacted]"},
      {"secret assignment with a quoted value", R"(client_secret="a b c" next)", {},
       "client_secret=[redacted] next"},
      {"quoted secret after a colon", R"({"api_key": "x y", "n": 1})", {}, R"({"api_key": [redacted], "n": 1})"},
      {"content fields lose quoted values after a colon",
       R"({"prompt": "tell me", "title": 'x', "progress": 5})", {},
       R"({"prompt": [redacted], "title": [redacted], "progress": 5})"},
      {"content field after a colon keeps a bare value", "prompt: hello", {}, "prompt: hello"},
      {"content field loses any value after equals", "body=hello world", {}, "body=[redacted] world"},
      {"exact value replaced everywhere", "key k9 then k9 and k9", {"k9"},
       "key [redacted] then [redacted] and [redacted]"},
      {"exact values go before the patterns", "https://alice:pw@host", {"alice:pw"}, "https://[redacted]@host"},
      {"exact values in the order given", "abcd ab", {"ab", "abcd"}, "[redacted]cd [redacted]"},
      {"empty exact value is ignored", "abc", {""}, "abc"},
      {"a byte that is not UTF-8 does not end a value", "Authorization: abc\xff" "def", {},
       "Authorization: [redacted]"},
      {"key spelled with KELVIN SIGN is still a key", "to\u212Aen: abc123", {}, "to\u212Aen: [redacted]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactText(c.text, c.values), c.want) << c.name;
  }
}

TEST(NormalizeDiagnosticTextTest, OneLineWithSingleSpaces) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"tabs and line breaks", "a\tb\nc\r\nd", "a b c d"},
      {"C0, DEL and C1 controls", "x\x01y\x7fz\u0085w\u009fv", "x y z w v"},
      {"ends trimmed", "  lead and trail \n", "lead and trail"},
      {"Unicode white space trimmed at the ends", "\u00a0 nbsp ends \u2003", "nbsp ends"},
      {"Unicode white space inside kept", "inner\u00a0nbsp", "inner\u00a0nbsp"},
      {"only white space", " \t\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeDiagnosticText(c.text), c.want) << c.name;
  }
}

TEST(InformativeDiagnosticTextTest, RedactedPunctuationAndPlaceholdersAreNotInformative) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"only a redaction", "[redacted]", false},
      {"redaction in capitals with punctuation", " [REDACTED]: , ", false},
      {"unknown in any letter case", "Unknown", false},
      {"unknown in brackets with a full stop", "(unknown).", false},
      {"unknown spelled with KELVIN SIGN", "UN\u212ANOWN", false},
      {"unclassified_error", "UNCLASSIFIED_ERROR", false},
      {"unclassified_error spelled with U+0130", "UNCLASS\u0130F\u0130ED_ERROR", false},
      {"many redactions and punctuation", "[redacted], [REDACTED]; [redacted] - [redacted]: (x[redacted])", true},
      {"a long run of redactions and punctuation only", "[redacted], [REDACTED]; [redacted] - [redacted]: ([redacted])",
       false},
      {"unknown with more words", "unknown error", true},
      {"a key before a redaction", "token=[redacted]", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(informativeDiagnosticText(c.text), c.want) << c.name;
  }
}

TEST(ErrorTextSummaryTest, RedactsNormalisesAndPrefixesTheContext) {
  const std::string ctx = "Desktop native operation";
  struct Case {
    const char* name;
    std::string text;
    std::string context;
    std::vector<std::string> values;
    std::string want;
  };
  const Case cases[] = {
      {"context in front", "log.level must be debug, info, warn or error", ctx, {},
       "Desktop native operation: log.level must be debug, info, warn or error"},
      {"context already there in other letter case", "DESKTOP NATIVE OPERATION failed", ctx, {},
       "DESKTOP NATIVE OPERATION failed"},
      {"context spelled with KELVIN SIGN in the text", "DES\u212ATOP NATIVE OPERATION failed", ctx, {},
       "DES\u212ATOP NATIVE OPERATION failed"},
      {"empty text gives the context alone", "", ctx, {}, ctx},
      {"white space alone gives the context alone", " \n\t", ctx, {}, ctx},
      {"only a redaction without context", "[redacted]", "", {}, ""},
      {"only an exact value and a full stop without context", "s3cret.", "", {"s3cret"}, ""},
      {"unknown without context", "unknown", "", {}, ""},
      {"unclassified_error without context", "Unclassified_Error", "", {}, ""},
      {"unknown with a context stays", "unknown", "fetch", {}, "fetch: unknown"},
      {"context is redacted too", "boom", "fetch https://u:p@h/x", {}, "fetch https://u:[redacted]@h/x: boom"},
      {"exact value hidden in the context", "x", "open s3cret", {"s3cret"}, "open [redacted]: x"},
      {"control characters become single spaces", "read\tfailed:\n\nline two\x07", "", {},
       "read failed: line two"},
      {"a header value ends at its line, before lines are joined",
       "request failed\nAuthorization: Bearer x\nretry", ctx, {},
       "Desktop native operation: request failed Authorization: [redacted] retry"},
      {"context beyond ASCII compared ignoring case", "ÉCHEC de lecture", "échec", {}, "ÉCHEC de lecture"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorTextSummary(c.text, c.context, c.values), c.want) << c.name;
  }
}

TEST(ErrorTextSummaryTest, CutsAt1024CodePoints) {
  const std::string suffix = "…[truncated]";
  struct Case {
    const char* name;
    std::string text;
    std::string context;
    std::string want;
  };
  const Case cases[] = {
      {"1024 characters kept whole", Repeat("a", 1024), "", Repeat("a", 1024)},
      {"1025 characters cut", Repeat("a", 1025), "", Repeat("a", 1012) + suffix},
      {"characters, not bytes", Repeat("é", 1025), "", Repeat("é", 1012) + suffix},
      {"1024 with the context kept", Repeat("a", 1019), "ctx", "ctx: " + Repeat("a", 1019)},
      {"1025 with the context cut", Repeat("a", 1020), "ctx", "ctx: " + Repeat("a", 1007) + suffix},
      {"an invalid byte counts as one character", Repeat("\xff", 1024), "", Repeat("\uFFFD", 1024)},
      {"invalid bytes become U+FFFD when cut", "x" + Repeat("\xff", 1024), "",
       "x" + Repeat("\uFFFD", 1011) + suffix},
  };
  for (const Case& c : cases) {
    const std::string got = ErrorTextSummary(c.text, c.context);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(utf8::CountRunes(got), 1024u) << c.name;
  }
}

TEST(ErrorSummaryTest, SummarisesTheFailureText) {
  EXPECT_EQ(ErrorSummary(Error(), "ctx"), "");
  EXPECT_EQ(ErrorSummary(NewError(""), "ctx"), "ctx");
  EXPECT_EQ(ErrorSummary(Wrap("save", NewError("token: abc123")), "ctx", {}), "ctx: save: token: [redacted]");
  EXPECT_EQ(ErrorSummary(NewError("open k9"), "ctx", {"k9"}), "ctx: open [redacted]");
}

}  // namespace
}  // namespace brindlex::redaction
