// lsregister for this platform, the one form the updater uses:
//   lsregister -f BUNDLE
// appends "-f BUNDLE" as one line to the registry log
// $HOME/Library/Logs/lsregister.log (folders made as needed) and exits 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-f") {
    std::fprintf(stderr, "usage: lsregister -f BUNDLE\n");
    return 1;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    std::fprintf(stderr, "lsregister: HOME is not set\n");
    return 1;
  }
  std::string folder = home;
  for (const char* part : {"/Library", "/Logs"}) {
    folder += part;
    ::mkdir(folder.c_str(), 0700);
  }
  const std::string log = folder + "/lsregister.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  const std::string line = "-f " + std::string(argv[2]) + "\n";
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::perror("lsregister");
    return 1;
  }
  ::close(fd);
  return 0;
}
