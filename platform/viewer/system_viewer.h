// The system viewer: hands one file to the desktop's default application for
// its type.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace brindlex::viewer {

// How the viewer program ended, as waitpid reported it.
struct ViewerExit {
  int wait_status = 0;
  // Exited normally with status 0; any other status or a signal is a refusal.
  bool accepted() const;
};

class SystemViewer {
 public:
  virtual ~SystemViewer() = default;
  // Starts the viewer on path and waits for the program to exit. Blocking; any
  // thread. A failure to start it or to wait for it is an ErrnoError.
  virtual Result<ViewerExit> Open(const std::string& path) const = 0;
};

// "gio open <path>": launches the default handler and exits at once with 0,
// or with 2 when no handler exists for the file's type (xdg-open would wait
// for the handler instead).
inline constexpr char kGioProgram[] = "/usr/bin/gio";

// Runs program with the arguments "open" and the path, without a shell:
// standard output and error go to /dev/null, standard input is inherited,
// signal dispositions and mask start at their defaults. The program is
// injectable so tests can stand a script in for gio.
class GioViewer : public SystemViewer {
 public:
  explicit GioViewer(std::string program = kGioProgram) : program_(std::move(program)) {}
  Result<ViewerExit> Open(const std::string& path) const override;
  const std::string& program() const { return program_; }

 private:
  std::string program_;
};

}  // namespace brindlex::viewer
