#include "core/logging/json_formatter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/json.h"
#include "core/logging/internal/same_bytes.h"

namespace brindlex::logging {
namespace {

// A line buffer larger than this (after a huge record) is not kept.
constexpr size_t kKeptBufferBytes = 64 * 1024;

// Appends to a line with one capacity test per piece: the string is kept
// sized ahead of what is written, and cut to the written length at the end.
class LineOut {
 public:
  explicit LineOut(std::string& line) : line_(line), pos_(line.size()) { Resize(std::max(pos_ + 512, line_.capacity())); }
  ~LineOut() { line_.resize(pos_); }
  LineOut(const LineOut&) = delete;
  LineOut& operator=(const LineOut&) = delete;

  void Put(char c) {
    if (pos_ == line_.size()) [[unlikely]] Grow(1);
    line_[pos_++] = c;
  }
  void Put(std::string_view s) { std::memcpy(Extend(s.size()), s.data(), s.size()); }
  // Room for n more bytes, which the caller fills.
  char* Extend(size_t n) {
    char* at = Reserve(n);
    pos_ += n;
    return at;
  }
  // Room for up to n more bytes that count only once Advance says so.
  char* Reserve(size_t n) {
    if (pos_ + n > line_.size()) [[unlikely]] Grow(n);
    return line_.data() + pos_;
  }
  void Advance(size_t n) { pos_ += n; }

 private:
  [[gnu::noinline]] void Grow(size_t n) { Resize(std::max(line_.size() * 2, pos_ + n)); }
  // The bytes past pos_ are written before they count, so they are not
  // cleared first.
  void Resize(size_t n) {
    line_.resize_and_overwrite(n, [](char*, size_t size) { return size; });
  }

