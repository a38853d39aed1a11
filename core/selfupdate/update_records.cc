/*
 * Checks, compares and converts the self-update records. Small text helpers test shape first, and
 * the validate methods build on them: a package's check starts with its build's check, and its
 * later comparison of build times as plain strings relies on the layout established there. Version
 * ordering is separate and lenient, giving false instead of an error for text that is no triplet.
 * For JSON, one field list per record runs against either a reader or a writer, which keeps both
 * directions on the same keys; the command-line answer is only written.
 */
#include "core/selfupdate/update_records.h"

#include <charconv>
#include <tuple>

#include "build_settings/bundle_identifier.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/selfupdate/internal/record_fields.h"
#include "core/selfupdate/update_errors.h"

namespace brindlex::selfupdate {

namespace {

constexpr size_t kMaxReleaseNotesCharacters = 280;

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Empty text passes, so callers pair this with a length check.
bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Empty text fails, which is what rejects a tag such as "v1..3" and a build time that ends in a
// bare separator.
bool IsDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// "v" and three runs of digits separated by dots.
bool IsReleaseTag(std::string_view tag) {
  if (!tag.starts_with('v')) return false;
  tag.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    const size_t dot = tag.find('.');
    if ((i == 2) != (dot == std::string_view::npos)) return false;
    if (!IsDigits(tag.substr(0, dot))) return false;
    tag = dot == std::string_view::npos ? std::string_view() : tag.substr(dot + 1);
  }
  return true;
}

// The month must already be 1 to 12, since it indexes the table unchecked. 2000 is a leap year by
// the 400 rule, while 1900 is not.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD hh:mm:ss" with an optional fraction of a second after the
// seconds; the failure names the field, never the text.
Error ParseBuildTime(std::string_view text) {
  // Here 'd' stands for any digit and every other character must match itself, so a 'T' in place
  // of the space at index 10 is refused.
  static constexpr std::string_view kLayout = "dddd-dd-dd dd:dd:dd";
  if (text.size() < kLayout.size()) return NewError("cannot parse build time");
  for (size_t i = 0; i < kLayout.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kLayout[i] == 'd' ? !digit : text[i] != kLayout[i]) return NewError("cannot parse build time");
  }
  std::string_view rest = text.substr(kLayout.size());
  if (!rest.empty()) {
    if (rest.front() != '.' && rest.front() != ',') return NewError("extra text after build time");
    if (!IsDigits(rest.substr(1))) return NewError("cannot parse fraction of build time");
  }
  // Does no checking of its own; the layout loop has already proved that the positions read below
  // hold digits.
  auto number = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  // This test has to come before the day test, which looks the month up in a table. For
  // "2023-02-29 10:00:00" the month passes, DaysInMonth gives 28, and the day is out of range.
  if (month < 1 || month > 12) return NewError("month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return NewError("day out of range");
  if (number(11, 2) > 23) return NewError("hour out of range");
  if (number(14, 2) > 59) return NewError("minute out of range");
  if (number(17, 2) > 59) return NewError("second out of range");
  return {};
}

bool ParseDecimal(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // The digits are already checked, so what can still fail here is the range:
  // 18446744073709551616, one above the 64-bit maximum, is refused instead of wrapping.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<SemverTriplet> parseSemverTriplet(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  SemverTriplet triplet;
  // Lets the loop fill the fields in reading order; a partly filled triplet is never returned,
  // because each failure leaves with nullopt.
  uint64_t* const parts[] = {&triplet.major, &triplet.minor, &triplet.patch};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    if (!ParseDecimal(text.substr(0, dot), *parts[i])) return std::nullopt;
    if (!last) text.remove_prefix(dot + 1);
  }
  return triplet;
}

bool isSemverBelow(std::string_view a, std::string_view b) {
  const std::optional<SemverTriplet> x = parseSemverTriplet(a);
  const std::optional<SemverTriplet> y = parseSemverTriplet(b);
  if (!x || !y) return false;
  // Compares numbers from major down to patch, so 1.9.9 is below 1.10.0, although a comparison of
  // the strings would say the opposite.
  return std::tie(x->major, x->minor, x->patch) < std::tie(y->major, y->minor, y->patch);
}

std::string Package::EffectiveReminderLevel(const Build& current) const {
  // A running build tagged "---" is no triplet and so is never below the minimum; for it only
  // reminder_level can give "required".
  if (!min_supported_version.empty() && isSemverBelow(current.tag, min_supported_version)) return "required";
  const std::string level = AsciiLower(TrimSpace(reminder_level));
  if (level == "required" || level == "important") return level;
  return "normal";
}

