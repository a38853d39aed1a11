// Code signatures of application bundles on this platform, shared by the
// codesign and spctl stand-ins and the signing tool.
//
// A bundle's seal is Contents/_CodeSignature/CodeResources, a JSON manifest
// of every entry under Contents but the signature folder (path, kind, mode,
// and the SHA-256 of a file or the target of a link) with the signing
// identifier and team, and Contents/_CodeSignature/CodeSignature, a detached
// CMS signature (DER, certificate chain embedded) over the manifest's bytes.
// A signature is trusted only through the roots in the trust folder.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace brindlex::codesign {

inline constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";
inline constexpr std::string_view kManifestPath = "Contents/_CodeSignature/CodeResources";
inline constexpr std::string_view kSignaturePath = "Contents/_CodeSignature/CodeSignature";
// The extension every leaf certificate of a release signer carries.
inline constexpr std::string_view kLeafMarkerOID = "1.2.840.113635.100.6.1.13";

// The folder of trust: "anchors.pem" holds the trusted roots, the optional
// "denied-serials" the leaf serials (hexadecimal, one a line) that the
// execution policy refuses. The build setting names it; test builds may name
// another through an environment variable.
std::string TrustFolder();

// The manifest of the bundle as it is now, in its one canonical form.
Result<std::string> BuildManifest(const std::string& bundle, std::string_view identifier, std::string_view team);

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// What a verified seal says.
struct Seal {
  std::string identifier;
  std::string team;
  std::vector<Certificate> chain;  // the leaf first, the trusted root last
};

// Verifies the seal: the CMS signature over the manifest with a chain to a
// trusted root, and (strict) the tree equal to the manifest.
Result<Seal> VerifySeal(const std::string& bundle, bool strict);

// Checks every clause of a requirement text against the seal:
//   identifier "ID" (with or without a leading "="), anchor apple generic,
//   certificate N[field.OID], certificate leaf[field.OID],
//   certificate leaf[subject.OU] = "TEAM", joined by " and ".
Error CheckRequirement(const Seal& seal, std::string_view requirement);

// The execution policy: the leaf carries the marker, is within its validity
// and its serial is not denied.
Error CheckPolicy(const Seal& seal);

// Seals the bundle: writes the manifest and the signature by the leaf's key,
// with the chain certificates embedded.
Error SignBundle(const std::string& bundle, std::string_view identifier, std::string_view team,
                 const std::string& key_pem, const std::string& cert_pem, const std::string& chain_pem);

}  // namespace brindlex::codesign
