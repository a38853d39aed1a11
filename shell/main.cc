#include "core/base/standard_descriptors.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard descriptor would hand
  // its number to that file, and standard-error output would land in it.
  (void)brindlex::EnsureStandardDescriptors();
  brindlex::shell::run_main(argc, argv);
}
