// lsregister for this platform: registers an application bundle with the
// desktop, the two forms the application and its installer use.
//
//   lsregister -f BUNDLE   registers BUNDLE, or refreshes its registration
//   lsregister -u BUNDLE   removes the registration of BUNDLE
//
// BUNDLE's Contents/Info.plist names the identifier (CFBundleIdentifier), the
// executable (CFBundleExecutable) and the name shown (CFBundleDisplayName or
// CFBundleName). Registering writes the XDG desktop entry
// <data>/applications/<identifier>.desktop, whose Exec runs the bundle's
// executable, whose Icon is the identifier and whose StartupWMClass is the
// identifier (the window class the application's windows carry), and copies
// the bundle's theme icons Contents/Resources/icons/hicolor/<N>x<N>/apps/
// <identifier>.png to <data>/icons/hicolor/ (a size it lacks is removed
// there). <data> is $XDG_DATA_HOME, or
// $HOME/.local/share. Every file is replaced whole (a temporary file renamed
// over it). Afterwards the desktop and icon caches are refreshed where their
// tools are installed.
//
// Removing deletes the entry and the icons of the identifier, but only when
// the entry names BUNDLE: another copy's registration is left alone.
//
// Exits 0, or 1 with the reason on standard error.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kMaxPlistBytes = 1 << 20;
constexpr size_t kMaxIconBytes = 8 << 20;
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256, 512};
// The key that records which bundle an entry belongs to.
constexpr std::string_view kBundleKey = "X-Brindlex-Bundle=";

struct Failure {
  std::string reason;
};

std::string ReadSmallFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Failure{path + ": " + std::strerror(errno)};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit) {
    ::close(fd);
    throw Failure{path + ": not a regular file within " + std::to_string(limit) + " bytes"};
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw Failure{path + ": " + std::strerror(e)};
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > limit) {
      ::close(fd);
      throw Failure{path + ": larger than " + std::to_string(limit) + " bytes"};
    }
  }
  ::close(fd);
  return bytes;
}

// Writes data to path whole: a temporary file beside it, renamed over it.
void WriteWhole(const std::string& path, std::string_view data, mode_t mode) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw Failure{path + ": " + std::strerror(errno)};
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<size_t>(n);
  }
  const int e = errno;
  const bool written = done == data.size() && ::fchmod(fd, mode) == 0;
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int why = written ? errno : e;
    ::unlink(temp.c_str());
    throw Failure{path + ": " + std::strerror(why)};
  }
}

void MakeFolders(const std::string& path) {
  for (size_t at = 0; at != std::string::npos;) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) throw Failure{part + ": " + std::strerror(errno)};
  }
}

std::string DataFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return data;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') throw Failure{"HOME is not set"};
  return std::string(home) + "/.local/share";
}

struct Identity {
  std::string identifier;
  std::string executable;
  std::string name;
};

std::optional<std::string> PlistText(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::optional<std::string> out;
  if (text != nullptr) out = text;
  std::free(text);
  return out;
}

// Letters, digits, '-', '_' and '.' joined in at least two labels: an
// identifier that names a file and an icon.
bool IsIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '.' || id.back() == '.' ||
      id.find("..") != std::string_view::npos || id.find('.') == std::string_view::npos) {
    return false;
  }
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Identity ReadIdentity(const std::string& bundle) {
  const std::string path = bundle + "/Contents/Info.plist";
  const std::string bytes = ReadSmallFile(path, kMaxPlistBytes);
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    if (root != nullptr) plist_free(root);
    throw Failure{path + ": not a property list dictionary"};
  }
  Identity id;
  id.identifier = PlistText(root, "CFBundleIdentifier").value_or("");
  id.executable = PlistText(root, "CFBundleExecutable").value_or("");
  id.name = PlistText(root, "CFBundleDisplayName").value_or(PlistText(root, "CFBundleName").value_or(""));
  plist_free(root);
  if (!IsIdentifier(id.identifier)) throw Failure{path + ": no usable CFBundleIdentifier"};
  if (id.executable.empty() || id.executable.find('/') != std::string::npos || id.executable == "." ||
      id.executable == ".." || HasControl(id.executable)) {
    throw Failure{path + ": no usable CFBundleExecutable"};
  }
  if (id.name.empty() || HasControl(id.name)) id.name = id.identifier;
  return id;
}

