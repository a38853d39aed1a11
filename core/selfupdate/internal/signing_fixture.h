// Tests only: a throw-away signing authority made with openssl at run time (a
// root, an intermediate with the intermediate marker, and leaves with the
// team as subject OU), a trust folder the codesign and spctl stand-ins read
// through their test variable, and the signing tool. No key outlives the
// object.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/selfupdate/internal/temp_dir.h"
#include "core/selfupdate/run_command.h"

namespace brindlex::selfupdate::internal {

class SigningAuthority {
 public:
  static constexpr const char* kIntermediateMarker = "1.2.840.113635.100.6.2.6";
  static constexpr const char* kLeafMarker = "1.2.840.113635.100.6.1.13";

  // Makes the root and the intermediate and trusts the root; when install,
  // points the stand-ins at the trust folder. error() tells whether that
  // worked.
  explicit SigningAuthority(bool install = true) : installed_(install) {
    const std::string ec = "ec_paramgen_curve:prime256v1";
    dir_.Write("intermediate.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n" +
                                       std::string(kIntermediateMarker) + "=ASN1:NULL\n");
    Step({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir_ / "root.key", "-out",
          dir_ / "root.pem", "-days", "2", "-subj", "/CN=Brindlex Test Signing Root", "-addext",
          "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    Issue("intermediate", "/CN=Brindlex Test Signing Intermediate", "root", "intermediate.ext");
    ::mkdir((dir_ / "trust").c_str(), 0700);
    Step({"x509", "-in", dir_ / "root.pem", "-out", dir_ / "trust/anchors.pem"});
    if (installed_) ::setenv(CODESIGN_TRUST_VARIABLE, (dir_ / "trust").c_str(), 1);
  }
  ~SigningAuthority() {
    if (installed_) ::unsetenv(CODESIGN_TRUST_VARIABLE);
  }

  const std::string& error() const { return error_; }
  std::string trust_folder() const { return dir_ / "trust"; }

  // A leaf named name for the team, with or without the leaf marker.
  void MakeLeaf(const std::string& name, const std::string& team, bool marker = true) {
    dir_.Write(name + ".ext", "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n" +
                                  (marker ? std::string(kLeafMarker) + "=ASN1:NULL\n" : std::string()));
    Issue(name, "/CN=Brindlex Test Signer/OU=" + team, "intermediate", name + ".ext");
  }
  // The leaf's serial in hexadecimal.
  std::string Serial(const std::string& leaf) {
    const std::string out = Step({"x509", "-noout", "-serial", "-in", dir_ / (leaf + ".pem")});
    const size_t eq = out.find('=');
    return eq == std::string::npos ? "" : out.substr(eq + 1);
  }
  // Seals the bundle with the leaf; the failure's text, or empty.
  std::string Sign(const std::string& bundle, const std::string& identifier, const std::string& team,
                   const std::string& leaf) {
    Result<std::string> out =
        runCommand(Context::Background(), SIGN_BUNDLE_TOOL,
                   {"--identifier", identifier, "--team", team, "--key", dir_ / (leaf + ".key"), "--cert",
                    dir_ / (leaf + ".pem"), "--chain", dir_ / "intermediate.pem", bundle});
    return out ? "" : out.error().text();
  }

 private:
  void Issue(const std::string& name, const std::string& subject, const std::string& issuer, const std::string& ext) {
    const std::string ec = "ec_paramgen_curve:prime256v1";
    Step({"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir_ / (name + ".key"), "-out",
          dir_ / (name + ".csr"), "-subj", subject});
    Step({"x509", "-req", "-in", dir_ / (name + ".csr"), "-CA", dir_ / (issuer + ".pem"), "-CAkey",
          dir_ / (issuer + ".key"), "-CAcreateserial", "-out", dir_ / (name + ".pem"), "-days", "2", "-extfile",
          dir_ / ext});
  }
  std::string Step(std::vector<std::string> args) {
    if (!error_.empty()) return "";
    Result<std::string> out = runCommand(Context::Background(), "/usr/bin/openssl", args);
    if (!out) error_ = out.error().text();
    return out ? *out : "";
  }

  TempDir dir_;
  bool installed_;
  std::string error_;
};

}  // namespace brindlex::selfupdate::internal
