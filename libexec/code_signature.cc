/*
 * Seals a bundle folder with a detached CMS signature over a JSON manifest of its entries, and
 * checks such a seal later. SignBundle and a strict VerifySeal build the manifest with the same
 * walk, so the check compares two whole texts byte for byte, and a change to the walk's order or
 * fields makes existing seals fail. VerifySeal has to come first on the checking side: it fills
 * the Seal whose identifier and certificate chain CheckRequirement and CheckPolicy read. Trust
 * comes from a folder with anchors.pem and an optional denied-serials list, which is looked up
 * again at each use.
 */
#include "libexec/code_signature.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/base/strings.h"

namespace brindlex::codesign {

namespace {

// Counted over the whole bundle, not for each folder.
constexpr size_t kMaxEntries = 100000;
constexpr int kMaxDepth = 64;
// 32 MiB, and 1 MiB for the two below; these also keep the sizes within the int that
// BIO_new_mem_buf takes.
constexpr size_t kMaxManifestBytes = 32u << 20;
constexpr size_t kMaxSignatureBytes = 1u << 20;
constexpr size_t kMaxTrustFileBytes = 1u << 20;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Frees the stack and drops one reference on each certificate, so it suits only a stack that owns
// its certificates. The stack from CMS_get0_signers does not, and is released with sk_X509_free
// instead.
struct CertsFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Certs = std::unique_ptr<STACK_OF(X509), CertsFree>;

// Reports the oldest error in the thread's OpenSSL queue and empties the rest, so that a later
// failure is not explained by a stale entry.
std::string OpenSSLFailure() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A whole file, not following a final link, of at most limit bytes.
Result<std::string> ReadFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(NewError(path + ": " + std::strerror(errno)));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is kept for the message.
      const int saved = errno;
      ::close(fd);
      return Fail(NewError(path + ": " + std::strerror(saved)));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // Tested after the append, so up to one buffer more than the limit is held for a moment. A
    // file of exactly limit bytes passes.
    if (bytes.size() > limit) {
      ::close(fd);
      return Fail(NewError(path + ": file too large"));
    }
  }
  ::close(fd);
  return bytes;
}

Error WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the stream is tested, because buffered bytes may fail to reach the disk only at
  // this flush. The chmod then sets the mode whatever the umask took away.
  out.close();
  if (!out || ::chmod(path.c_str(), 0644) != 0) return NewError(path + ": cannot write");
  return {};
}

// The SHA-256 of a file as lower-case hex, read in 64 KiB pieces so that size costs no memory.
// Failures only clear ok, which lets every path after the open reach the one place where the
// context and descriptor are released.
Result<std::string> FileDigest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(NewError(path + ": " + std::strerror(errno)));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and keeps ok true; a negative count is a read error, and a
      // digest of half a file must not be returned.
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(md, buffer, static_cast<size_t>(n)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(md, digest, &length) == 1;
  EVP_MD_CTX_free(md);
  ::close(fd);
  if (!ok) return Fail(NewError(path + ": cannot read"));
  return encoding::HexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Appends the entries below the folder relative (of the bundle) in name order.
Error Walk(const std::string& bundle, const std::string& relative, int depth, json::Writer& w, size_t& count) {
  // Contents itself is depth 0, so a folder at depth 64 is still listed and one at 65 is refused.
  if (depth > kMaxDepth) return NewError(relative + ": folders nested too deep");
  const std::string folder = bundle + "/" + relative;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return NewError(folder + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    // Bounds the memory one huge folder can take; the running count below applies across folders.
    if (names.size() > kMaxEntries) break;
  }
  ::closedir(dir);
  // readdir gives names in no fixed order. Sorting by bytes makes the same tree yield the same
  // text on every run, which the comparison in VerifySeal depends on.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = relative + "/" + name;
    // Skipped with everything below it and not counted: the seal cannot cover the folder that
    // holds the seal.
    if (path == kSignatureFolder) continue;
    if (++count > kMaxEntries) return NewError("bundle has too many entries");
    const std::string full = bundle + "/" + path;
    // lstat, so a link is described as a link and not as the file it points to.
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return NewError(full + ": " + std::strerror(errno));
    w.BeginObject().Key("path").String(path);
    // Permission bits with setuid, setgid and sticky; the file type is left to "kind". The number
    // is written as a plain integer, so 0644 is passed as 420, and a chmod to 0755 makes it 493
    // and breaks the seal.
    w.Key("mode").Uint(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      // The object is closed before descending, so the entries form one flat array: Contents/a,
      // then Contents/a/b, then Contents/c.
      w.Key("kind").String("directory").EndObject();
      if (Error err = Walk(bundle, path, depth + 1, w, count)) return err;
    } else if (S_ISREG(st.st_mode)) {
      Result<std::string> digest = FileDigest(full);
      if (!digest) return digest.error();
      w.Key("kind").String("file").Key("sha256").String(*digest).EndObject();
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
      // readlink neither ends its text with a zero byte nor reports truncation. A full buffer may
      // be a cut target, so 4,095 bytes is the longest accepted.
      if (n < 0 || static_cast<size_t>(n) >= sizeof target) return NewError(full + ": unreadable link");
      w.Key("kind").String("link").Key("target").String(std::string_view(target, static_cast<size_t>(n))).EndObject();
    } else {
      // Sockets, pipes and devices have no fixed content to digest, so one of them fails the whole
      // manifest instead of being passed over.
      return NewError(path + ": special file cannot be sealed");
    }
  }
  return {};
}

