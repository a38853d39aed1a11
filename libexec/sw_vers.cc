// sw_vers for this platform: "-productVersion" prints the GNU C library's
// version as major.minor.patch, the system version that bundles declare
// their minimum against.
#include <gnu/libc-version.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "-productVersion") != 0) {
    std::fprintf(stderr, "usage: sw_vers -productVersion\n");
    return 1;
  }
  std::string version = gnu_get_libc_version();
  size_t dots = 0;
  for (char c : version) dots += c == '.';
  for (; dots < 2; ++dots) version += ".0";
  std::printf("%s\n", version.c_str());
  return 0;
}