  std::string& line_;
  size_t pos_;
};

// The decimal digits of 0 to 99, two characters each.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline size_t DigitCount(uint64_t v) {
  size_t n = 1;
  for (; v >= 10000; v /= 10000) n += 4;
  return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

// Writes the digits of v at p, two at a time from the right; returns the end.
inline char* WriteDigits(char* p, uint64_t v) {
  char* end = p + DigitCount(v);
  char* q = end;
  while (v >= 100) {
    q -= 2;
    std::memcpy(q, kPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(q - 2, kPairs + 2 * v, 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return end;
}

void AppendUint(LineOut& out, uint64_t v) {
  char* at = out.Reserve(20);
  out.Advance(static_cast<size_t>(WriteDigits(at, v) - at));
}

void AppendInt(LineOut& out, int64_t v) {
  char* at = out.Reserve(21);
  char* p = at;
  uint64_t magnitude = static_cast<uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;
  }
  out.Advance(static_cast<size_t>(WriteDigits(p, magnitude) - at));
}

// Writes v with at most six decimals when that many read back as v, as the
// shortest fixed form does. Below 2^24 the product with 10^k (k <= 6) is off
// its exact value by less than 0.002, so the rounded product is the nearest
// k-decimal number unless two are almost equally near, and then neither reads
// back: an ulp there is far below 10^-k. How a tie rounds does not matter,
// for neither neighbour of a tie reads back. The digits m / 10^k read back as
// exactly the double m / 10^k divides to (both operands are exact).
bool AppendShortFixed(LineOut& out, double v, double magnitude) {
  constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  constexpr uint64_t kIntScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  if (magnitude >= 16777216.0) return false;
  for (int k = 1; k <= 6; ++k) {
    const auto digits = static_cast<uint64_t>(magnitude * kScale[k] + 0.5);
    if (static_cast<double>(digits) / kScale[k] != magnitude) continue;
    const uint64_t scale = kIntScale[k];
    char* at = out.Reserve(40);
    char* p = at;
    if (v < 0) *p++ = '-';
    p = WriteDigits(p, digits / scale);
    *p++ = '.';
    uint64_t fraction = digits % scale;
    for (int i = k - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    p += k;
    out.Advance(static_cast<size_t>(p - at));
    return true;
  }
  return false;
}

// JSON has no NaN or infinities; they are written as texts so that the line
// stays valid.
void AppendFloat(LineOut& out, double v) {
  if (std::isnan(v)) {
    out.Put("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out.Put(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  // Every number of a decoded record is a float. Whole ones print as
  // integers (-0 keeps its sign through the general path); below 2^53 the
  // shortest fixed form is the shortest round-trip digits, as the general
  // path writes them.
  const double magnitude = std::fabs(v);
  if (magnitude < 1e15) {
    const auto whole = static_cast<int64_t>(v);  // toward zero, in range
    if (static_cast<double>(whole) == v && !(whole == 0 && std::signbit(v))) {
      AppendInt(out, whole);
      return;
    }
  }
  if (magnitude >= 1e-6 && magnitude < 9007199254740992.0) {
    if (AppendShortFixed(out, v, magnitude)) return;
    char buf[48];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.Put(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
    return;
  }
  out.Put(*json::FormatFloat(v));
}

constexpr std::array<bool, 256> MakeMayEscapeTable() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return table;
}
constexpr std::array<bool, 256> kMayEscape = MakeMayEscapeTable();

#if !defined(__SSE2__)
// Most texts of a log line need no escaping; testing a block of bytes at a
// time whether one might lets them be copied whole. A false alarm of the
// word test just takes the escaping path.
bool MayNeedEscape(std::string_view s) {
  const char* p = s.data();
  size_t i = 0;
  // Eight bytes at a time: a high bit, a quote, a backslash or a byte below
  // 0x20 (exact whenever no high bit is set, which is tested too).
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto word_flagged = [&](size_t at) {
    uint64_t x;
    std::memcpy(&x, p + at, 8);
    return ((x & kHigh) | has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\')) |
            ((x - kOnes * 0x20) & ~x & kHigh)) != 0;
  };
  if (s.size() >= 8) {
    for (; i + 8 <= s.size(); i += 8) {
      if (word_flagged(i)) return true;
    }
    // The last bytes in one more word that overlaps the ones already seen.
    return i < s.size() && word_flagged(s.size() - 8);
  }
  for (; i < s.size(); ++i) {
    if (kMayEscape[static_cast<unsigned char>(p[i])]) return true;
  }
  return false;
}
#endif

[[gnu::noinline]] void AppendEscaped(LineOut& out, std::string_view s) {
  thread_local std::string quoted;
  quoted.clear();
  json::AppendQuoted(quoted, s);
  out.Put(quoted);
}

#if defined(__SSE2__)
// The bytes of x that may need escaping: everything below 0x20 and from 0x80
// on is below 0x20 in one signed compare, then the quote and the backslash.
inline __m128i Flagged(__m128i x) {
  return _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
}

// Copies the n bytes of src to dst, which has room for 16 bytes more, and
// tells whether any of them may need escaping; the test runs on the same
// loads as the copy, sixteen bytes at a time.
[[gnu::always_inline]] inline bool CopyMayEscape(char* dst, const char* src, size_t n) {
  __m128i flagged;
  if (n >= 16) {
    flagged = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), x);
      flagged = _mm_or_si128(flagged, Flagged(x));
    }
    if (i < n) {  // the last sixteen, overlapping bytes already copied
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16), x);
      flagged = _mm_or_si128(flagged, Flagged(x));
    }
  } else if (n >= 8) {  // two words, overlapping when shorter than sixteen
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
    flagged = Flagged(_mm_set_epi64x(static_cast<int64_t>(tail), static_cast<int64_t>(head)));
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
    flagged = Flagged(_mm_set_epi32(0x61616161, 0x61616161, static_cast<int32_t>(tail), static_cast<int32_t>(head)));
  } else {
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      any |= kMayEscape[static_cast<unsigned char>(src[i])];
      dst[i] = src[i];
    }
    return any;
  }
  return _mm_movemask_epi8(flagged) != 0;
}
#else
inline bool CopyMayEscape(char* dst, const char* src, size_t n) {
  std::memcpy(dst, src, n);
  return MayNeedEscape(std::string_view(src, n));
}
#endif

// Copies s quoted; the copy counts only if no byte might need escaping.
inline void AppendString(LineOut& out, std::string_view s) {
  const size_t n = s.size();
  char* at = out.Reserve(n + 2 + 16);
  at[0] = '"';
  if (CopyMayEscape(at + 1, s.data(), n)) return AppendEscaped(out, s);
  at[n + 1] = '"';
  out.Advance(n + 2);
}

// Appends the member "key":"value", after a comma unless first, in one
// piece when neither text needs escaping.
[[gnu::always_inline]] inline void AppendStringMember(LineOut& out, bool first, std::string_view key,
                                                   std::string_view value) {
  const size_t k = key.size();
  const size_t n = value.size();
  char* at = out.Reserve(k + n + 6 + 16);
  char* p = at;
  if (!first) *p++ = ',';
  *p++ = '"';
  bool escape = CopyMayEscape(p, key.data(), k);
  p += k;
  *p++ = '"';
  *p++ = ':';
  *p++ = '"';
  escape |= CopyMayEscape(p, value.data(), n);
  if (escape) [[unlikely]] {
    if (!first) out.Put(',');
    AppendString(out, key);
    out.Put(':');
    AppendString(out, value);
    return;
  }
  p += n;
  *p++ = '"';
  out.Advance(static_cast<size_t>(p - at));
}

// Writes t quoted, as FormatRFC3339Nano does. Records come in bursts within
// one second, so each thread keeps the text of the last whole second and its
// zone and only writes the fraction.
void AppendTime(LineOut& out, const WallTime& t) {
  struct Cache {
    int64_t seconds = 0;
    int32_t offset = 0;
    bool valid = false;
    uint8_t zone_size = 0;
    char date_time[19];  // "2006-01-02T15:04:05"
    char zone[6];        // "Z" or "+07:00"
  };
  thread_local Cache cache;
  if (!cache.valid || t.unix_seconds != cache.seconds || t.offset_seconds != cache.offset) {
    WallTime whole = t;
    whole.nanos = 0;
    const std::string text = FormatRFC3339Nano(whole);
    // Years outside 0000 to 9999 change the layout; they are not cached.
    if (text.size() < 20 || text.size() > 25 || text[4] != '-' ||
        (text[19] != 'Z' && text[19] != '+' && text[19] != '-')) {
      cache.valid = false;
      AppendString(out, FormatRFC3339Nano(t));
      return;
    }
    std::memcpy(cache.date_time, text.data(), 19);
    cache.zone_size = static_cast<uint8_t>(text.size() - 19);
    std::memcpy(cache.zone, text.data() + 19, cache.zone_size);
    cache.seconds = t.unix_seconds;
    cache.offset = t.offset_seconds;
    cache.valid = true;
  }
  char* at = out.Reserve(1 + 19 + 10 + 6 + 1);
  char* p = at;
  *p++ = '"';
  std::memcpy(p, cache.date_time, 19);
  p += 19;
  if (t.nanos != 0) {
    // Nine digits, two at a time from the right, trailing zeros dropped.
    p[0] = '.';
    auto n = static_cast<uint32_t>(t.nanos);
    p[9] = static_cast<char>('0' + n % 10);
    n /= 10;
    for (int i = 7; i >= 1; i -= 2) {
      std::memcpy(p + i, kPairs + 2 * (n % 100), 2);
      n /= 100;
    }
    size_t len = 10;
    while (p[len - 1] == '0') --len;
    p += len;
  }
  std::memcpy(p, cache.zone, 6);  // only zone_size of them count
  p += cache.zone_size;
  *p++ = '"';
  out.Advance(static_cast<size_t>(p - at));
}

bool IsEmptyAttr(const Attr& a) { return a.key.empty() && a.value.kind() == Value::Kind::kNull; }

// Values inside lists are written the way a plain JSON encoder would: groups
// are objects (also when empty), no rewrite applies.
void AppendPlainValue(LineOut& out, const Value& v);

void AppendScalar(LineOut& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.Put("null");
      return;
    case Value::Kind::kString:
      AppendString(out, v.string_value());
      return;
    case Value::Kind::kInt64:
      AppendInt(out, v.int64_value());
      return;
    case Value::Kind::kUint64:
      AppendUint(out, v.uint64_value());
      return;
    case Value::Kind::kFloat64:
      AppendFloat(out, v.float64_value());
      return;
    case Value::Kind::kBool:
      out.Put(v.bool_value() ? "true" : "false");
      return;
    case Value::Kind::kDuration:
      AppendInt(out, v.duration_value().count());
      return;
    case Value::Kind::kTime:
      AppendTime(out, v.time_value());
      return;
    case Value::Kind::kError:
      AppendString(out, v.error_value().text());
      return;
    case Value::Kind::kGroup:
    case Value::Kind::kList:
      AppendPlainValue(out, v);
      return;
  }
}