// A missing key and a value that is not a string both read as empty, without an error.
std::string TextField(const json::Value& root, std::string_view key) {
  const json::Value* v = root.Find(key);
  return v != nullptr && v->kind() == json::Kind::kString ? v->string_value() : std::string();
}

Result<std::unique_ptr<X509_STORE, StoreFree>> LoadAnchors(const std::string& folder) {
  const std::string path = folder + "/anchors.pem";
  Result<std::string> pem = ReadFile(path, kMaxTrustFileBytes);
  if (!pem) return Fail(WithCause("no trusted signing root: " + pem.error().text(), pem.error()));
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  int loaded = 0;
  // Reading stops at the first block that gives no certificate, which is normally the end of the
  // text. The store takes its own reference, so ours is dropped whether or not the add succeeded.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++loaded;
    X509_free(cert);
  }
  // Running out of PEM blocks leaves a "no start line" error in the queue, which would otherwise
  // surface in a later message.
  ERR_clear_error();
  if (loaded == 0) return Fail(NewError("no trusted signing root in " + path));
  return store;
}

// The subject's organisational units of cert.
std::vector<std::string> SubjectOUs(X509* cert) {
  std::vector<std::string> units;
  const X509_NAME* name = X509_get_subject_name(cert);
  // The search resumes after the index it is given, hence -1 to start; a negative result ends it.
  // A subject may carry several units, and all are returned.
  for (int i = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    // Copied by length as raw bytes, with no conversion between string types, so comparisons with
    // these are byte for byte.
    units.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
  }
  return units;
}

bool HasExtension(X509* cert, std::string_view oid) {
  // The 1 accepts dotted numbers only, not OpenSSL's names. Text that is no OID gives false, as an
  // absent extension does; the extension's value is not looked at.
  ASN1_OBJECT* object = OBJ_txt2obj(std::string(oid).c_str(), 1);
  if (object == nullptr) return false;
  const bool found = X509_get_ext_by_OBJ(cert, object, -1) >= 0;
  ASN1_OBJECT_free(object);
  return found;
}

// Splits a requirement at " and " outside double quotes.
std::vector<std::string> Clauses(std::string_view text) {
  std::vector<std::string> clauses;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escaped character is taken together with its backslash, so \" does not end the quotes.
    // The backslash stays in the clause for Unquote to remove.
    if (quoted && c == '\\' && i + 1 < text.size()) {
      current += c;
      current += text[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    // Given identifier "a and b" and anchor apple generic, only the second " and " splits, leaving
    // two clauses.
    if (!quoted && text.substr(i).starts_with(" and ")) {
      clauses.push_back(current);
      current.clear();
      // Four here and one from the loop pass the five characters of " and ".
      i += 4;
      continue;
    }
    current += c;
  }
  // The last clause is added even when empty. An empty requirement thus becomes one empty clause,
  // which CheckClause refuses, instead of a requirement that holds for everything.
  clauses.push_back(current);
  return clauses;
}

// The text of a whole double-quoted string, escapes undone.
std::optional<std::string> Unquote(std::string_view text) {
  // The size test comes first because a lone quote is both the front and the back.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '"') return std::nullopt;
    if (text[i] == '\\') {
      // Here the backslash stands right before the final quote, so that quote is escaped and the
      // string never ends. In "a\" the size is 4 and the backslash is at 2, and 2 + 2 reaches the
      // size.
      if (i + 2 >= text.size()) return std::nullopt;
      ++i;
    }
    out += text[i];
  }
  return out;
}

