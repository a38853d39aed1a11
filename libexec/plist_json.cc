// Property lists as JSON, as the plutil stand-in prints them: dictionaries as
// objects, dates as ISO 8601 text, data as standard base64.
#include "libexec/plist_json.h"

#include <plist/plist.h>

#include <cstdlib>
#include <ctime>

#include "core/base/encoding.h"
#include "core/base/json.h"

namespace brindlex::plist_json {

namespace {

// Seconds from the Unix epoch to the property-list epoch, 2001-01-01.
constexpr int64_t kPlistEpoch = 978307200;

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

std::optional<std::string> PlistToJson(std::string_view bytes) {
  if (bytes.size() > kMaxPlistBytes) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  brindlex::json::Writer w;
  const bool written = WriteNode(w, root, 0);
  plist_free(root);
  if (!written || w.error()) return std::nullopt;
  return std::string(w.text());
}

}  // namespace brindlex::plist_json
