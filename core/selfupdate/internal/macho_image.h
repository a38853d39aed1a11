// The Mach-O reader and the image check of macOS bundles: a thin 32- or
// 64-bit image in either byte order, every read bounds-checked, and the
// checks of architecture, image kind, minimum macOS version and the
// libraries it loads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/selfupdate/verify.h"

namespace brindlex::selfupdate::internal {

// The lowest minimum macOS a Mach-O executable may declare.
inline constexpr SystemVersion kMacOSMinimumSystemVersion{13, 0, 0};

inline constexpr uint32_t kMachOCPUTypeX86_64 = 0x01000007;
inline constexpr uint32_t kMachOCPUTypeARM64 = 0x0100000c;
inline constexpr uint32_t kMachOExecute = 2;
inline constexpr uint32_t kLoadVersionMinMacOSX = 0x24;
inline constexpr uint32_t kLoadBuildVersion = 0x32;
inline constexpr uint32_t kLoadDylib = 0xc;
inline constexpr uint32_t kLoadWeakDylib = 0x80000018;
inline constexpr uint32_t kReexportDylib = 0x8000001f;
inline constexpr uint32_t kLazyLoadDylib = 0x20;
inline constexpr uint32_t kLoadUpwardDylib = 0x80000023;

class MachOImage {
 public:
  // A load command: its kind and its whole bytes (header included).
  struct Command {
    uint32_t cmd = 0;
    std::string_view bytes;
  };

  // Reads the header and the load commands; a universal (multi-architecture)
  // file, a truncated header or a load command outside its area fails with
  // an "invalid Mach-O image" or "universal Mach-O image" text.
  static Result<MachOImage> Parse(std::string bytes);

  MachOImage(MachOImage&& other) noexcept;
  MachOImage& operator=(MachOImage&& other) = delete;

  uint32_t cputype() const { return cputype_; }
  uint32_t filetype() const { return filetype_; }
  const std::vector<Command>& commands() const { return commands_; }
  // The 32-bit value at offset of bytes in the image's byte order; none past
  // the end.
  std::optional<uint32_t> U32(std::string_view bytes, size_t offset) const;

 private:
  MachOImage() = default;
  std::string bytes_;
  bool swapped_ = false;
  uint32_t cputype_ = 0;
  uint32_t filetype_ = 0;
  std::vector<Command> commands_;
};

// major = bits 16 to 31, minor = bits 8 to 15, patch = bits 0 to 7.
SystemVersion unpackMachOVersion(uint32_t packed);
// The minimum macOS one load command declares, if any.
std::optional<SystemVersion> minimumVersion(const MachOImage& image, const MachOImage::Command& command);

Error verifyMachOHeader(const MachOImage& image, std::string_view arch);
Error verifyMachOMinVersion(const MachOImage& image, const SystemVersion& host);
// Every library any load command names (load, weak, re-export, lazy and
// upward) must lie in /System/Library/ or /usr/lib/ without a ".." part.
Error verifyMachOLibraries(const MachOImage& image);

// The whole check of an image's bytes, and of the executable at path.
Error verifyMachOImage(std::string bytes, std::string_view arch, const SystemVersion& host);
Error verifyMachOWithHost(const std::string& executable, std::string_view arch, const SystemVersion& host);

}  // namespace brindlex::selfupdate::internal