void AppendPlainValue(LineOut& out, const Value& v) {
  if (v.kind() == Value::Kind::kList) {
    out.Put('[');
    bool first = true;
    for (const Value& item : v.list()) {
      if (!first) out.Put(',');
      first = false;
      AppendPlainValue(out, item);
    }
    out.Put(']');
    return;
  }
  if (v.kind() == Value::Kind::kGroup) {
    out.Put('{');
    bool first = true;
    for (const Attr& a : v.group()) {
      if (!first) out.Put(',');
      first = false;
      AppendString(out, a.key);
      out.Put(':');
      AppendPlainValue(out, a.value);
    }
    out.Put('}');
    return;
  }
  AppendScalar(out, v);
}

// The record's level as text; the named levels without building a string.
Value LevelValue(Level level) {
  switch (level) {
    case kLevelDebug:
      return Value::String(std::string_view("DEBUG"));
    case kLevelInfo:
      return Value::String(std::string_view("INFO"));
    case kLevelWarn:
      return Value::String(std::string_view("WARN"));
    case kLevelError:
      return Value::String(std::string_view("ERROR"));
    default:
      return Value::String(LevelText(level));
  }
}

// Appends "key": after a comma unless first, in one piece when the key needs
// no escaping.
inline void AppendKey(LineOut& out, bool first, std::string_view key) {
  const size_t k = key.size();
  char* at = out.Reserve(k + 4 + 16);
  char* p = at;
  if (!first) *p++ = ',';
  *p++ = '"';
  if (CopyMayEscape(p, key.data(), k)) [[unlikely]] {
    if (!first) out.Put(',');
    AppendString(out, key);
    out.Put(':');
    return;
  }
  p += k;
  *p++ = '"';
  *p++ = ':';
  out.Advance(static_cast<size_t>(p - at));
}

