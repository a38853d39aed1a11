/*
 * Assembles small Mach-O images in memory and compares the error text of the whole check with the
 * text expected, where an empty text means the image is accepted. The builder collects finished
 * load commands and puts the header in front of them at the end, so count and area size agree with
 * the content; malformed images are made by cutting or overwriting the result, or by passing odd
 * words to Command. A second test reads versions from single commands, before and after the image
 * is moved.
 */
#include "core/selfupdate/internal/macho_image.h"

#include <gtest/gtest.h>

namespace brindlex::selfupdate::internal {
namespace {

// Synthetic images: a header and load commands made of 32-bit words, in
// little or big byte order.
class ImageBuilder {
 public:
  explicit ImageBuilder(bool big_endian = false) : big_(big_endian) {}

  // Replaces the default of an ARM64 executable. The values are just stored until Build, so this
  // may follow the commands, as it does after base() in the table.
  ImageBuilder& Header(uint32_t cpu, uint32_t filetype) {
    cpu_ = cpu;
    filetype_ = filetype;
    return *this;
  }
  ImageBuilder& BuildVersion(uint32_t platform, uint32_t minos) {
    return Command(kLoadBuildVersion, {platform, minos, minos, 0});
  }
  ImageBuilder& VersionMin(uint32_t version) { return Command(kLoadVersionMinMacOSX, {version, version}); }
  ImageBuilder& Dylib(uint32_t cmd, const std::string& name) {
    std::string tail = name;
    // Adds room for the ending zero byte, then rounds up to a multiple of 8. The 26 characters of
    // kSystemLibrary become 32 bytes, and a name of exactly 8 would become 16, so the zero is
    // never lost.
    tail.resize((name.size() + 1 + 7) / 8 * 8, '\0');
    // The first word is the name's offset: 8 bytes of command header and four words of 4 bytes put
    // the tail at 24.
    return Command(cmd, {24, 2, 0x10000, 0x10000}, tail);
  }
  ImageBuilder& Command(uint32_t cmd, std::vector<uint32_t> words, const std::string& tail = "") {
    // The size covers the 8-byte command header, the words and the tail. The tail is text and is
    // appended as it is in either byte order.
    std::string bytes = Words({cmd, static_cast<uint32_t>(8 + 4 * words.size() + tail.size())});
    bytes += Words(words) + tail;
    commands_.push_back(bytes);
    return *this;
  }
  std::string Build() const {
    std::string area;
    for (const std::string& c : commands_) area += c;
    // Eight words make the 32-byte header of a 64-bit image. Parse finds the CPU type at 4, the
    // file type at 12, the command count at 16 and the area size at 20.
    return Words({0xfeedfacf, cpu_, 3, filetype_, static_cast<uint32_t>(commands_.size()),
                  static_cast<uint32_t>(area.size()), 0, 0}) +
           area;
  }

