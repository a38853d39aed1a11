#include "core/selfupdate/update_records.h"

#include <charconv>
#include <tuple>

#include "core/base/strings.h"
#include "core/base/utf8.h"

namespace brindlex::selfupdate {

namespace {

constexpr size_t kMaxReleaseNotesCharacters = 280;

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool ParseDecimal(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<SemverTriplet> parseSemverTriplet(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  SemverTriplet triplet;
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
  return std::tie(x->major, x->minor, x->patch) < std::tie(y->major, y->minor, y->patch);
}

std::string Package::EffectiveReminderLevel(const Build& current) const {
  if (!min_supported_version.empty() && isSemverBelow(current.tag, min_supported_version)) return "required";
  const std::string level = AsciiLower(TrimSpace(reminder_level));
  if (level == "required" || level == "important") return level;
  return "normal";
}

std::string Package::SanitizedReleaseNotes() const {
  const std::string_view notes = TrimSpace(release_notes);
  std::string out;
  size_t kept = 0;
  for (size_t pos = 0; pos < notes.size() && kept < kMaxReleaseNotesCharacters;) {
    const utf8::Rune r = utf8::Decode(notes, pos);
    pos += r.size;
    if (r.value == '\t' || r.value == '\n' || r.value == '\r') {
      out.push_back(' ');
    } else if (IsControl(r.value)) {
      continue;
    } else {
      utf8::Append(out, r.value);
    }
    ++kept;
  }
  return std::string(TrimSpace(out));
}

Error DecodeJson(const json::Value& v, Build& out) {
  json::ObjectReader r(v, "Build");
  r.Field("tag", out.tag).Field("commit", out.commit).Field("build_time", out.build_time);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, Policy& out) {
  json::ObjectReader r(v, "Policy");
  r.Field("feed", out.feed)
      .Field("fallback_feed", out.fallback_feed)
      .Field("cloud_base_url", out.cloud_base_url)
      .Field("locale", out.locale)
      .Field("early_access", out.early_access)
      .Field("bucket_dir", out.bucket_dir)
      .Field("bucket", out.bucket)
      .Field("team", out.team)
      .Field("arch", out.arch)
      .Field("test_root", out.test_root);
  return r.Finish();
}

void WriteJson(json::Writer& w, const Build& build) {
  w.BeginObject()
      .Key("tag").String(build.tag)
      .Key("commit").String(build.commit)
      .Key("build_time").String(build.build_time)
      .EndObject();
}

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