std::string Package::SanitizedReleaseNotes() const {
  const std::string_view notes = TrimSpace(release_notes);
  std::string out;
  size_t kept = 0;
  // The limit counts decoded characters, not bytes, so a multi-byte character is never cut in
  // half. Trimming beforehand keeps leading white space from using up the limit.
  for (size_t pos = 0; pos < notes.size() && kept < kMaxReleaseNotesCharacters;) {
    const utf8::Rune r = utf8::Decode(notes, pos);
    pos += r.size;
    // Must be tested before IsControl, which also covers these three and would drop them, joining
    // the words on either side. A carriage return and line feed pair becomes two spaces.
    if (r.value == '\t' || r.value == '\n' || r.value == '\r') {
      out.push_back(' ');
    } else if (IsControl(r.value)) {
      // Skips the count below, so dropped characters do not use up the limit.
      continue;
    } else {
      utf8::Append(out, r.value);
    }
    ++kept;
  }
  // Trimmed again because the cut may fall just after a space, or a dropped control character may
  // have shielded one at either end.
  return std::string(TrimSpace(out));
}

Error Build::validate() const {
  const bool commit_ok = commit.size() >= 7 && commit.size() <= 40 && IsLowerHex(commit);
  if (!commit_ok || (tag != "---" && !IsReleaseTag(tag))) return NewError("invalid Desktop update build identity");
  // An Error tests true when it holds a failure, so the body runs only for a time that did not
  // parse.
  if (Error err = ParseBuildTime(build_time)) return Wrap("parse Desktop update UTC build time", err);
  return {};
}

// An app without an executable digest equals nothing, not even itself, so an unknown digest can't
// count as a match.
bool sameApp(const App& a, const App& b) {
  return a.build == b.build && a.source_commit == b.source_commit && a.arch == b.arch &&
         !a.executable_sha256.empty() && a.executable_sha256 == b.executable_sha256;
}

// The order of the checks decides which error the caller sees. Identity and archive limits come
// before the comparison with the running app, so a malformed package is reported as such even when
// it carries the running commit.
Error Package::validate(const App& running, std::string_view policy_arch) const {
  if (Error err = build.validate()) return err;
  // The prefix test ties the short commit to the full one. Since build.validate() has passed, the
  // prefix has at least 7 digits and cannot be empty.
  const bool source_ok = source_commit.size() == 40 && IsLowerHex(source_commit) &&
                         source_commit.starts_with(build.commit);
  if (format != 1 || product != kBundleIdentifier || arch != policy_arch || !source_ok) {
    return NewError("Desktop update product, architecture or source identity mismatch");
  }
  if (size < 1 || size > kMaxPackageSize || sha256.size() != 64 || !IsLowerHex(sha256)) {
    return NewError("invalid Desktop update archive size or digest");
  }
  // Decided before the times are compared: the same source commit with a later build time still
  // counts as installed.
  if (source_commit == running.source_commit) return ErrAlreadyInstalled();
  // A string comparison orders these times because every field has a fixed width and the largest
  // unit comes first: "2024-09-30 23:59:59" is below "2024-10-01 00:00:00". An equal time is not
  // newer and falls through to the error.
  if (build.build_time > running.build.build_time) return {};
  return NewError("Desktop update is not newer than the installed build");
}

