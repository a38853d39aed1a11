// The executable image check for this platform's bundles: an ELF image of
// the policy's machine, an executable or an interpreted position-independent
// image, whose highest needed GNU C library version lies within the floor and
// the host's version, and which loads only bare library names from system
// folders.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "core/selfupdate/internal/bundle_checks.h"
#include "core/selfupdate/internal/macho_image.h"
#include "core/selfupdate/store.h"

namespace brindlex::selfupdate::internal {

namespace {

// 512 MiB, or 536870912 bytes; an image of exactly this size is still accepted.
constexpr size_t kMaxImageBytes = 512u << 20;
constexpr std::string_view kGlibcPrefix = "GLIBC_";

Error ImageMismatch() { return NewError("Desktop executable architecture or image type mismatch"); }

// Bounds-checked reads of a whole image.
class Image {
 public:
  // The object owns the bytes, and the views returned by Text point into them, so they must not
  // outlive it.
  explicit Image(std::string bytes) : bytes_(std::move(bytes)) {}

  // Comparing the offset with the size first keeps the subtraction from wrapping. In a 100-byte
  // image a 16-byte record can be read at offset 84 but not at 85. The bytes are copied out
  // because an offset from the file need not be aligned for T.
  template <typename T>
  std::optional<T> At(uint64_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  // The NUL-terminated text at offset, or none when it runs off the image.
  std::optional<std::string_view> Text(uint64_t offset) const {
    if (offset >= bytes_.size()) return std::nullopt;
    const size_t end = bytes_.find('\0', offset);
    if (end == std::string::npos) return std::nullopt;
    return std::string_view(bytes_).substr(offset, end - offset);
  }
  size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace

Result<std::string> readExecutableImage(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoFailure("open", errno, path));
  File file(fd);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The elements of a braced list are evaluated in order, so errno is taken from the read before
    // Close can change it.
    if (n < 0) return Fail(Join({ErrnoFailure("read", errno, path), file.Close()}));
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // Checked after each chunk, so a file that is too large is given up within one buffer of the
    // limit and not read to its end.
    if (bytes.size() > kMaxImageBytes) return Fail(Join({NewError("executable image too large"), file.Close()}));
  }
  if (Error err = file.Close()) return Fail(err);
  return bytes;
}

namespace {

// The string table and the version records are kept as virtual addresses and need FileOffset
// before use. A verneed of 0 means there is none.
struct Dynamic {
  std::vector<uint64_t> needed, search_paths;  // string-table offsets
  uint64_t strtab = 0, verneed = 0, verneed_count = 0;
  bool has_strtab = false;
};

// The file offset of a virtual address inside a loaded segment.
std::optional<uint64_t> FileOffset(const std::vector<Elf64_Phdr>& segments, uint64_t address) {
  for (const Elf64_Phdr& p : segments) {
    // The size in the file is used, not the size in memory, since the zero-filled end of a segment
    // has no bytes to read. With a segment at address 0x2000 and file offset 0x1000, address
    // 0x2010 becomes offset 0x1010.
    if (p.p_type == PT_LOAD && address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz) {
      return p.p_offset + (address - p.p_vaddr);
    }
  }
  return std::nullopt;
}

// Folders must match exactly once trailing slashes are removed: "/usr/lib/" passes, while
// "/usr/lib/extra", "$ORIGIN" and an empty name do not.
bool IsSystemLibraryFolder(std::string_view folder) {
  static const std::set<std::string_view> kFolders = {
      "/lib", "/lib64", "/usr/lib", "/usr/lib64", "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
      "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu"};
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  return kFolders.contains(folder);
}

// "GLIBC_2.34" as 2.34.0.
std::optional<SystemVersion> GlibcVersion(std::string_view name) {
  // Names from other libraries, such as "GCC_3.0", give none and so have no part in the minimum
  // version.
  if (!name.starts_with(kGlibcPrefix)) return std::nullopt;
  Result<SystemVersion> v = parseMacOSVersion(name.substr(kGlibcPrefix.size()));
  return v ? std::optional<SystemVersion>(*v) : std::nullopt;
}

}  // namespace

Error verifyELFWithHost(const std::string& executable, std::string_view arch, const SystemVersion& host) {
  Result<std::string> bytes = readExecutableImage(executable);
  if (!bytes) return bytes.error();
  return verifyELFImage(std::move(*bytes), arch, host);
}

Error verifyELFImage(std::string bytes, std::string_view arch, const SystemVersion& host) {
  const Image image(std::move(bytes));
  const std::optional<Elf64_Ehdr> header = image.At<Elf64_Ehdr>(0);
  // The entry size must equal the structure's, because the loop below steps through the program
  // headers by that size.
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_ident[EI_DATA] != ELFDATA2LSB || header->e_phentsize != sizeof(Elf64_Phdr)) {
    return NewError("invalid ELF image");
  }
  std::vector<Elf64_Phdr> segments;
  bool interpreted = false;
  std::optional<Elf64_Phdr> dynamic_segment;
  for (uint16_t i = 0; i < header->e_phnum; ++i) {
    const std::optional<Elf64_Phdr> p = image.At<Elf64_Phdr>(header->e_phoff + uint64_t{i} * sizeof(Elf64_Phdr));
    if (!p) return NewError("invalid ELF image");
    segments.push_back(*p);
    if (p->p_type == PT_INTERP) interpreted = true;
    if (p->p_type == PT_DYNAMIC) dynamic_segment = p;
  }
  const uint16_t machine = arch == "x86_64" ? EM_X86_64 : EM_AARCH64;
  // Shared libraries and position-independent executables have the same type; the interpreter
  // segment tells them apart.
  const bool executable_kind = header->e_type == ET_EXEC || (header->e_type == ET_DYN && interpreted);
  if (header->e_machine != machine || !executable_kind) return ImageMismatch();

