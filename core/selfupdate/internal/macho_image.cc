/*
 * Takes the bytes of an executable, splits them into load commands and refuses the image at the
 * first check it fails: header, then minimum macOS, then libraries. Parsing settles the byte order
 * once, and later reads go through U32, which applies it and checks bounds. The commands are views
 * into the string the image owns, so they last no longer than that image. An empty Error tests
 * false and means a check passed.
 */
#include "core/selfupdate/internal/macho_image.h"

#include <cstring>

#include "core/selfupdate/internal/bundle_checks.h"

namespace brindlex::selfupdate::internal {

namespace {

constexpr uint32_t kMagic32 = 0xfeedface;
constexpr uint32_t kMagic64 = 0xfeedfacf;
constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kFatMagic64 = 0xcafebabf;
constexpr uint32_t kPlatformMacOS = 1;
constexpr size_t kHeader32Bytes = 28;
constexpr size_t kHeader64Bytes = 32;
constexpr size_t kLoadCommandBytes = 8;
// A dylib_command: the command header, the name's offset, a timestamp and two
// versions.
constexpr size_t kDylibCommandBytes = 24;

uint32_t Swap(uint32_t v) { return __builtin_bswap32(v); }

Error Invalid(std::string_view why) { return NewError("invalid Mach-O image: " + std::string(why)); }

bool NamesLibrary(uint32_t cmd) {
  return cmd == kLoadDylib || cmd == kLoadWeakDylib || cmd == kReexportDylib || cmd == kLazyLoadDylib ||
         cmd == kLoadUpwardDylib;
}

// Compares text alone and never asks the file system. The closing slashes in the prefixes keep
// /usr/libfoo/x out, and the second test turns down /usr/lib/../x and /usr/lib/.., whose prefix
// fits although the path leads elsewhere.
bool IsSystemLibrary(std::string_view name) {
  if (!name.starts_with("/System/Library/") && !name.starts_with("/usr/lib/")) return false;
  return name.find("/../") == std::string_view::npos && !name.ends_with("/..");
}

}  // namespace

MachOImage::MachOImage(MachOImage&& other) noexcept
    : swapped_(other.swapped_), cputype_(other.cputype_), filetype_(other.filetype_) {
  // The commands point into the bytes; moving a std::string may move its
  // short buffer, so the views are rebuilt at their offsets.
  const char* old_base = other.bytes_.data();
  bytes_ = std::move(other.bytes_);
  for (const Command& c : other.commands_) {
    commands_.push_back({c.cmd, std::string_view(bytes_.data() + (c.bytes.data() - old_base), c.bytes.size())});
  }
  // Left in place, these views would refer to bytes the source no longer owns.
  other.commands_.clear();
}

std::optional<uint32_t> MachOImage::U32(std::string_view bytes, size_t offset) const {
  // Testing offset first keeps the subtraction from wrapping, and offset + 4 is never formed, so a
  // huge offset can't overflow. With 10 bytes, offset 6 passes and 7 gives none.
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return swapped_ ? Swap(v) : v;
}

Result<MachOImage> MachOImage::Parse(std::string bytes) {
  MachOImage image;
  image.bytes_ = std::move(bytes);
  const std::string_view all = image.bytes_;
  if (all.size() < 4) return Fail(Invalid("truncated header"));
  uint32_t magic;
  std::memcpy(&magic, all.data(), 4);
  for (uint32_t fat : {kFatMagic, kFatMagic64}) {
    if (magic == fat || magic == Swap(fat)) return Fail(NewError("universal Mach-O image is not accepted"));
  }
  size_t header_bytes = 0;
  if (magic == kMagic32 || magic == kMagic64) {
    image.swapped_ = false;
  } else if (magic == Swap(kMagic32) || magic == Swap(kMagic64)) {
    image.swapped_ = true;
    magic = Swap(magic);
  } else {
    return Fail(Invalid("unknown magic"));
  }
  header_bytes = magic == kMagic64 ? kHeader64Bytes : kHeader32Bytes;
  if (all.size() < header_bytes) return Fail(Invalid("truncated header"));
  // The size test leaves at least 28 bytes and the last word read here ends at 24, so none of
  // these optionals is empty. swapped_ must be set before the first of them.
  image.cputype_ = *image.U32(all, 4);
  image.filetype_ = *image.U32(all, 12);
  const uint32_t count = *image.U32(all, 16);
  const uint32_t area_bytes = *image.U32(all, 20);
  if (area_bytes > all.size() - header_bytes) return Fail(Invalid("load commands run past the end"));
  // A command takes at least 8 bytes, so an area of 80 holds no more than 10. This also bounds the
  // reserve below, whatever count the header claims.
  if (count > area_bytes / kLoadCommandBytes) return Fail(Invalid("too many load commands"));
  std::string_view area = all.substr(header_bytes, area_bytes);
  image.commands_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const std::optional<uint32_t> cmd = image.U32(area, 0);
    const std::optional<uint32_t> size = image.U32(area, 4);
    // A size under 8 would not cover the command's own header, and 0 would keep the loop on the
    // same spot; a size above what remains would take remove_prefix past the end.
    if (!cmd || !size || *size < kLoadCommandBytes || *size > area.size()) {
      return Fail(Invalid("load command " + std::to_string(i) + " is malformed"));
    }
    image.commands_.push_back({*cmd, area.substr(0, *size)});
    area.remove_prefix(*size);
  }
  return image;
}