namespace {

using internal::Omit;

// The field lists serve both directions: v is a reader or a writer, and the record type is deduced
// as const when writing. A key changed in a list therefore changes what is read as well as what is
// written.
template <typename V, typename B>
void BuildFields(V& v, B& b) {
  v("tag", b.tag);
  v("commit", b.commit);
  v("build_time", b.build_time);
}

template <typename V, typename P>
void PolicyFields(V& v, P& p) {
  v("feed", p.feed);
  v("fallback_feed", p.fallback_feed, Omit::kEmpty);
  v("cloud_base_url", p.cloud_base_url, Omit::kEmpty);
  v("locale", p.locale, Omit::kEmpty);
  v("early_access", p.early_access, Omit::kEmpty);
  v("bucket_dir", p.bucket_dir, Omit::kEmpty);
  v("bucket", p.bucket, Omit::kEmpty);
  v("team", p.team);
  v("arch", p.arch);
  v("test_root", p.test_root);
}

// Passing the same v to BuildFields puts tag, commit and build_time beside the app's own keys
// instead of in a nested object, so no key here may repeat one of those.
template <typename V, typename A>
void AppFields(V& v, A& a) {
  BuildFields(v, a.build);
  v("source_commit", a.source_commit);
  v("arch", a.arch);
  v("source_state", a.source_state);
  v("executable_sha256", a.executable_sha256);
}

// The candidate is itself a package, which may carry a rollout again, so the format is recursive.
template <typename V, typename R>
void RolloutFields(V& v, R& r) {
  v("percent", r.percent);
  v("paused", r.paused);
  v("candidate", r.candidate);
}

template <typename V, typename P>
void PackageFields(V& v, P& p) {
  v("format", p.format);
  v("product", p.product);
  v("arch", p.arch);
  v("source_commit", p.source_commit);
  BuildFields(v, p.build);
  v("url", p.url);
  v("sha256", p.sha256);
  v("size", p.size);
  v("rollout", p.rollout, Omit::kEmpty);
  v("reminder_level", p.reminder_level, Omit::kEmpty);
  v("min_supported_version", p.min_supported_version, Omit::kEmpty);
  v("release_notes", p.release_notes, Omit::kEmpty);
}

// Unlike in an app or a package, the build here sits under its own key, "current".
template <typename V, typename S>
void StatusFields(V& v, S& s) {
  v("revision", s.revision);
  v("phase", s.phase);
  v("current", s.current);
  v("available", s.available, Omit::kEmpty);
  v("error_summary", s.error_summary, Omit::kEmpty);
}

// The keys "old" and "new" differ from the member names because new is a C++ keyword.
template <typename V, typename R>
void RecordFields(V& v, R& r) {
  v("id", r.id);
  v("phase", r.phase);
  v("old", r.old_app);
  v("new", r.new_app);
  v("package", r.package);
  v("error_summary", r.error_summary, Omit::kEmpty);
  v("replacement_started", r.replacement_started, Omit::kEmpty);
}

// The field list returns nothing, so success or failure is known only from Finish(); judge out by
// that result.
template <typename T, typename F>
Error Read(const json::Value& v, std::string_view name, T& out, F fields) {
  json::ObjectReader r(v, name);
  internal::FieldReader reader(r);
  fields(reader, out);
  return r.Finish();
}

// Taking the record as const makes the field list deduce a const type, so writing cannot alter it.
template <typename T, typename F>
void Write(json::Writer& w, const T& record, F fields) {
  internal::FieldWriter writer(w);
  w.BeginObject();
  fields(writer, record);
  w.EndObject();
}

// The key lists as callables for Read and Write.
#define BRINDLEX_FIELDS(list) [](auto& v, auto& r) { list(v, r); }

}  // namespace

Error DecodeJson(const json::Value& v, Build& out) { return Read(v, "Build", out, BRINDLEX_FIELDS(BuildFields)); }
Error DecodeJson(const json::Value& v, Policy& out) { return Read(v, "Policy", out, BRINDLEX_FIELDS(PolicyFields)); }
Error DecodeJson(const json::Value& v, App& out) { return Read(v, "App", out, BRINDLEX_FIELDS(AppFields)); }
Error DecodeJson(const json::Value& v, Rollout& out) {
  return Read(v, "Rollout", out, BRINDLEX_FIELDS(RolloutFields));
}
Error DecodeJson(const json::Value& v, Package& out) {
  return Read(v, "Package", out, BRINDLEX_FIELDS(PackageFields));
}
Error DecodeJson(const json::Value& v, Status& out) { return Read(v, "Status", out, BRINDLEX_FIELDS(StatusFields)); }

void WriteJson(json::Writer& w, const Build& build) { Write(w, build, BRINDLEX_FIELDS(BuildFields)); }
void WriteJson(json::Writer& w, const Policy& policy) { Write(w, policy, BRINDLEX_FIELDS(PolicyFields)); }
void WriteJson(json::Writer& w, const App& app) { Write(w, app, BRINDLEX_FIELDS(AppFields)); }
void WriteJson(json::Writer& w, const Rollout& rollout) { Write(w, rollout, BRINDLEX_FIELDS(RolloutFields)); }
void WriteJson(json::Writer& w, const Package& package) { Write(w, package, BRINDLEX_FIELDS(PackageFields)); }
void WriteJson(json::Writer& w, const Status& status) { Write(w, status, BRINDLEX_FIELDS(StatusFields)); }
Error DecodeJson(const json::Value& v, record& out) { return Read(v, "record", out, BRINDLEX_FIELDS(RecordFields)); }
void WriteJson(json::Writer& w, const record& journal) { Write(w, journal, BRINDLEX_FIELDS(RecordFields)); }

#undef BRINDLEX_FIELDS

// Written by hand, without a field list. An absent target leaves out its key altogether instead of
// writing null.
void WriteJson(json::Writer& w, const ApplyIfIdleResult& result) {
  w.BeginObject().Key("status").String(result.status).Key("current");
  WriteJson(w, result.current);
  if (result.target) {
    w.Key("target");
    WriteJson(w, *result.target);
  }
  w.EndObject();
}

}  // namespace brindlex::selfupdate
