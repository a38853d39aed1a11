// The names of the process's threads as the kernel keeps them.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

namespace brindlex::webrtc::testing {

// Every thread of the process by name (one entry a thread).
inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(in, name);
      names.push_back(std::move(name));
    }
    closedir(d);
  }
  return names;
}

}  // namespace brindlex::webrtc::testing
