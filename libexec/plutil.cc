// plutil for this platform, the one form the updater uses:
//   plutil -convert json -o - FILE
// reads an XML or binary property list and prints it as JSON: dictionaries
// as objects, dates as ISO 8601 text, data as standard base64.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "libexec/plist_json.h"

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
    if (bytes.size() > brindlex::plist_json::kMaxPlistBytes) {
      std::fprintf(stderr, "%s: property list too large\n", argv[5]);
      return 1;
    }
  }
  const brindlex::Result<std::string> json = brindlex::plist_json::PlistToJson(bytes);
  if (!json) {
    std::fprintf(stderr, "%s: %s\n", argv[5], json.error().text().c_str());
    return 1;
  }
  std::fwrite(json->data(), 1, json->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
