// Property lists as JSON, as the plutil stand-in prints them: dictionaries as
// objects, dates as ISO 8601 text, data as standard base64.
#include "libexec/plist_json.h"

#include <plist/plist.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace brindlex::plist_json {

namespace {

// Seconds from the Unix epoch to the property-list epoch, 2001-01-01.
constexpr int64_t kPlistEpoch = 978307200;

// An unsigned big-endian number of `width` bytes at `at`; none past the end.
std::optional<uint64_t> ReadNumber(std::string_view b, uint64_t at, uint64_t width) {
  if (width == 0 || width > 8 || at > b.size() || width > b.size() - at) return std::nullopt;
  uint64_t value = 0;
  for (uint64_t i = 0; i < width; ++i) value = value << 8 | static_cast<uint8_t>(b[at + i]);
  return value;
}

// A binary object's length: the low half of its marker, or the integer
// object after it when that half is 0xF. `at` moves past what was read.
std::optional<uint64_t> ReadObjectLength(std::string_view b, uint64_t& at) {
  const uint8_t marker = static_cast<uint8_t>(b[at++]);
  if ((marker & 0x0F) != 0x0F) return marker & 0x0F;
  if (at >= b.size() || (static_cast<uint8_t>(b[at]) & 0xF0) != 0x10) return std::nullopt;
  const uint64_t width = uint64_t{1} << (static_cast<uint8_t>(b[at]) & 0x0F);
  auto length = ReadNumber(b, at + 1, width);
  at += 1 + width;
  return length;
}

// Refuses a binary property list with a dictionary key holding a NUL
// character, or whose object table cannot be read. libplist 2.2
// keeps a UTF-16 key's U+0000 and then fails an assertion, ending the
// process, when the key is read (plist_get_key_val, also behind
// plist_dict_next_item); it cuts an ASCII key at its first NUL, so two
// different keys would read the same. Neither is a name to pass on.
Error CheckBinaryKeys(std::string_view b) {
  const Error unreadable = NewError("binary property list with an unreadable object table");
  constexpr uint64_t kTrailer = 32;
  if (b.size() < 8 + kTrailer) return unreadable;
  const uint64_t trailer = b.size() - kTrailer;
  const uint64_t offset_width = static_cast<uint8_t>(b[trailer + 6]);
  const uint64_t ref_width = static_cast<uint8_t>(b[trailer + 7]);
  const uint64_t objects = ReadNumber(b, trailer + 8, 8).value_or(0);
  const uint64_t table = ReadNumber(b, trailer + 24, 8).value_or(0);
  if (offset_width < 1 || offset_width > 8 || ref_width < 1 || ref_width > 8) return unreadable;
  if (table > trailer || objects > (trailer - table) / offset_width) return unreadable;
  auto offset_of = [&](uint64_t index) -> std::optional<uint64_t> {
    if (index >= objects) return std::nullopt;
    auto offset = ReadNumber(b, table + index * offset_width, offset_width);
    if (!offset || *offset >= trailer) return std::nullopt;
    return offset;
  };
  // The keys of all dictionaries together fit in the file, as the
  // references of distinct dictionaries do not overlap: bounded work for
  // tables that point many entries at one large dictionary.
  uint64_t references_left = trailer / ref_width;
  std::vector<bool> checked(objects);
  for (uint64_t i = 0; i < objects; ++i) {
    auto at = offset_of(i);
    if (!at) return unreadable;
    if ((static_cast<uint8_t>(b[*at]) & 0xF0) != 0xD0) continue;
    auto count = ReadObjectLength(b, *at);
    if (!count || *count > references_left) return unreadable;
    references_left -= *count;
    for (uint64_t k = 0; k < *count; ++k) {
      const uint64_t index = ReadNumber(b, *at + k * ref_width, ref_width).value_or(objects);
      auto key = offset_of(index);
      if (!key) return unreadable;
      // Each key object once: many dictionaries may name one long key.
      if (checked[index]) continue;
      checked[index] = true;
      const uint8_t kind = static_cast<uint8_t>(b[*key]) & 0xF0;
      if (kind != 0x50 && kind != 0x60) continue;  // not text: libplist refuses the key itself
      uint64_t text = *key;
      auto length = ReadObjectLength(b, text);
      const uint64_t unit = kind == 0x60 ? 2 : 1;
      if (!length || text > trailer || *length > (trailer - text) / unit) return unreadable;
      for (uint64_t c = 0; c < *length; ++c) {
        if (ReadNumber(b, text + c * unit, unit) == uint64_t{0}) {
          return NewError("binary property list with a dictionary key holding a NUL character");
        }
      }
    }
  }
  return Error();
}

bool WriteNode(brindlex::json::Writer& w, plist_t node, int depth) {
  if (depth > 64) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      w.BeginObject();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (key == nullptr) break;
        w.Key(key);
        std::free(key);
        if (!WriteNode(w, value, depth + 1)) {
          std::free(it);
          return false;
        }
      }
      std::free(it);
      w.EndObject();
      return true;
    }
    case PLIST_ARRAY: {
      w.BeginArray();
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        if (!WriteNode(w, plist_array_get_item(node, i), depth + 1)) return false;
      }
      w.EndArray();
      return true;
    }
    case PLIST_STRING: {
      // By pointer and length: a string may hold NUL characters, which
      // plist_get_string_val refuses with an assertion.
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      w.String(text != nullptr ? std::string_view(text, length) : std::string_view());
      return true;
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      w.Bool(value != 0);
      return true;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      w.Uint(value);
      return true;
    }
    case PLIST_UID: {
      uint64_t value = 0;
      plist_get_uid_val(node, &value);
      w.Uint(value);
      return true;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      w.Double(value);
      return true;
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      const time_t t = static_cast<time_t>(kPlistEpoch + sec);
      struct tm tm {};
      gmtime_r(&t, &tm);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
      w.String(text);
      return true;
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      w.String(brindlex::encoding::Base64Encode(bytes != nullptr ? std::string_view(bytes, length) : std::string_view()));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Result<std::string> PlistToJson(std::string_view bytes) {
  if (bytes.size() > kMaxPlistBytes) return Fail(NewError("property list too large"));
  if (bytes.starts_with("bplist00")) {
    if (Error err = CheckBinaryKeys(bytes)) return Fail(err);
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return Fail(NewError("not a property list"));
  brindlex::json::Writer w;
  const bool written = WriteNode(w, root, 0);
  plist_free(root);
  if (!written || w.error()) {
    return Fail(NewError("property list nested deeper than 64 levels or holding a value JSON cannot carry"));
  }
  return std::string(w.text());
}

}  // namespace brindlex::plist_json
