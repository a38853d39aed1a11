#include "core/redaction/redact.h"

#include <initializer_list>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/redaction/internal/must_compile.h"
#include "core/redaction/internal/replace.h"
#include "core/redaction/internal/text.h"

// Written by the build step that compiled the patterns; absent from programs
// that are not the core library, which then compile them while loading.
extern "C" const uint64_t brindlex_checked_redaction_digest __attribute__((weak));

namespace brindlex::redaction {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr size_t kMaxSummaryRunes = 1024;
constexpr std::string_view kTruncatedSuffix = "…[truncated]";
constexpr size_t kTruncatedSuffixRunes = 12;

// Keyed patterns are "(?i)(" + key part + value part.
constexpr std::string_view kSecretKey =
    R"re(["']?\b[A-Za-z0-9_-]*?(?:password|passwd|token|api[_-]?key|access[_-]?key|secret)(?:[_-][A-Za-z0-9_-]*)?["']?)re";
constexpr std::string_view kSecretKeyWithoutTokenHead = R"re(["']?\b[A-Za-z0-9_-]*?(?:)re";
constexpr std::string_view kSecretKeyWithoutTokenNames = "password|passwd|api[_-]?key|access[_-]?key|secret";
constexpr std::string_view kSecretKeyWithoutTokenTail = R"re()(?:[_-][A-Za-z0-9_-]*)?["']?)re";
constexpr std::string_view kTokenKey =
    R"re(["']?\b[A-Za-z0-9_-]*?(?:token)(?:[_-][A-Za-z0-9_-]*)?["']?)re";
constexpr std::string_view kContentKey =
    R"re(["']?\b(?:prompt|content|body|response[_-]?body|request[_-]?body|title|reasoning|progress|tool[_-]?(?:input|output))\b["']?)re";

constexpr std::string_view kAssignment = R"re(\s*=\s*)(?:"[^"]*"|'[^']*'|[^\s,;]+))re";
constexpr std::string_view kQuotedAfterColon = R"re(\s*:\s*)(?:"[^"]*"|'[^']*'))re";
constexpr std::string_view kBareAfterColon = R"re(\s*:\s*)[^\s"',;]+)re";
constexpr std::string_view kTokenLikeAfterColon =
    R"re(\s*:\s*)(?:[^\s"',;]*[0-9][^\s"',;]*|[^\s"',;]{16,}))re";

std::string Keyed(std::initializer_list<std::string_view> parts) {
  std::string pattern = "(?i)(";
  for (std::string_view part : parts) pattern += part;
  return pattern;
}

// A step only runs when the text could hold a match: each group lists literals
// of which at least one must occur in the ASCII-lower-cased text. Replacements
// only insert "[redacted]", "[path]/" and characters the step itself required,
// so nothing a later step looks for can appear that was not there at the start.
using Needs = std::vector<std::vector<std::string_view>>;

// A step as written: its pattern, rewrite and needs.
struct StepSource {
  std::string pattern;
  const char* rewrite;
  Needs needs;
};

struct Step {
  const RE2* re;
  const char* rewrite;
  Needs needs;
};

std::vector<StepSource> StepSources() {
  const std::vector<std::string_view> secret_names = {"passw", "token", "api", "access", "secret"};
  const std::vector<std::string_view> secret_names_without_token = {"passw", "api", "access", "secret"};
  const std::vector<std::string_view> content_names = {"prompt",    "content",  "body", "title",
                                                       "reasoning", "progress", "tool"};
  return {
      // Authorization and cookie headers or assignments: the name and the
      // separator stay, the quoted value or the rest of the line goes.
      {R"re((?i)(["']?\b(?:authorization|cookie)\b["']?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\r\n]+))re",
       "\\1[redacted]",
       {{"authorization", "cookie"}, {":", "="}}},
      {R"re((?i)(\bbearer\s+)[^\s"'`,;]+)re", "\\1[redacted]", {{"bearer"}}},
      // A URL's password; the scheme and the user name stay.
      {R"re((\b[A-Za-z][A-Za-z0-9+.-]*://[^\s:/@]+:)[^\s@/]+@)re", "\\1[redacted]@", {{"://"}, {"@"}}},
      {Keyed({kSecretKey, kAssignment}), "\\1[redacted]", {secret_names, {"="}}},
      {Keyed({kSecretKey, kQuotedAfterColon}), "\\1[redacted]", {secret_names, {":"}}},
      {Keyed({kSecretKeyWithoutTokenHead, kSecretKeyWithoutTokenNames, kSecretKeyWithoutTokenTail, kBareAfterColon}),
       "\\1[redacted]",
       {secret_names_without_token, {":"}}},
      {Keyed({kTokenKey, kTokenLikeAfterColon}), "\\1[redacted]", {{"token"}, {":"}}},
      {Keyed({kContentKey, kAssignment}), "\\1[redacted]", {content_names, {"="}}},
      {Keyed({kContentKey, kQuotedAfterColon}), "\\1[redacted]", {content_names, {":"}}},
      // Query values, whatever the parameter's name.
      {R"re(([?&][A-Za-z0-9._~-]+)=([^&#\s]*))re", "\\1=[redacted]", {{"?", "&"}, {"="}}},
      // Personal and system paths keep only their last element.
      {R"re((?:/(?:Users|home|root|tmp|var|etc|opt|private|Volumes))(?:/[^\s/:]+)+/([^\s/:]+))re",
       "[path]/\\1",
       {{"/users", "/home", "/root", "/tmp", "/var", "/etc", "/opt", "/private", "/volumes"}}},
  };
}

