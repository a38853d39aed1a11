// What the service bootstrap's integration tests share: a loopback HTTPS
// server whose test CA the bootstrap trusts, a service package built at test
// time, its index, and fake signing and launch tools that log their
// arguments.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/selfupdate/internal/signing_fixture.h"
#include "core/servicebootstrap/internal/https_get.h"
#include "core/servicebootstrap/internal/test_support.h"
#include "core/servicebootstrap/package.h"
#include "tests/http/loopback_https_server.h"

namespace brindlex::servicebootstrap::testing {

inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An answer of the scripted server, as JSON.
inline std::string Answer(int status, const std::string& extra = "") {
  return R"({"status":)" + std::to_string(status) + extra + "}";
}
inline std::string JsonBody(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"body":")" + escaped + R"("})";
}

// An executable shell script at path.
inline void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

class BootstrapServer {
 public:
  static std::unique_ptr<BootstrapServer> Start() {
    auto s = std::unique_ptr<BootstrapServer>(new BootstrapServer());
    std::string error;
    s->server_ = http_test::LoopbackHttpsServer::Start(&error);
    EXPECT_NE(s->server_, nullptr) << error;
    if (s->server_ == nullptr) return nullptr;
    internal::SetTestTrustAnchorFile(s->server_->ca_file());
    return s;
  }
  ~BootstrapServer() { internal::SetTestTrustAnchorFile(""); }

  const http_test::LoopbackHttpsServer& http() const { return *server_; }
  std::string Url(const std::string& name) const { return server_->origin() + "/script/" + name; }

  // Serves package bytes at /script/pkg and an index naming them at
  // /script/index; answers the package's SHA-256.
  std::string ServePackage(const std::string& bytes, const std::string& version = "2.1.0") const {
    server_->WriteFile("service.zip", bytes);
    server_->Script("pkg", "[" + Answer(200, R"(,"file":"service.zip")") + "]");
    const std::string sha = Sha256Hex(bytes);
    server_->Script("index", "[" + JsonBody(IndexJson(version, sha, bytes.size())) + "]");
    return sha;
  }

  std::string IndexJson(const std::string& version, const std::string& sha, size_t size) const {
    return R"({"version":")" + version + R"(","arch":"arm64","url":")" + Url("pkg") + R"(","sha256":")" + sha +
           R"(","size":)" + std::to_string(size) + "}";
  }

 private:
  std::unique_ptr<http_test::LoopbackHttpsServer> server_;
};

// A complete service package as ZIP bytes.
inline std::string ServicePackage(const TempDir& dir) {
  ZipBuilder zip;
  AddServiceBundle(zip);
  const std::string path = dir / "built-service.zip";
  EXPECT_TRUE(zip.Write(path));
  return ReadAll(path);
}

inline constexpr const char* kTeam = "ZQ3RW8XM5P";

// A service bundle at bundle (a folder "Brindlex Service.app") sealed by the
// signer's leaf "leaf" for kTeam, whose property list names its executable
// for the launcher. Started, the executable records its arguments in
// "service-launched" beside the Applications folder that holds the bundle.
// Answers the signing failure's text, or empty.
inline std::string MakeSignedServiceBundle(const std::string& bundle, selfupdate::internal::SigningAuthority& signer) {
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  WriteFile(bundle + "/Contents/Info.plist",
            R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
            R"(<key>CFBundleExecutable</key><string>Brindlex</string>)"
            R"(<key>CFBundleIdentifier</key><string>)" + std::string(kServiceBundleIdentifier) +
                R"(</string></dict></plist>)");
  WriteScript(bundle + "/Contents/MacOS/Brindlex",
              "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
              "echo \"args=$*\" > \"$here/../../../../service-launched.tmp\"\n"
              "mv \"$here/../../../../service-launched.tmp\" \"$here/../../../../service-launched\"");
  WriteScript(bundle + "/Contents/MacOS/brindlex-desktop-hostd", "exit 0");
  for (const char* dir : {"", "/Contents", "/Contents/MacOS"}) ::chmod((bundle + dir).c_str(), 0755);
  ::chmod((bundle + "/Contents/Info.plist").c_str(), 0644);
  return signer.Sign(bundle, std::string(kServiceBundleIdentifier), kTeam, "leaf");
}

// The bundle's tree as a service package (ZIP bytes), every entry with its
// mode.
inline std::string PackageOfBundle(const TempDir& dir, const std::string& bundle) {
  namespace fs = std::filesystem;
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(bundle)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  ZipBuilder zip;
  for (const fs::path& path : entries) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    const std::string name = "Brindlex Service.app/" + fs::relative(path, bundle).string();
    if (S_ISDIR(st.st_mode)) {
      zip.Dir(name);
    } else {
      zip.File(name, ReadAll(path), st.st_mode);
    }
  }
  const std::string archive = dir / "signed-service.zip";
  EXPECT_TRUE(zip.Write(archive));
  return ReadAll(archive);
}

// codesign, spctl and open as scripts that log "<tool> <args>" to log and
// exit 0.
inline Tools LoggingTools(const TempDir& dir) {
  Tools tools = DefaultTools();
  for (const char* tool : {"codesign", "spctl", "open"}) {
    WriteScript(dir / tool, std::string("echo \"") + tool + " $*\" >> '" + (dir / "tools.log") + "'");
  }
  tools.codesign = dir / "codesign";
  tools.spctl = dir / "spctl";
  tools.open = dir / "open";
  return tools;
}

}  // namespace brindlex::servicebootstrap::testing