SystemVersion unpackMachOVersion(uint32_t packed) {
  return SystemVersion{packed >> 16, (packed >> 8) & 0xff, packed & 0xff};
}

std::optional<SystemVersion> minimumVersion(const MachOImage& image, const MachOImage::Command& command) {
  // 16 bytes cover the words at 8 and 12, so the dereferences below have a value. A build version
  // for another platform is no error; it just declares nothing here.
  if (command.bytes.size() < 16) return std::nullopt;
  if (command.cmd == kLoadVersionMinMacOSX) return unpackMachOVersion(*image.U32(command.bytes, 8));
  if (command.cmd == kLoadBuildVersion && *image.U32(command.bytes, 8) == kPlatformMacOS) {
    return unpackMachOVersion(*image.U32(command.bytes, 12));
  }
  return std::nullopt;
}

Error verifyMachOHeader(const MachOImage& image, std::string_view arch) {
  const uint32_t cpu = arch == "x86_64" ? kMachOCPUTypeX86_64 : kMachOCPUTypeARM64;
  if (image.cputype() != cpu || image.filetype() != kMachOExecute) {
    return NewError("Desktop executable architecture or image type mismatch");
  }
  return {};
}

Error verifyMachOMinVersion(const MachOImage& image, const SystemVersion& host) {
  bool declared = false;
  for (const MachOImage::Command& command : image.commands()) {
    const std::optional<SystemVersion> minimum = minimumVersion(image, command);
    if (!minimum) continue;
    declared = true;
    // Each declaration has to fit, not just the first. On host 15.0.1 a minimum of 15.0.1 passes,
    // 15.1 is too high and 12.7 lies below the floor.
    if (*minimum < kMacOSMinimumSystemVersion || *minimum > host) {
      return NewError("Desktop executable minimum macOS is unsupported on this host");
    }
  }
  if (!declared) return NewError("Desktop executable has no minimum macOS declaration");
  return {};
}

Error verifyMachOLibraries(const MachOImage& image) {
  for (const MachOImage::Command& command : image.commands()) {
    if (!NamesLibrary(command.cmd)) continue;
    const std::optional<uint32_t> offset = image.U32(command.bytes, 8);
    std::optional<std::string_view> name;
    // The offset counts from the start of the command. Below 24 it would point into the fixed
    // fields, and the name's zero byte must lie within the same command; otherwise name stays
    // unset and is refused like a foreign library.
    if (offset && *offset >= kDylibCommandBytes && *offset < command.bytes.size()) {
      const std::string_view rest = command.bytes.substr(*offset);
      const size_t end = rest.find('\0');
      if (end != std::string_view::npos) name = rest.substr(0, end);
    }
    if (!name || !IsSystemLibrary(*name)) return NewError("Desktop update requires a non-system runtime dependency");
  }
  return {};
}

Error verifyMachOImage(std::string bytes, std::string_view arch, const SystemVersion& host) {
  Result<MachOImage> image = MachOImage::Parse(std::move(bytes));
  if (!image) return image.error();
  if (Error err = verifyMachOHeader(*image, arch)) return err;
  if (Error err = verifyMachOMinVersion(*image, host)) return err;
  return verifyMachOLibraries(*image);
}

Error verifyMachOWithHost(const std::string& executable, std::string_view arch, const SystemVersion& host) {
  Result<std::string> bytes = readExecutableImage(executable);
  if (!bytes) return bytes.error();
  return verifyMachOImage(std::move(*bytes), arch, host);
}

}  // namespace brindlex::selfupdate::internal