// The rewrite and the keys it is called for.
struct RewriteFilter {
  RewriteAttr rewrite;
  const std::vector<std::string>* keys;  // empty: every key
  uint64_t lengths;  // lengths of keys as bits (63 stands for 63 and longer)

  [[gnu::always_inline]] bool Applies(std::string_view key) const {
    if (rewrite == nullptr) return false;
    if (keys->empty()) return true;
    // Most keys are told apart by their length alone.
    if (((lengths >> std::min<size_t>(key.size(), 63)) & 1) == 0) return false;
    for (const std::string& k : *keys) {
      if (internal::SameText(k, key)) return true;
    }
    return false;
  }
};

class LineBuilder {
 public:
  LineBuilder(LineOut& out, const RewriteFilter& filter, std::vector<std::string_view>& groups)
      : out_(out), filter_(filter), groups_(groups) {
    groups_.clear();
  }

  // Appends ",key:value" (no comma before the first member of an object).
  // Most members are texts under keys the rewrite leaves alone: key and
  // value go into the line together, and everything else is out of line.
  [[gnu::always_inline]] void AppendAttr(Attr& attr) {
    if (attr.value.kind() == Value::Kind::kString && !filter_.Applies(attr.key)) [[likely]] {
      AppendStringMember(out_, first_, attr.key, attr.value.string_value());
      first_ = false;
      return;
    }
    AppendOther(attr);
  }

  // A group, a member to rewrite or one that is not a text.
  [[gnu::noinline]] void AppendOther(Attr& attr) {
    if (attr.value.kind() == Value::Kind::kGroup) {
      if (attr.value.group().empty()) return;
      AppendKey(out_, first_, attr.key);
      out_.Put('{');
      first_ = true;
      groups_.push_back(attr.key);
      for (Attr& member : attr.value.mutable_group()) AppendAttr(member);
      groups_.pop_back();
      out_.Put('}');
      first_ = false;
      return;
    }
    if (filter_.Applies(attr.key)) filter_.rewrite(groups_, attr);
    if (attr.value.kind() == Value::Kind::kString) {
      AppendStringMember(out_, first_, attr.key, attr.value.string_value());
      first_ = false;
      return;
    }
    if (IsEmptyAttr(attr)) return;
    AppendKey(out_, first_, attr.key);
    first_ = false;
    AppendScalar(out_, attr.value);
  }