// A desktop entry string value: backslash escaped, as the format asks.
std::string EntryString(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// One argument of Exec: quoted, with the characters that quoting reserves
// escaped, and '%' doubled (the field codes' escape).
std::string ExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string DesktopEntry(const std::string& bundle, const Identity& id) {
  const std::string executable = bundle + "/Contents/MacOS/" + id.executable;
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.5\n"
        << "Name=" << EntryString(id.name) << "\n"
        << "Exec=" << EntryString(ExecArgument(executable)) << "\n"
        << "TryExec=" << EntryString(executable) << "\n"
        << "Icon=" << id.identifier << "\n"
        << "StartupWMClass=" << id.identifier << "\n"
        << "StartupNotify=true\n"
        << "Terminal=false\n"
        << "Categories=Development;Utility;\n"
        << kBundleKey << EntryString(bundle) << "\n";
  return entry.str();
}

std::string IconPath(const std::string& base, int side, const std::string& identifier) {
  const std::string size = std::to_string(side) + "x" + std::to_string(side);
  return base + "/" + size + "/apps/" + identifier + ".png";
}

// Runs program with args, output on /dev/null, and waits for it; a missing
// program is skipped.
void RunIfInstalled(const std::string& program, const std::vector<std::string>& args) {
  if (::access(program.c_str(), X_OK) != 0) return;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void RefreshCaches(const std::string& applications, const std::string& hicolor) {
  RunIfInstalled("/usr/bin/update-desktop-database", {"-q", applications});
  RunIfInstalled("/usr/bin/gtk-update-icon-cache", {"-f", "-t", "-q", hicolor});
}

// The bundle path as registered: absolute and with symbolic links resolved.
std::string CanonicalBundle(const char* path) {
  char resolved[PATH_MAX];
  if (::realpath(path, resolved) == nullptr) throw Failure{std::string(path) + ": " + std::strerror(errno)};
  std::string bundle = resolved;
  if (HasControl(bundle)) throw Failure{"the bundle path holds a control character"};
  return bundle;
}

void Register(const std::string& bundle) {
  const Identity id = ReadIdentity(bundle);
  const std::string data = DataFolder();
  const std::string applications = data + "/applications";
  const std::string hicolor = data + "/icons/hicolor";
  const std::string source = bundle + "/Contents/Resources/icons/hicolor";
  for (int side : kIconSizes) {
    const std::string from = IconPath(source, side, id.identifier);
    const std::string to = IconPath(hicolor, side, id.identifier);
    if (::access(from.c_str(), F_OK) != 0) {
      ::unlink(to.c_str());  // a size the bundle no longer carries
      continue;
    }
    MakeFolders(to.substr(0, to.rfind('/')));
    WriteWhole(to, ReadSmallFile(from, kMaxIconBytes), 0644);
  }
  MakeFolders(applications);
  WriteWhole(applications + "/" + id.identifier + ".desktop", DesktopEntry(bundle, id), 0644);
  RefreshCaches(applications, hicolor);
}

void Unregister(const std::string& bundle) {
  const Identity id = ReadIdentity(bundle);
  const std::string data = DataFolder();
  const std::string applications = data + "/applications";
  const std::string hicolor = data + "/icons/hicolor";
  const std::string entry_path = applications + "/" + id.identifier + ".desktop";
  std::string entry;
  try {
    entry = ReadSmallFile(entry_path, kMaxPlistBytes);
  } catch (const Failure&) {
    return;  // nothing registered
  }
  const std::string mine = std::string(kBundleKey) + EntryString(bundle) + "\n";
  if (entry.find("\n" + mine) == std::string::npos) return;  // another copy's registration
  for (int side : kIconSizes) ::unlink(IconPath(hicolor, side, id.identifier).c_str());
  if (::unlink(entry_path.c_str()) != 0 && errno != ENOENT) throw Failure{entry_path + ": " + std::strerror(errno)};
  RefreshCaches(applications, hicolor);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (mode != "-f" && mode != "-u") {
    std::fprintf(stderr, "usage: lsregister -f BUNDLE | -u BUNDLE\n");
    return 1;
  }
  try {
    const std::string bundle = CanonicalBundle(argv[2]);
    if (mode == "-f") Register(bundle);
    else Unregister(bundle);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "lsregister: %s\n", failure.reason.c_str());
    return 1;
  }
  return 0;
}