// "certificate N[" or "certificate leaf[": the chain index and the rest.
std::optional<std::pair<size_t, std::string_view>> CertificateSelector(std::string_view clause) {
  constexpr std::string_view kPrefix = "certificate ";
  if (!clause.starts_with(kPrefix)) return std::nullopt;
  clause.remove_prefix(kPrefix.size());
  const size_t open = clause.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view which = clause.substr(0, open);
  size_t index = 0;
  // leaf keeps index 0, the signer's place in the chain. Two digits at most keep atoi within
  // range, so 99 is the highest index.
  if (which != "leaf") {
    if (which.empty() || which.size() > 2 || which.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    index = static_cast<size_t>(std::atoi(std::string(which).c_str()));
  }
  // The rest is a view into the caller's text and lasts no longer than it: certificate
  // 1[field.1.2] gives 1 and field.1.2].
  return std::make_pair(index, clause.substr(open + 1));
}

Error Unsatisfied(std::string_view clause) {
  return NewError("code failed to satisfy specified code requirement(s): " + std::string(clause));
}

// Checks one clause against a seal. A well-formed clause that does not hold is reported as
// unsatisfied, a malformed or unknown one with its own message; both are errors, so a clause this
// code does not understand is never skipped.
Error CheckClause(const Seal& seal, std::string_view clause) {
  constexpr std::string_view kIdentifier = "identifier ";
  if (clause.starts_with(kIdentifier)) {
    const std::optional<std::string> id = Unquote(clause.substr(kIdentifier.size()));
    if (!id) return NewError("invalid requirement clause: " + std::string(clause));
    return *id == seal.identifier ? Error() : Unsatisfied(clause);
  }
  // The chain already ends at a configured root.
  if (clause == "anchor apple generic") return {};
  if (const auto selector = CertificateSelector(clause)) {
    const auto [index, rest] = *selector;
    // A chain shorter than the clause expects does not meet it; this also guards the access below.
    if (index >= seal.chain.size()) return Unsatisfied(clause);
    X509* cert = seal.chain[index].get();
    constexpr std::string_view kField = "field.";
    constexpr std::string_view kOU = "subject.OU] = ";
    if (rest.starts_with(kField) && rest.ends_with("]")) {
      // Cuts the six characters of field. from the front and the closing bracket from the end.
      const std::string_view oid = rest.substr(kField.size(), rest.size() - kField.size() - 1);
      return HasExtension(cert, oid) ? Error() : Unsatisfied(clause);
    }
    if (rest.starts_with(kOU)) {
      const std::optional<std::string> team = Unquote(rest.substr(kOU.size()));
      if (!team) return NewError("invalid requirement clause: " + std::string(clause));
      // One matching unit is enough when the subject has several.
      const std::vector<std::string> units = SubjectOUs(cert);
      return std::find(units.begin(), units.end(), *team) != units.end() ? Error() : Unsatisfied(clause);
    }
  }
  return NewError("unsupported requirement clause: " + std::string(clause));
}

std::string SerialHex(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (bn == nullptr) return {};
  // BN_bn2hex writes whole bytes, so a leading zero digit can appear; NormalSerial removes it
  // before comparing.
  char* hex = BN_bn2hex(bn);
  std::string text = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return text;
}

// Upper case without leading zeros, so that "0a" and "A" compare equal.
std::string NormalSerial(std::string_view text) {
  std::string out(TrimSpace(text));
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

}  // namespace

// The environment variable counts only if the build gave it a name and its value is not empty;
// otherwise the folder set at build time is used.
std::string TrustFolder() {
  const std::string_view variable = BRINDLEX_CODESIGN_TRUST_VARIABLE;
  if (!variable.empty()) {
    if (const char* value = std::getenv(std::string(variable).c_str()); value != nullptr && *value != '\0') {
      return value;
    }
  }
  return BRINDLEX_CODESIGN_TRUST_FOLDER;
}

Result<std::string> BuildManifest(const std::string& bundle, std::string_view identifier, std::string_view team) {
  DIR* dir = ::opendir(bundle.c_str());
  if (dir == nullptr) return Fail(NewError(bundle + ": " + std::strerror(errno)));
  std::vector<std::string> beside;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    // The walk covers Contents alone, so anything next to it would go unlisted. Such entries are
    // refused here, both when signing and in a strict check.
    if (name != "." && name != ".." && name != "Contents") beside.emplace_back(name);
  }
  ::closedir(dir);
  if (!beside.empty()) return Fail(NewError("unsealed entry beside Contents: " + beside.front()));
  json::Writer w;
  // The key order is part of the signed text and has to stay as it is.
  w.BeginObject().Key("identifier").String(identifier).Key("team").String(team).Key("entries").BeginArray();
  size_t count = 0;
  if (Error err = Walk(bundle, "Contents", 0, w, count)) return Fail(err);
  w.EndArray().EndObject();
  if (Error err = w.error()) return Fail(err);
  return w.Take();
}