  Dynamic dyn;
  if (dynamic_segment) {
    for (uint64_t off = dynamic_segment->p_offset;
         off - dynamic_segment->p_offset + sizeof(Elf64_Dyn) <= dynamic_segment->p_filesz; off += sizeof(Elf64_Dyn)) {
      const std::optional<Elf64_Dyn> d = image.At<Elf64_Dyn>(off);
      if (!d || d->d_tag == DT_NULL) break;
      switch (d->d_tag) {
        // Names are stored as offsets for now, because the string table's own entry may come later
        // in the list.
        case DT_NEEDED: dyn.needed.push_back(d->d_un.d_val); break;
        case DT_RPATH:
        case DT_RUNPATH: dyn.search_paths.push_back(d->d_un.d_val); break;
        case DT_STRTAB: dyn.strtab = d->d_un.d_ptr, dyn.has_strtab = true; break;
        case DT_VERNEED: dyn.verneed = d->d_un.d_ptr; break;
        case DT_VERNEEDNUM: dyn.verneed_count = d->d_un.d_val; break;
        default: break;
      }
    }
  }
  const std::optional<uint64_t> strtab = dyn.has_strtab ? FileOffset(segments, dyn.strtab) : std::nullopt;
  // Without a usable string table each lookup gives none, which makes any needed library or search
  // path fail below.
  auto text = [&](uint64_t offset) -> std::optional<std::string_view> {
    return strtab ? image.Text(*strtab + offset) : std::nullopt;
  };

  std::optional<SystemVersion> minimum;
  std::optional<uint64_t> need = dyn.verneed != 0 ? FileOffset(segments, dyn.verneed) : std::nullopt;
  // Finds the highest C library version the image needs: with GLIBC_2.17 and GLIBC_2.34 the result
  // is 2.34.0. The offsets to the next record are relative to the current one, and a zero ends the
  // chain. The limit of 4096 bounds the walk whatever count the image declares.
  for (uint64_t i = 0; need && i < dyn.verneed_count && i < 4096; ++i) {
    const std::optional<Elf64_Verneed> vn = image.At<Elf64_Verneed>(*need);
    if (!vn) return NewError("invalid ELF image");
    uint64_t aux_at = *need + vn->vn_aux;
    for (uint16_t j = 0; j < vn->vn_cnt; ++j) {
      const std::optional<Elf64_Vernaux> aux = image.At<Elf64_Vernaux>(aux_at);
      if (!aux) return NewError("invalid ELF image");
      if (const std::optional<std::string_view> name = text(aux->vna_name)) {
        if (const std::optional<SystemVersion> v = GlibcVersion(*name); v && (!minimum || *v > *minimum)) minimum = v;
      }
      if (aux->vna_next == 0) break;
      aux_at += aux->vna_next;
    }
    if (vn->vn_next == 0) break;
    need = *need + vn->vn_next;
  }
  // An image without a dynamic segment is refused here as well, because no version was ever
  // recorded.
  if (!minimum) return NewError("Desktop executable has no minimum macOS declaration");
  // Both ends are inclusive, so a version equal to the floor or to the host's passes.
  if (*minimum < kMinimumSystemVersion || *minimum > host) {
    return NewError("Desktop executable minimum macOS is unsupported on this host");
  }

  const Error foreign = NewError("Desktop update requires a non-system runtime dependency");
  for (uint64_t offset : dyn.needed) {
    const std::optional<std::string_view> name = text(offset);
    // The loader takes a name with a slash as a path and skips its folder search, so only bare
    // names are accepted.
    if (!name || name->empty() || name->find('/') != std::string_view::npos) return foreign;
  }
  for (uint64_t offset : dyn.search_paths) {
    const std::optional<std::string_view> paths = text(offset);
    if (!paths) return foreign;
    std::string_view rest = *paths;
    // Runs at least once, so an empty list is refused. In "/usr/lib:" the part after the colon is
    // an empty folder and is refused too.
    for (;;) {
      const size_t colon = rest.find(':');
      if (!IsSystemLibraryFolder(rest.substr(0, colon))) return foreign;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return {};
}

Error verifyImageWithHost(const std::string& executable, std::string_view arch, const SystemVersion& host) {
#ifdef __APPLE__
  // The choice is made at compile time, so a build contains the check for its own platform's image
  // format only.
  return verifyMachOWithHost(executable, arch, host);
#else
  return verifyELFWithHost(executable, arch, host);
#endif
}

}  // namespace brindlex::selfupdate::internal
