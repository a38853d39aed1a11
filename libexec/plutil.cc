// plutil for this platform, the one form the updater uses:
//   plutil -convert json -o - FILE
// reads an XML or binary property list and prints it as JSON: dictionaries
// as objects, dates as ISO 8601 text, data as standard base64.
#include <plist/plist.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "core/base/encoding.h"
#include "core/base/json.h"

namespace {

// Seconds from the Unix epoch to the property-list epoch, 2001-01-01.
constexpr int64_t kPlistEpoch = 978307200;
constexpr size_t kMaxPlistBytes = 16u << 20;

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
      char* text = nullptr;
      plist_get_string_val(node, &text);
      w.String(text != nullptr ? text : "");
      std::free(text);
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
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      w.String(brindlex::encoding::Base64Encode(std::string_view(bytes != nullptr ? bytes : "", length)));
      std::free(bytes);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], "-convert") != 0 || std::strcmp(argv[2], "json") != 0 ||
      std::strcmp(argv[3], "-o") != 0 || std::strcmp(argv[4], "-") != 0) {
    std::fprintf(stderr, "usage: plutil -convert json -o - FILE\n");
    return 1;
  }
  std::ifstream in(argv[5], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open: %s\n", argv[5], std::strerror(errno));
    return 1;
  }
  std::string bytes;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxPlistBytes) {
      std::fprintf(stderr, "%s: property list too large\n", argv[5]);
      return 1;
    }
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) {
    std::fprintf(stderr, "%s: not a property list\n", argv[5]);
    return 1;
  }
  brindlex::json::Writer w;
  const bool written = WriteNode(w, root, 0);
  plist_free(root);
  if (!written || w.error()) {
    std::fprintf(stderr, "%s: property list cannot be written as JSON\n", argv[5]);
    return 1;
  }
  std::fwrite(w.text().data(), 1, w.text().size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