// Proves that the manifest was signed by one certificate leading to a trusted root and naming the
// manifest's team. Only with strict are the files themselves compared with the manifest; without
// it, a changed file goes unnoticed.
Result<Seal> VerifySeal(const std::string& bundle, bool strict) {
  Result<std::string> manifest = ReadFile(bundle + "/" + std::string(kManifestPath), kMaxManifestBytes);
  Result<std::string> signature = ReadFile(bundle + "/" + std::string(kSignaturePath), kMaxSignatureBytes);
  if (!manifest || !signature) return Fail(NewError("code object is not signed at all"));
  Result<json::Document> doc = json::Document::Parse(*manifest);
  if (!doc || doc->root().kind() != json::Kind::kObject) return Fail(NewError("code signature manifest is invalid"));
  Seal seal;
  // Read before the signature is checked, but the Seal is returned only once every check below has
  // passed.
  seal.identifier = TextField(doc->root(), "identifier");
  seal.team = TextField(doc->root(), "team");

  Result<std::unique_ptr<X509_STORE, StoreFree>> store = LoadAnchors(TrustFolder());
  if (!store) return Fail(store.error());
  // d2i moves the pointer it is given past what it parsed, so it gets a copy.
  const auto* der = reinterpret_cast<const unsigned char*>(signature->data());
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(signature->size())));
  if (cms == nullptr) return Fail(NewError("code signature is invalid: " + OpenSSLFailure()));
  std::unique_ptr<BIO, BioFree> content(BIO_new_mem_buf(manifest->data(), static_cast<int>(manifest->size())));
  // The manifest is handed in separately because the signature is detached, and CMS_BINARY keeps
  // its line ends untouched. The signer's chain is left out here because it is verified below,
  // where the chain can be kept for the Seal.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return Fail(NewError("code signature does not match the sealed manifest: " + OpenSSLFailure()));
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  const int signer_count = signers != nullptr ? sk_X509_num(signers) : 0;
  X509* signer = signer_count == 1 ? sk_X509_value(signers, 0) : nullptr;
  // Only the stack is freed; the signer still belongs to cms and is valid as long as that lives.
  sk_X509_free(signers);
  if (signer == nullptr) return Fail(NewError("code signature needs exactly one signer"));

  // Certificates carried in the signature only help to build a path. They lend no trust, since the
  // path must end in the store.
  Certs untrusted(CMS_get1_certs(cms.get()));
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (ctx == nullptr || X509_STORE_CTX_init(ctx.get(), store->get(), signer, untrusted.get()) != 1) {
    return Fail(NewError("code signature chain: " + OpenSSLFailure()));
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    return Fail(NewError(std::string("code signature chain is not trusted: ") +
                         X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
  }
  Certs chain(X509_STORE_CTX_get1_chain(ctx.get()));
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain.get()); ++i) {
    X509* cert = sk_X509_value(chain.get(), i);
    // Certs drops its own reference at the end of this function, so the Seal needs another. The
    // order is kept, signer first, which makes chain.front() the leaf.
    X509_up_ref(cert);
    seal.chain.emplace_back(cert);
  }
  if (seal.chain.empty()) return Fail(NewError("code signature chain is empty"));
  const std::vector<std::string> units = SubjectOUs(seal.chain.front().get());
  // The team in the manifest is only a claim until the signing certificate carries the same unit.
  if (std::find(units.begin(), units.end(), seal.team) == units.end()) {
    return Fail(NewError("code signature team differs from its signing certificate"));
  }
  if (strict) {
    // Built with the seal's own identifier and team, so that a difference can come only from the
    // entries: a file added, removed or altered, or a mode or link target changed.
    Result<std::string> current = BuildManifest(bundle, seal.identifier, seal.team);
    if (!current) return Fail(WithCause("a sealed resource is missing or invalid: " + current.error().text(), current.error()));
    if (*current != *manifest) return Fail(NewError("a sealed resource is missing or invalid"));
  }
  return seal;
}

