/*
 * Reads Set-Cookie lines, picks the refresh cookie among them, and tells whether it asks for
 * deletion and whether its attributes fit the request. RefreshCookie feeds each line to
 * ParseSetCookie, which skips a faulty attribute but drops the whole cookie for a bad name or
 * value. Dates go through a reader that consumes text from the front and end up as seconds and
 * nanoseconds since 1970. Parsing is looser than ValidCookie, so a parsed cookie may still fail
 * there.
 */
#include "core/http/internal/set_cookie.h"

#include <array>
#include <charconv>

#include "core/base/strings.h"
#include "core/http/internal/headers.h"
#include "core/http/internal/refresh_credential.h"

namespace brindlex::http::internal {

namespace {

// In the order they are looked for: the current name, then the older one.
constexpr std::string_view kCookieNames[] = {kRefreshCookieName, "rizev_remote_refresh"};
// ValidCookie accepts this cookie path whatever the origin path is; another path has to be a
// non-empty prefix of the origin path.
constexpr std::string_view kAuthPath = "/api/v1/auth";

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimAscii(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes a parsed cookie or attribute value may hold.
bool IsCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::optional<std::string_view> ParseCookieValue(std::string_view raw, bool allow_double_quote) {
  // The size test keeps a lone quote from counting as both ends of a pair; it then fails the byte
  // check. Inner quotes fail as well, and so do quotes around an attribute value, where stripping
  // is off.
  if (allow_double_quote && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (char c : raw) {
    if (!IsCookieValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return raw;
}

bool IsPrintableAscii(std::string_view text) {
  for (char c : text) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

// A decimal integer with an optional sign, as strconv.Atoi reads it.
std::optional<int64_t> Atoi(std::string_view text) {
  // from_chars reads a minus sign but no plus, so the plus is taken off by hand. Without the
  // second test "+-5" would pass as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for int64_t sets ec, and trailing text such as "12x" leaves end short of
  // the text's end; both are refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string_view> SplitSemicolons(std::string_view text) {
  // The result has at least one part: an empty text gives one empty part, and "a;;b" gives "a", ""
  // and "b".
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t semicolon = text.find(';');
    parts.push_back(text.substr(0, semicolon));
    if (semicolon == std::string_view::npos) return parts;
    text.remove_prefix(semicolon + 1);
  }
}

// Date fields, consumed from the front of the text.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool empty() const { return text_.empty(); }

  // A literal; a space in it stands for a run of spaces.
  bool Literal(std::string_view literal) {
    // A failed match may already have consumed the characters before the mismatch, so a reader is
    // of no use after a failure; ParseDateWith gives up at the first one.
    for (char c : literal) {
      if (c == ' ') {
        if (text_.empty() || text_.front() != ' ') return false;
        while (!text_.empty() && text_.front() == ' ') text_.remove_prefix(1);
        continue;
      }
      if (text_.empty() || text_.front() != c) return false;
      text_.remove_prefix(1);
    }
    return true;
  }

  // One of names (three letters each), any letter case; its index.
  std::optional<int> Name(const std::array<std::string_view, 12>& names, size_t count) {
    if (text_.size() < 3) return std::nullopt;
    const std::string lower = AsciiLower(text_.substr(0, 3));
    for (size_t i = 0; i < count; ++i) {
      if (AsciiLower(names[i]) == lower) {
        text_.remove_prefix(3);
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }

  // Exactly `digits` digits, or (with digits 0) one or two.
  std::optional<int> Number(size_t digits) {
    size_t n = 0;
    const size_t most = digits == 0 ? 2 : digits;
    while (n < most && n < text_.size() && IsDigit(text_[n])) ++n;
    // Number(2) refuses "7", while Number(0) takes "7" and "07". Digits beyond the limit stay in
    // the text and make the caller's next literal fail.
    if (n == 0 || (digits != 0 && n != digits)) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < n; ++i) value = value * 10 + (text_[i] - '0');
    text_.remove_prefix(n);
    return value;
  }

  // A fraction of a second after the seconds (".123"), as nanoseconds; 0
  // when there is none.
  int32_t Fraction() {
    // A point without a digit after it is left in place, so the caller's next literal refuses the
    // date.
    if (text_.size() < 2 || (text_[0] != '.' && text_[0] != ',') || !IsDigit(text_[1])) return 0;
    size_t n = 1;
    int32_t nanos = 0;
    int32_t scale = 100000000;
    while (n < text_.size() && IsDigit(text_[n])) {
      nanos += (text_[n] - '0') * scale;
      // ".123" adds 100000000, 20000000 and 3000000. After nine digits scale is 0, so further
      // digits are consumed but add nothing.
      scale /= 10;
      ++n;
    }
    text_.remove_prefix(n);
    return nanos;
  }

  // A zone's name, as Go's time parser accepts them: "UTC", "GMT" with an
  // optional hour offset, a signed offset, or three to five capitals.
  bool Zone() {
    if (text_.starts_with("UTC")) {
      text_.remove_prefix(3);
      return true;
    }
    // These two names hold a lower-case letter, so the count of capitals further down would not
    // accept them.
    if (text_.starts_with("ChST") || text_.starts_with("MeST")) {
      text_.remove_prefix(4);
      return true;
    }
    if (text_.starts_with("GMT")) {
      text_.remove_prefix(3);
      // The length is 0 when no valid offset follows. "GMT+5" is consumed whole, while "GMT+24"
      // leaves "+24" behind and the date then fails because text remains.
      text_.remove_prefix(SignedOffsetLength(text_));
      return true;
    }
    if (!text_.empty() && (text_[0] == '+' || text_[0] == '-')) {
      const size_t n = SignedOffsetLength(text_);
      text_.remove_prefix(n);
      return n > 0;
    }
    // Counting goes up to six so that a longer run can be told from five capitals and refused.
    // "EST" and "CEST" pass; "ABCD" does not, as four letters must end in T or be "WITA".
    size_t upper = 0;
    while (upper < 6 && upper < text_.size() && text_[upper] >= 'A' && text_[upper] <= 'Z') ++upper;
    size_t length = 0;
    if (upper == 3) length = 3;
    if (upper == 4 && (text_[3] == 'T' || text_.starts_with("WITA"))) length = 4;
    if (upper == 5 && text_[4] == 'T') length = 5;
    text_.remove_prefix(length);
    return length > 0;
  }

 private:
  // "+h" to "+23" (or "-"), with nothing else read.
  static size_t SignedOffsetLength(std::string_view text) {
    if (text.empty() || (text[0] != '+' && text[0] != '-')) return 0;
    size_t n = 1;
    int64_t hours = 0;
    while (n < text.size() && IsDigit(text[n])) {
      hours = hours * 10 + (text[n] - '0');
      // Checking after every digit also keeps hours from overflowing on a long run of digits.
      if (hours > 23) return 0;
      ++n;
    }
    return n > 1 ? n : 0;
  }

  std::string_view text_;
};

// Seven of the twelve slots are filled, so callers pass 7 as the count to Name.
constexpr std::array<std::string_view, 12> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before. For 1970-01-01 this gives year 1969, era 4, year_of_era
  // 369, day_of_year 306 and day_of_era 135080, and 4 * 146097 + 135080 - 719468 is 0.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is shifted by 399 first to round down: year
  // -1 falls in era -1, with year_of_era 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::optional<CookieTime> ParseDateWith(std::string_view text, char separator) {
  DateReader r(text);
  const char sep[] = {separator, '\0'};
  // The weekday has to be a known name, but it is not compared with the date.
  if (!r.Name(kWeekdays, 7) || !r.Literal(", ")) return std::nullopt;
  const std::optional<int> day = r.Number(2);
  if (!day || !r.Literal(sep)) return std::nullopt;
  const std::optional<int> month = r.Name(kMonths, 12);
  if (!month || !r.Literal(sep)) return std::nullopt;
  const std::optional<int> year = r.Number(4);
  if (!year || !r.Literal(" ")) return std::nullopt;
  const std::optional<int> hour = r.Number(0);
  if (!hour || *hour >= 24 || !r.Literal(":")) return std::nullopt;
  const std::optional<int> minute = r.Number(2);
  if (!minute || *minute >= 60 || !r.Literal(":")) return std::nullopt;
  const std::optional<int> second = r.Number(2);
  if (!second || *second >= 60) return std::nullopt;
  const int32_t nanos = r.Fraction();
  if (!r.Literal(" ") || !r.Zone() || !r.empty()) return std::nullopt;
  // The day can be checked only now that month and year are known: 29 Feb passes for 2000 and
  // fails for 2001. The month index starts at 0, hence the + 1.
  if (*day < 1 || *day > DaysIn(*month + 1, *year)) return std::nullopt;
  const int64_t days = DaysFromCivil(*year, *month + 1, *day);
  // The zone was checked for its form alone; the clock fields are counted as UTC whatever it says.
  return CookieTime{days * 86400 + *hour * 3600 + *minute * 60 + *second, nanos};
}

bool IsCookieOctet(unsigned char c) {
  // The gaps leave out the double quote, comma, semicolon and backslash; space, control and
  // non-ASCII bytes lie outside the ranges.
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

}  // namespace

std::optional<CookieTime> ParseCookieDate(std::string_view text) {
  // Each attempt starts again from the whole text, so what the first one consumed does not matter.
  if (std::optional<CookieTime> parsed = ParseDateWith(text, ' ')) return parsed;
  return ParseDateWith(text, '-');
}

std::optional<SetCookie> ParseSetCookie(std::string_view line) {
  std::vector<std::string_view> parts = SplitSemicolons(TrimAscii(line));
  if (parts.size() == 1 && parts[0].empty()) return std::nullopt;
  const std::string_view first = TrimAscii(parts[0]);
  const size_t equals = first.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = TrimAscii(first.substr(0, equals));
  if (!IsToken(name)) return std::nullopt;
  // The value is not trimmed after the equals sign: "a= b" keeps its leading space, which parses
  // here but fails ValidCookie.
  const std::optional<std::string_view> value = ParseCookieValue(first.substr(equals + 1), true);
  if (!value) return std::nullopt;

  SetCookie cookie;
  cookie.name = name;
  cookie.value = *value;
  // An unusable attribute is passed over and the cookie kept. When an attribute is repeated, the
  // later usable one overwrites the earlier.
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = TrimAscii(parts[i]);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    const std::string_view attribute = part.substr(0, eq);
    if (!IsPrintableAscii(attribute)) continue;
    const std::string lower = AsciiLower(attribute);
    const std::optional<std::string_view> attribute_value =
        ParseCookieValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), false);
    if (!attribute_value) continue;
    if (lower == "secure") {
      cookie.secure = true;
    } else if (lower == "domain") {
      cookie.domain = *attribute_value;
    } else if (lower == "path") {
      cookie.path = *attribute_value;
    } else if (lower == "max-age") {
      // Atoi refuses an empty text, so front() below is reached only with at least one character.
      // "05" is skipped, while "0" is valid.
      const std::optional<int64_t> seconds = Atoi(*attribute_value);
      // A leading zero makes a non-zero age invalid.
      if (!seconds || (*seconds != 0 && attribute_value->front() == '0')) continue;
      // Zero and negative ages both become -1, the sign AsksForDeletion tests for: "0" and "-5"
      // mean the same.
      cookie.max_age = *seconds <= 0 ? -1 : *seconds;
    } else if (lower == "expires") {
      // A date that cannot be read leaves expires empty, even if an earlier Expires had set it.
      cookie.expires = ParseCookieDate(*attribute_value);
    }
  }
  return cookie;
}

std::optional<SetCookie> RefreshCookie(const std::vector<std::string>& set_cookies) {
  std::vector<SetCookie> cookies;
  for (const std::string& line : set_cookies) {
    if (std::optional<SetCookie> cookie = ParseSetCookie(line)) cookies.push_back(std::move(*cookie));
  }
  // Names form the outer loop, so the current name wins over the older one wherever it stands in
  // the headers; among cookies of one name the first wins.
  for (std::string_view name : kCookieNames) {
    for (const SetCookie& cookie : cookies) {
      if (cookie.name == name) return cookie;
    }
  }
  return std::nullopt;
}

bool AsksForDeletion(const SetCookie& cookie, std::chrono::system_clock::time_point now) {
  if (cookie.value.empty() || cookie.max_age < 0) return true;
  if (!cookie.expires) return false;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const CookieTime current{since_epoch / 1000000000, static_cast<int32_t>(since_epoch % 1000000000)};
  // A cookie that expires at exactly the current moment already counts as expired.
  return *cookie.expires <= current;
}

bool ValidCookie(const SetCookie& cookie, const url::URL& request_url, std::string_view origin_path) {
  if (!cookie.secure) return false;
  std::string_view domain = cookie.domain;
  if (domain.starts_with('.')) domain.remove_prefix(1);
  const std::string lower_domain = AsciiLower(domain);
  const std::string host = AsciiLower(request_url.Hostname());
  // An empty domain fits any host. The added dot makes the match end at a label: "example.test"
  // covers "api.example.test" but not "badexample.test".
  if (!lower_domain.empty() && lower_domain != host && !host.ends_with("." + lower_domain)) return false;
  // A text prefix, as written: "/ap" fits as well as "/api".
  if (cookie.path != kAuthPath && (cookie.path.empty() || !origin_path.starts_with(cookie.path))) return false;
  for (char c : cookie.value) {
    if (!IsCookieOctet(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace brindlex::http::internal