 private:
  std::string Words(const std::vector<uint32_t>& words) const {
    std::string out;
    for (uint32_t w : words) {
      // The cast keeps the low byte of each shifted value. For 0x01020304 the big order emits 01
      // 02 03 04 and the little order 04 03 02 01, whatever the byte order of the machine running
      // the test.
      for (int i = 0; i < 4; ++i) out += static_cast<char>(big_ ? w >> (24 - 8 * i) : w >> (8 * i));
    }
    return out;
  }
  bool big_;
  uint32_t cpu_ = kMachOCPUTypeARM64;
  uint32_t filetype_ = kMachOExecute;
  std::vector<std::string> commands_;
};

// The inverse of unpackMachOVersion: 14.5.1 gives 0x000e0501. A minor or patch above 255 would
// spill into the field beside it.
constexpr uint32_t Packed(uint32_t major, uint32_t minor, uint32_t patch = 0) {
  return major << 16 | minor << 8 | patch;
}
constexpr SystemVersion kHost{15, 0, 1};
constexpr const char* kSystemLibrary = "/usr/lib/libSystem.B.dylib";

TEST(MachOImageTest, ChecksOfSyntheticImages) {
  struct Case {
    const char* name;
    std::string image;
    const char* arch;
    const char* want;
  };
  // The return type is deduced as a value, so the chained reference is copied before the temporary
  // builder dies, and each case starts from a fresh one.
  auto base = [] { return ImageBuilder().BuildVersion(1, Packed(14, 0)).Dylib(kLoadDylib, kSystemLibrary); };
  const std::string foreign = "Desktop update requires a non-system runtime dependency";
  // The base image has 112 bytes: header 32, build version 24, library 56. Cut to 20 it lacks a
  // full header; cut to 60 it keeps the header, but 28 bytes remain for an area of 80. In the last
  // case 32 + 24 + 56 + 4 is the size word of the third command, hence index 2 in the message.
  // Strings with zero bytes inside are given their length, as a plain literal would end at the
  // first zero.
  for (const Case& c : std::vector<Case>{
           {"an arm64 executable for macOS 14 with a system library", base().Build(), "arm64", ""},
           {"the same in big-endian order",
            ImageBuilder(true).BuildVersion(1, Packed(14, 0)).Dylib(kLoadDylib, kSystemLibrary).Build(), "arm64", ""},
           {"a framework library", base().Dylib(kLoadDylib, "/System/Library/Frameworks/AppKit.framework/AppKit").Build(),
            "arm64", ""},
           {"the minimum by the older command", ImageBuilder().VersionMin(Packed(13, 0)).Build(), "arm64", ""},
           {"x86_64 asked of an arm64 image", base().Build(), "x86_64",
            "Desktop executable architecture or image type mismatch"},
           {"an x86_64 image", base().Header(kMachOCPUTypeX86_64, kMachOExecute).Build(), "x86_64", ""},
           {"a library image", base().Header(kMachOCPUTypeARM64, 6).Build(), "arm64",
            "Desktop executable architecture or image type mismatch"},
           {"a build version for another platform only", ImageBuilder().BuildVersion(2, Packed(17, 0)).Build(), "arm64",
            "Desktop executable has no minimum macOS declaration"},
           {"no minimum at all", ImageBuilder().Dylib(kLoadDylib, kSystemLibrary).Build(), "arm64",
            "Desktop executable has no minimum macOS declaration"},
           {"a minimum below the floor", ImageBuilder().VersionMin(Packed(12, 7)).Build(), "arm64",
            "Desktop executable minimum macOS is unsupported on this host"},
           {"a minimum above the host", ImageBuilder().BuildVersion(1, Packed(15, 1)).Build(), "arm64",
            "Desktop executable minimum macOS is unsupported on this host"},
           {"the host's own version", ImageBuilder().BuildVersion(1, Packed(15, 0, 1)).Build(), "arm64", ""},
           {"a second declaration above the host",
            base().VersionMin(Packed(16, 0)).Build(), "arm64",
            "Desktop executable minimum macOS is unsupported on this host"},
           {"an @rpath library", base().Dylib(kLoadDylib, "@rpath/libfoo.dylib").Build(), "arm64", foreign.c_str()},
           {"a weak library beside the executable", base().Dylib(kLoadWeakDylib, "@executable_path/libw.dylib").Build(),
            "arm64", foreign.c_str()},
           {"a re-exported library of the loader", base().Dylib(kReexportDylib, "@loader_path/libr.dylib").Build(),
            "arm64", foreign.c_str()},
           {"a lazy library in /opt", base().Dylib(kLazyLoadDylib, "/opt/lib/libl.dylib").Build(), "arm64",
            foreign.c_str()},
           {"an upward library in /usr/local", base().Dylib(kLoadUpwardDylib, "/usr/local/lib/libu.dylib").Build(),
            "arm64", foreign.c_str()},
           {"a system prefix climbing out", base().Dylib(kLoadDylib, "/usr/lib/../../Users/x/lib.dylib").Build(),
            "arm64", foreign.c_str()},
           {"a library name without its end",
            base().Command(kLoadDylib, {24, 0, 0, 0}, "/usr/lib/libSystem").Build(), "arm64", foreign.c_str()},
           {"a library name offset inside the command header",
            base().Command(kLoadDylib, {8, 0, 0, 0}, std::string(8, '\0')).Build(), "arm64", foreign.c_str()},
           {"a universal file", std::string("\xca\xfe\xba\xbe\0\0\0\x01", 8) + std::string(24, '\0'), "arm64",
            "universal Mach-O image is not accepted"},
           {"an ELF file", std::string("\x7f" "ELF") + std::string(60, '\0'), "arm64",
            "invalid Mach-O image: unknown magic"},
           {"a truncated header", base().Build().substr(0, 20), "arm64", "invalid Mach-O image: truncated header"},
           {"commands past the end", base().Build().substr(0, 60), "arm64",
            "invalid Mach-O image: load commands run past the end"},
           {"a command of size zero", base().Command(0x99, {}).Build().replace(32 + 24 + 56 + 4, 4, std::string(4, '\0')),
            "arm64", "invalid Mach-O image: load command 2 is malformed"},
       }) {
    const Error err = verifyMachOImage(c.image, c.arch, kHost);
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
}

TEST(MachOImageTest, VersionsAndCommands) {
  EXPECT_EQ(compareMacOSVersion(unpackMachOVersion(0x000e0501), SystemVersion{14, 5, 1}), 0);
  // The first command has one word and so 12 bytes: enough for Parse, which asks for 8, but too
  // short for minimumVersion.
  Result<MachOImage> image = MachOImage::Parse(ImageBuilder().Command(kLoadBuildVersion, {1}).BuildVersion(1, Packed(14, 2)).Build());
  ASSERT_TRUE(image) << image.error().text();
  ASSERT_EQ(image->commands().size(), 2u);
  // A command shorter than 16 bytes declares nothing.
  EXPECT_FALSE(minimumVersion(*image, image->commands()[0]));
  EXPECT_EQ(compareMacOSVersion(*minimumVersion(*image, image->commands()[1]), SystemVersion{14, 2, 0}), 0);
  // The commands stay valid when the image moves.
  MachOImage moved = std::move(*image);
  EXPECT_EQ(compareMacOSVersion(*minimumVersion(moved, moved.commands()[1]), SystemVersion{14, 2, 0}), 0);
}

}  // namespace
}  // namespace brindlex::selfupdate::internal