const std::vector<Step>* BuildSteps() {
  auto* steps = new std::vector<Step>();
  for (StepSource& source : StepSources()) {
    steps->push_back(Step{&internal::MustCompile(source.pattern), source.rewrite, std::move(source.needs)});
  }
  return steps;
}

// Built on first use rather than as namespace-scope objects, so that a summary
// made while another part of the library loads finds them ready; never
// destroyed, see MustCompile.
const std::vector<Step>& Steps() {
  static const std::vector<Step>* steps = BuildSteps();
  return *steps;
}

// Checked while the library loads, so that a pattern that does not compile
// stops the process before the first call.
[[maybe_unused]] const bool kStepsCheckedAtLoad = (CheckPatternsAtLoad(), true);

}  // namespace

uint64_t PatternsDigest() {
  uint64_t digest = LengthPrefixedDigest({});
  for (const StepSource& source : StepSources()) digest = LengthPrefixedDigest({source.pattern}, digest);
  return digest;
}

void CompilePatternsOrExit() { (void)Steps(); }

void CheckPatternsAtLoad() {
  if (&brindlex_checked_redaction_digest != nullptr && brindlex_checked_redaction_digest == PatternsDigest()) return;
  CompilePatternsOrExit();
}

namespace {

// Whether each step may match text (one flag per step of Steps()). The
// patterns ignore letter case with Unicode folding, under which 'k' also
// matches U+212A KELVIN SIGN and 's' U+017F LONG S; a text holding either runs
// every step. lowered is a buffer to reuse; it holds text lower-cased after.
std::vector<bool> StepsThatMayMatch(std::string_view text, std::string& lowered) {
  const std::vector<Step>& steps = Steps();
  if (text.find("\u212A") != std::string_view::npos || text.find("\u017F") != std::string_view::npos) {
    return std::vector<bool>(steps.size(), true);
  }
  lowered = AsciiLower(text);
  const auto occurs = [&](const std::vector<std::string_view>& any_of) {
    for (std::string_view literal : any_of) {
      if (lowered.find(literal) != std::string::npos) return true;
    }
    return false;
  };
  std::vector<bool> may_match;
  may_match.reserve(steps.size());
  for (const Step& step : steps) {
    bool all = true;
    for (const auto& any_of : step.needs) all = all && occurs(any_of);
    may_match.push_back(all);
  }
  return may_match;
}

constexpr std::string_view kInformativeTrimSet = " :;,.-_[]()";

// Whether text holds context, letter case aside.
bool ContainsIgnoringCase(std::string_view text, std::string_view context) {
  const std::string lowered_context = internal::LowerForCompare(context);
  if (internal::IsAscii(lowered_context)) return internal::ContainsLowered(text, lowered_context);
  // Rare: a caller's context with letters beyond ASCII. RE2's case folding
  // covers them.
  RE2::Options options;
  options.set_literal(true);
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  const RE2 literal(re2::StringPiece(context.data(), context.size()), options);
  return literal.ok() && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), literal);
}