  // A text member that no rewrite applies to.
  void AppendText(std::string_view key, std::string_view value) {
    AppendStringMember(out_, first_, key, value);
    first_ = false;
  }

  // A time member that no rewrite applies to.
  void AppendTimeMember(std::string_view key, const WallTime& t) {
    AppendKey(out_, first_, key);
    first_ = false;
    AppendTime(out_, t);
  }

  // A member written before (as AppendAttr writes it, without a comma);
  // nothing when empty.
  void AppendWritten(std::string_view member) {
    if (member.empty()) return;
    if (!first_) out_.Put(',');
    first_ = false;
    out_.Put(member);
  }

 private:
  LineOut& out_;
  const RewriteFilter& filter_;
  std::vector<std::string_view>& groups_;
  bool first_ = true;
};

// The position of a named level in debug, info, warn, error; -1 for others.
int NamedLevel(Level level) {
  switch (level) {
    case kLevelDebug:
      return 0;
    case kLevelInfo:
      return 1;
    case kLevelWarn:
      return 2;
    case kLevelError:
      return 3;
    default:
      return -1;
  }
}

}  // namespace

JSONFormatter::JSONFormatter(std::shared_ptr<LogWriter> out, FormatterOptions options)
    : out_(std::move(out)), options_(std::move(options)) {
  for (const std::string& key : options_.rewrite_keys) rewrite_lengths_ |= uint64_t{1} << std::min<size_t>(key.size(), 63);
  const RewriteFilter filter{options_.rewrite, &options_.rewrite_keys, rewrite_lengths_};
  for (Level level : {kLevelDebug, kLevelInfo, kLevelWarn, kLevelError}) {
    std::string& member = level_members_[NamedLevel(level)];
    LineOut out(member);
    std::vector<std::string_view> groups;
    LineBuilder builder(out, filter, groups);
    Attr attr{"level", LevelValue(level)};
    builder.AppendAttr(attr);
  }
  rewrites_time_ = filter.Applies("time");
  rewrites_msg_ = filter.Applies("msg");
}

void JSONFormatter::AppendLine(std::string& line, Record& record) const {
  LineOut out(line);
  out.Put('{');
  // Kept between records, as the line buffer is.
  thread_local std::vector<std::string_view> groups;
  const RewriteFilter filter{options_.rewrite, &options_.rewrite_keys, rewrite_lengths_};
  LineBuilder builder(out, filter, groups);
  if (!record.time.IsZero()) {
    if (rewrites_time_) {
      Attr time{"time", Value::Time(record.time)};
      builder.AppendAttr(time);
    } else {
      builder.AppendTimeMember("time", record.time);
    }
  }
  if (const int named = NamedLevel(record.level); named >= 0) {
    builder.AppendWritten(level_members_[named]);
  } else {
    Attr level{"level", LevelValue(record.level)};
    builder.AppendAttr(level);
  }
  if (rewrites_msg_) {
    Attr message{"msg", Value::String(std::move(record.message))};
    builder.AppendAttr(message);
  } else {
    builder.AppendText("msg", record.message);
  }
  for (Attr& a : record.attrs) builder.AppendAttr(a);
  out.Put("}\n");
}

std::string JSONFormatter::Format(Record record) const {
  std::string line;
  AppendLine(line, record);
  return line;
}

Error JSONFormatter::Handle(Record record) const {
  // Each thread formats into its own buffer, kept between records so that a
  // steady writer allocates nothing for its lines.
  thread_local std::string buffer;
  std::string line = std::move(buffer);
  line.clear();
  AppendLine(line, record);
  Error err;
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    WriteResult r = out_->Write(line);
    if (r.error) {
      err = r.error;
    } else if (r.count != line.size()) {
      err = ErrShortWrite();
    }
  }
  if (line.capacity() <= kKeptBufferBytes) buffer = std::move(line);
  return err;
}

}  // namespace brindlex::logging
