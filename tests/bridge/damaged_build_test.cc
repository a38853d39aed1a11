// A core library whose build-checked data was changed after the build still
// refuses to load, with the same failure the full check gives: the copy of the
// library is patched in place (same length, so nothing else moves) and loaded
// in a child process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Loads the library and calls it once; exits 0 when it answered.
[[noreturn]] void LoadAndCall(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::_Exit(3);
  }
  using Call = char* (*)(const char*);
  auto call = reinterpret_cast<Call>(dlsym(handle, "DesktopCall"));
  char* reply = call(R"({"operation":"build_information"})");
  const bool answered = reply != nullptr && std::string(reply).starts_with(R"({"result":)");
  std::fprintf(stderr, "answered\n");
  std::_Exit(answered ? 0 : 4);
}

TEST(DamagedBuildTest, ChangedCheckedDataFailsAtLoad) {
  struct Case {
    const char* name;
    std::string from;  // every copy is changed (debug sections may hold one too)
    std::string to;    // same length
    int want_status;
    const char* want_stderr;
  };
  const Case cases[] = {
      {"unchanged copy loads", "", "", 0, "answered"},
      {"registry event level", R"("dashboard.operation", "entry_level": "info")",
       R"("dashboard.operation", "entry_level": "INFO")", 1,
       "observability event dashboard\\.operation has an invalid level"},
      {"redaction pattern", R"((?:token)(?:[_-])", R"((?:token((?:[_-])", 1,
       "redaction pattern does not compile: .*token"},
      {"contract document", R"("enabled": true)", R"("enabled": 1234)", 1, "embedded contract p2p_ice_phase.json"},
  };
  const std::string library = ReadFile(BRINDLEX_CORE_LIBRARY);
  ASSERT_FALSE(library.empty());
  std::string pattern = (std::filesystem::temp_directory_path() / "damaged_build_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patched = library;
    if (!c.from.empty()) {
      ASSERT_EQ(c.from.size(), c.to.size());
      size_t at = patched.find(c.from);
      ASSERT_NE(at, std::string::npos);
      for (; at != std::string::npos; at = patched.find(c.from, at + c.to.size())) {
        patched.replace(at, c.from.size(), c.to);
      }
    }
    const std::string path = dir + "/libbrindlex_core.so";
    std::filesystem::remove(path);
    {
      std::ofstream out(path, std::ios::binary);
      out << patched;
    }
    EXPECT_EXIT(LoadAndCall(path), ::testing::ExitedWithCode(c.want_status), c.want_stderr);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
