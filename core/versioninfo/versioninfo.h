// The build information stamped into this build: release tag, short commit
// and build time. The shell is built with the same three values and refuses a
// core whose values differ.
#pragma once

#include <string>

namespace brindlex::versioninfo {

struct Info {
  std::string tag;         // "v1.0.2"
  std::string commit;      // nine hexadecimal digits
  std::string build_time;  // "2026-12-12 18:12:46"

  // Each field without leading and trailing white space, and "---" for a
  // field that is then empty.
  Info Normalized() const;

  friend bool operator==(const Info&, const Info&) = default;
};

// The values as stamped, unchanged. Constant for the life of the process.
const Info& Stamped();

}  // namespace brindlex::versioninfo