// At most kMaxSummaryRunes code points; a longer text keeps its first ones and
// ends in the truncation mark, with invalid bytes turned to U+FFFD.
std::string Truncate(std::string text) {
  constexpr size_t kKeep = kMaxSummaryRunes - kTruncatedSuffixRunes;
  size_t runes = 0;
  size_t keep_bytes = 0;
  for (size_t pos = 0; pos < text.size(); ++runes) {
    if (runes == kKeep) keep_bytes = pos;
    if (runes == kMaxSummaryRunes) {
      std::string out = utf8::Sanitize(std::string_view(text).substr(0, keep_bytes));
      out += kTruncatedSuffix;
      return out;
    }
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    pos += b < 0x80 ? 1 : utf8::Decode(text, pos).size;
  }
  return text;
}

}  // namespace

std::string RedactText(std::string_view text, const std::vector<std::string>& exact_values) {
  std::string out(text);
  for (const std::string& value : exact_values) {
    if (!value.empty()) internal::ReplaceAll(out, value, kRedacted);
  }
  // RE2 matches nothing across a byte that is not UTF-8, so a value running
  // past such a byte would keep its tail; as U+FFFD it is matched like any
  // other character.
  if (!utf8::Valid(out)) out = utf8::Sanitize(out);
  std::string scratch;
  const std::vector<bool> may_match = StepsThatMayMatch(out, scratch);
  const std::vector<Step>& steps = Steps();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (may_match[i]) internal::ReplaceMatches(out, *steps[i].re, steps[i].rewrite, scratch);
  }
  return out;
}

std::string normalizeDiagnosticText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space_pending = false;
  for (size_t pos = 0; pos < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    // Every white-space character of the pattern is also a control, and the
    // C1 controls U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F.
    size_t control_size = 0;
    if (b < 0x20 || b == 0x7F || b == ' ') {
      control_size = 1;
    } else if (b == 0xC2 && pos + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[pos + 1]);
      if (next >= 0x80 && next <= 0x9F) control_size = 2;
    }
    if (control_size > 0) {
      space_pending = true;
      pos += control_size;
      continue;
    }
    if (space_pending && !out.empty()) out.push_back(' ');
    space_pending = false;
    out.push_back(static_cast<char>(b));
    ++pos;
  }
  const std::string_view trimmed = TrimSpace(out);
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

bool informativeDiagnosticText(std::string_view text) {
  // The longest uninformative remainder, "unclassified_error", is 18
  // characters (20 bytes with both i's written U+0130). Bytes that are neither
  // trimmed nor part of "[redacted]" all stay in the remainder, so more than 20
  // of them settle it without building the remainder.
  size_t kept_bytes = 0;
  for (char c : text) {
    if (kInformativeTrimSet.find(c) == std::string_view::npos &&
        std::string_view("[]redactREDACT").find(c) == std::string_view::npos && ++kept_bytes > 20) {
      return true;
    }
  }
  std::string remainder = internal::LowerForCompare(text);
  internal::ReplaceAll(remainder, kRedacted, "");
  std::string_view rest = remainder;
  const size_t first = rest.find_first_not_of(kInformativeTrimSet);
  if (first == std::string_view::npos) return false;
  rest = rest.substr(first, rest.find_last_not_of(kInformativeTrimSet) - first + 1);
  return rest != "unknown" && rest != "unclassified_error";
}

std::string ErrorTextSummary(std::string_view text, std::string_view context,
                             const std::vector<std::string>& exact_values) {
  std::string body = normalizeDiagnosticText(RedactText(text, exact_values));
  const std::string prefix = normalizeDiagnosticText(RedactText(context, exact_values));
  std::string summary;
  if (!prefix.empty() && !ContainsIgnoringCase(body, prefix)) {
    summary = prefix;
    if (!body.empty()) {
      summary += ": ";
      summary += body;
    }
  } else {
    summary = std::move(body);
  }
  if (!informativeDiagnosticText(summary)) return {};
  return Truncate(std::move(summary));
}

std::string ErrorSummary(const Error& err, std::string_view context, const std::vector<std::string>& exact_values) {
  if (!err) return {};
  return ErrorTextSummary(err.text(), context, exact_values);
}

}  // namespace brindlex::redaction
