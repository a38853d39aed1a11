// Tests only: a throw-away certificate authority and a server certificate for
// 127.0.0.1, made with openssl when the object is made and removed with it.
#pragma once

#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/selfupdate/internal/temp_dir.h"
#include "core/selfupdate/run_command.h"

namespace brindlex::selfupdate::internal {

// The last openssl step reads what the first two left in dir_, so their order matters. The first
// failure is kept in error_ and later steps are skipped. root(), certificate() and key() return
// paths either way, so check error() before using them; the files exist only while the object
// lives.
class LoopbackCertificate {
 public:
  LoopbackCertificate() {
    const std::string ec = "ec_paramgen_curve:prime256v1";
    dir_.Write("server.ext",
               "basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    Step({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir_ / "ca.key", "-out",
          dir_ / "ca.pem", "-days", "2", "-subj", "/CN=Brindlex Test Feed Root", "-addext",
          "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    Step({"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir_ / "server.key", "-out",
          dir_ / "server.csr", "-subj", "/CN=127.0.0.1"});
    // Signs server.csr with the authority's key, so both must exist by now. server.ext supplies
    // the IP subjectAltName, which the request itself does not carry.
    Step({"x509", "-req", "-in", dir_ / "server.csr", "-CA", dir_ / "ca.pem", "-CAkey", dir_ / "ca.key",
          "-CAcreateserial", "-out", dir_ / "server.pem", "-days", "2", "-extfile", dir_ / "server.ext"});
  }

  const std::string& error() const { return error_; }
  std::string root() const { return dir_ / "ca.pem"; }
  std::string certificate() const { return dir_ / "server.pem"; }
  std::string key() const { return dir_ / "server.key"; }

 private:
  void Step(const std::vector<std::string>& args) {
    if (!error_.empty()) return;
    Result<std::string> out = runCommand(Context::Background(), "/usr/bin/openssl", args);
    if (!out) error_ = out.error().text();
  }

  TempDir dir_;
  std::string error_;
};

}  // namespace brindlex::selfupdate::internal
