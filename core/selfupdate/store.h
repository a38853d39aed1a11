// The file layer under self-update: the directory that holds the application
// bundle, opened as a confined handle, with the private control directory
// ".brindlex-desktop-update" beside the bundle. Control files are opened only
// when they are safe (owned, regular, exact mode, one link), records are
// replaced atomically, and the advisory locks by which processes of one
// installation keep out of each other's way are taken without waiting.
//
// Every name given to a store is relative to its parent directory and is
// resolved beneath it: an absolute name, ".." above it or a symbolic link
// leading out of it fails. One store is used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace brindlex::selfupdate {

inline constexpr std::string_view kControlDirectory = ".brindlex-desktop-update";
inline constexpr std::string_view kBundleName = "Brindlex Desktop.app";
// Bytes of encoded JSON a control record may hold.
inline constexpr size_t kMaxRecordBytes = 131072;

// An open file descriptor, closed with the object (or by Close, which reports
// the failure).
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release();
  Error Close();

 private:
  int fd_ = -1;
};

class store {
 public:
  // The absolute path of the directory that holds the bundle, links resolved.
  const std::string& parent() const { return parent_; }
  // The confined handle on parent.
  int root() const { return root_.fd(); }
  Error Close() { return root_.Close(); }

  // Creates name with mode 0700 when missing; it must then be a directory
  // (not a symbolic link), owned, mode exactly 0700.
  Error ensureDirectory(std::string_view name) const;
  // Opens a control file with flags plus no-follow of its last component
  // (created with mode where flags ask for it) and checks it: regular, owned,
  // permission bits equal to mode, one link.
  Result<File> openFile(std::string_view name, int flags, mode_t mode) const;
  // Replaces the record name with value's compact JSON (at most
  // kMaxRecordBytes) through an exclusive temporary file, a rename and a
  // flush of the directory.
  template <typename T>
  Error writeJSON(std::string_view name, const T& value) const {
    json::Writer w;
    WriteJson(w, value);
    if (Error err = w.error()) return err;
    return writeRecord(name, w.text());
  }
  // Reads the record name (at most kMaxRecordBytes) into destination.
  template <typename T>
  Error readJSON(std::string_view name, T& destination) const {
    Result<std::string> text = readRecord(name);
    if (!text) return text.error();
    Result<json::Document> doc = json::Document::Parse(*text);
    Error err = doc ? json::Decode(doc->root(), destination) : doc.error();
    return err ? WithCause("decode Desktop update record: " + err.text(), err) : Error();
  }
  // A non-blocking advisory lock, shared or exclusive, on the file name in
  // the control directory; the lock lives as long as the returned file. A
  // lock held elsewhere fails with EWOULDBLOCK, found by isWouldBlock also
  // inside joins.
  Result<File> lock(std::string_view name, bool exclusive) const;

  // The encoded-record halves of writeJSON and readJSON.
  Error writeRecord(std::string_view name, std::string_view bytes) const;
  Result<std::string> readRecord(std::string_view name) const;

 private:
  friend Result<store> openStore(std::string_view parent);
  std::string parent_;
  File root_;
};

// Opens the store on parent (which must exist) and makes sure the control
// directory exists and is safe.
Result<store> openStore(std::string_view parent);

// Opens name beneath the directory handle root: an absolute name, ".." above
// root, a symbolic link leading out of it and /proc's magic links all fail.
Result<File> openBeneath(int root, std::string_view name, int flags, mode_t mode);
// Flushes the directory name (beneath root) to stable storage.
Error syncDirectory(int root, std::string_view name);
// Removes the file name beneath root; a missing file is no error.
Error removeIfPresent(int root, std::string_view name);
// Removes name beneath root and, when it is a directory, everything in it,
// following no symbolic link; a missing name is no error.
Error removeAllBeneath(int root, std::string_view name);
// Moves from to to, both beneath root, never replacing an existing to (that
// fails with a failure matching ErrExist()).
Error renameNoReplace(int root, std::string_view from, std::string_view to);
// Swaps a and b, both beneath root and both existing, in one step
// (renameat2 RENAME_EXCHANGE). A file system that cannot exchange fails with
// a failure that isExchangeRefused recognises.
Error exchangeBeneath(int root, std::string_view a, std::string_view b);
// Whether err is the file system's refusal of an exchange (no support for it
// there), as opposed to a failure of the paths.
bool isExchangeRefused(const Error& err);
// Whether name exists beneath root (a symbolic link counts as itself).
Result<bool> existsBeneath(int root, std::string_view name);
// The SHA-256 of the file at path (links followed), 64 lower-case hex digits.
Result<std::string> fileSHA(const std::string& path);
// 24 random bytes as 48 lower-case hexadecimal digits.
Result<std::string> nonce();
// Whether the status belongs to the real user of this process.
bool owned(const struct stat& st);
// Whether the status has exactly one hard link.
bool singleLink(const struct stat& st);
// Whether err is or holds the system's would-block failure of a lock.
bool isWouldBlock(const Error& err);

// path made absolute and its symbolic links resolved as far as it exists; the
// missing rest is appended as written.
Result<std::string> canonicalLocation(std::string_view path);

// Fails with ErrUnavailable() joined with "Desktop update recovery area
// conflicts with selected configuration or logs" when a non-empty path lies
// in the bundle at app_path or in the control directory beside it (letter
// case ignored, links resolved as far as the paths exist).
Error ProtectDataPaths(std::string_view app_path, const std::vector<std::string>& paths);

}  // namespace brindlex::selfupdate