Error CheckRequirement(const Seal& seal, std::string_view requirement) {
  // A single leading = is optional and carries no meaning here.
  if (requirement.starts_with("=")) requirement.remove_prefix(1);
  for (const std::string& clause : Clauses(requirement)) {
    if (Error err = CheckClause(seal, clause)) return err;
  }
  return {};
}

// Needs a Seal with a non-empty chain, as VerifySeal returns, because front() is taken unchecked.
Error CheckPolicy(const Seal& seal) {
  X509* leaf = seal.chain.front().get();
  if (!HasExtension(leaf, kLeafMarkerOID)) return NewError("rejected: the signing certificate is no release signer");
  // The comparison gives 0 for a date it cannot read, so such a certificate counts as expired too.
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) return NewError("rejected: the signing certificate has expired");
  const std::string path = TrustFolder() + "/denied-serials";
  Result<std::string> denied = ReadFile(path, kMaxTrustFileBytes);
  if (!denied) {
    // ReadFile reports no error code, so the path is asked about again. An absent list denies
    // nobody; a list that exists but cannot be read rejects the bundle.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return {};
    return WithCause("rejected: cannot read the denied serials: " + denied.error().text(), denied.error());
  }
  const std::string serial = NormalSerial(SerialHex(leaf));
  std::string_view rest = *denied;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Blank lines are passed over first, since NormalSerial turns empty text into "0", which would
    // match a serial of zero.
    if (!TrimSpace(line).empty() && NormalSerial(line) == serial) {
      return NewError("rejected: the signing certificate is denied");
    }
    // The last line may lack its newline. Without this stop, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

Error SignBundle(const std::string& bundle, std::string_view identifier, std::string_view team,
                 const std::string& key_pem, const std::string& cert_pem, const std::string& chain_pem) {
  Result<std::string> key_text = ReadFile(key_pem, kMaxTrustFileBytes);
  Result<std::string> cert_text = ReadFile(cert_pem, kMaxTrustFileBytes);
  // The chain is optional: an empty path counts as an empty file and adds no certificates.
  Result<std::string> chain_text = chain_pem.empty() ? Result<std::string>(std::string()) : ReadFile(chain_pem, kMaxTrustFileBytes);
  for (const auto* r : {&key_text, &cert_text, &chain_text}) {
    if (!*r) return r->error();
  }
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())));
  Certificate cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (key == nullptr || cert == nullptr) return NewError("signing key or certificate unreadable: " + OpenSSLFailure());
  // Takes over each certificate pushed below and frees them all on return.
  Certs chain(sk_X509_new_null());
  std::unique_ptr<BIO, BioFree> chain_bio(BIO_new_mem_buf(chain_text->data(), static_cast<int>(chain_text->size())));
  while (X509* c = PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
  ERR_clear_error();

  const std::string folder = bundle + "/" + std::string(kSignatureFolder);
  // A folder left by an earlier signing is accepted, so a bundle can be signed again.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return NewError(folder + ": " + std::strerror(errno));
  Result<std::string> manifest = BuildManifest(bundle, identifier, team);
  if (!manifest) return manifest.error();
  std::unique_ptr<BIO, BioFree> content(BIO_new_mem_buf(manifest->data(), static_cast<int>(manifest->size())));
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      CMS_sign(cert.get(), key.get(), chain.get(), content.get(), CMS_DETACHED | CMS_BINARY));
  if (cms == nullptr) return NewError("cannot sign: " + OpenSSLFailure());
  // With a null pointer, i2d allocates the buffer itself, which is why it is copied and then given
  // to OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &der);
  if (length <= 0) return NewError("cannot encode the signature: " + OpenSSLFailure());
  const std::string signature(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  // Written only after signing succeeded, so a failure before this leaves earlier seal files
  // alone. The bytes have to be exactly those signed.
  if (Error err = WriteFile(bundle + "/" + std::string(kManifestPath), *manifest)) return err;
  return WriteFile(bundle + "/" + std::string(kSignaturePath), signature);
}

}  // namespace brindlex::codesign
