/*
 * Turns a map of TURN node records into JSON text and back, and keeps that text in one file. A
 * read opens the file, checks the open descriptor, reads a bounded amount and hands it to the
 * decoder, which accepts the whole map or nothing. A write checks the folder, fills a temporary
 * file there and renames it into place. Values are checked only while decoding, so a caller that
 * stores a record outside the accepted ranges writes a file that the next read refuses.
 */
#include "core/nativep2p/turn_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/nativep2p/json_text.h"

namespace brindlex::nativep2p {

namespace {

// The record's members in file order: one list drives reading and writing.
// Every member but "rtt_ms" is left out of the file when it is empty or 0.
template <typename Record, typename Visit>
void visitTurnRecordFields(Record& record, Visit&& visit) {
  visit("rtt_ms", record.RTT, false);
  visit("transport", record.Transport, true);
  visit("measured_at_unix", record.Measured, true);
  visit("failure_count", record.Failures, true);
  visit("cooldown_until_unix", record.Cooldown, true);
}

}  // namespace

// The visitor's third argument matters only to the writer. A member missing from the text keeps
// the struct's default, which is how values omitted as empty or 0 come back unchanged.
Error DecodeJson(const json::Value& v, turnLatencyRecord& out) {
  json::ObjectReader r(v, "turnLatencyRecord", {.strict = true});
  visitTurnRecordFields(out, [&r](std::string_view key, auto& member, bool) { r.Field(key, member); });
  return r.Finish();
}

namespace {

void writeTurnRecord(json::Writer& w, const turnLatencyRecord& record) {
  w.BeginObject();
  visitTurnRecordFields(record, [&w](std::string_view key, const auto& member, bool omit_empty) {
    using T = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!omit_empty || !member.empty()) w.Key(key).String(member);
    } else {
      if (!omit_empty || member != 0) w.Key(key).Int(member);
    }
  });
  w.EndObject();
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Transport, RTT and Measured are set together or not at all, while Failures and Cooldown may
// accompany either state. So RTT 0 with 2 failures passes, and "udp" with RTT 5 but Measured 0
// does not.
bool validTurnCacheEntry(const std::string& key, const turnLatencyRecord& r) {
  if (key.size() != 32) return false;
  for (char c : key) {
    if (!isHexDigit(c)) return false;
  }
  // Both bounds are inclusive: an RTT of 3000 passes and 3001 fails. The limit of 3 failures has
  // to stay at or above the cap recordLocked applies, or files it writes become unreadable.
  if (r.RTT < 0 || r.RTT > 3000 || r.Failures < 0 || r.Failures > 3 || r.Measured < 0 || r.Cooldown < 0) {
    return false;
  }
  if (r.Transport.empty()) return r.RTT == 0 && r.Measured == 0;
  return (r.Transport == "udp" || r.Transport == "tcp" || r.Transport == "tls") && r.RTT > 0 && r.Measured > 0;
}


// The first JSON value of text, and what follows it.
Result<json::Document> parseFirstValue(std::string_view text, std::string_view& rest) {
  text = skipJsonSpace(text);
  const size_t end = jsonValueEnd(text);
  // With no end found, the parser gets the whole text, so that its own error is reported, as for
  // text cut off after a colon.
  if (end == std::string_view::npos) {
    Result<json::Document> whole = json::Document::Parse(text);
    if (!whole) return whole;
    rest = {};
    return whole;
  }
  rest = text.substr(end);
  return json::Document::Parse(text.substr(0, end));
}

}  // namespace

Result<turnLatencyRecords> decodeTurnCache(std::string_view data) {
  if (data.size() > kMaxTurnCacheBytes) return Fail(NewError("TURN latency cache exceeds size limit"));
  std::string_view rest;
  Result<json::Document> doc = parseFirstValue(data, rest);
  if (!doc) return Fail(doc.error());
  turnLatencyRecords records;
  // Decoding comes before the check for trailing data, so a type or field error in the first value
  // is the one reported.
  if (Error err = json::Decode(doc->root(), records)) return Fail(err);
  if (rest = skipJsonSpace(rest); !rest.empty()) {
    const Error trailing = NewError("trailing TURN latency cache data");
    std::string_view after;
    // The second parse only shapes the message: "{}{}" reports just the trailing data, while "{}
    // x" adds the parser's complaint about x.
    Result<json::Document> second = parseFirstValue(rest, after);
    return Fail(second ? trailing : Join({trailing, second.error()}));
  }
  // A bare null passes the decode as an empty map, so it has to be refused by the document's root.
  if (doc->root().is_null() || records.size() > kMaxTurnCacheRecords) {
    return Fail(NewError("invalid TURN latency cache entries"));
  }
  for (const auto& [key, record] : records) {
    if (!validTurnCacheEntry(key, record)) return Fail(NewError("invalid TURN latency cache record"));
  }
  return records;
}

// The map's order makes the output sorted by key and repeatable. A full record takes about 150
// bytes, so 64 of them come to some 9600, well under the size limit.
std::string encodeTurnCache(const turnLatencyRecords& records) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, record] : records) {
    w.Key(key);
    writeTurnRecord(w, record);
  }
  w.EndObject();
  return w.Take() + "\n";
}

namespace {

// "/x/y.json" gives "/x", "/y.json" gives "/" and "y.json" gives ".".
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A write may take only part of the data, so the loop drops what was taken and goes on with the
// rest.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoFailure("write", errno, path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error removeQuietly(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoFailure("remove", errno, path);
  return {};
}

// Writes a new exclusive 0600 file beside path and renames it over path.
Error replaceTurnCache(const std::string& path, const turnLatencyRecords& records) {
  // The temporary file shares the target's folder because rename cannot cross file systems.
  const std::string dir = dirOf(path);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return NewError("TURN latency cache: random source failed");
    temp = dir + "/turn-latency-" + encoding::HexLower(std::string_view(reinterpret_cast<char*>(random), sizeof random));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name that is already taken is worth another random one; other failures end the
    // attempt at once.
    if (fd < 0 && errno != EEXIST) return ErrnoFailure("open", errno, temp);
  }
  if (fd < 0) return ErrnoFailure("open", EEXIST, temp);
  const Error written = writeAll(fd, encodeTurnCache(records), temp);
  // The close happens even after a failed write, so the descriptor is not leaked, and its own
  // failure counts because a delayed write error can surface there.
  const Error closed = ::close(fd) != 0 ? ErrnoFailure("close", errno, temp) : Error();
  if (written || closed) return Join({written, closed, removeQuietly(temp)});
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return Join({ErrnoFailure("rename", errno, temp + " " + path), removeQuietly(temp)});
  }
  return {};
}

// The whole of an open file, at most one byte over the cache's bound.
Result<std::string> readOpenFile(int fd, const std::string& path) {
  std::string data;
  char buffer[8192];
  // The size is tested again while reading because the file may grow after fstat; the decoder then
  // refuses the excess.
  while (data.size() <= kMaxTurnCacheBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoFailure("read", errno, path));
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

std::string turnCachePath(const std::string& dir, const std::string& component, const PreferenceScope& scope) {
  const std::string key = scope.key();
  // An empty path switches the cache off: reading yields no records, and writing and removing do
  // nothing.
  if (dir.empty() || key.empty()) return {};
  return dir + "/" + component + "-p2p/turn-latency-" + key + ".json";
}

Result<turnLatencyRecords> readTurnCache(const std::string& path) {
  if (path.empty()) return turnLatencyRecords{};
  // The checks are made on the file that was opened, so nothing swapped in
  // between counts; O_NONBLOCK keeps a FIFO in the file's place from
  // blocking the open, O_NOFOLLOW refuses a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return turnLatencyRecords{};
    if (errno == ELOOP) return Fail(NewError("invalid TURN latency cache file"));
    return Fail(ErrnoFailure("open", errno, path));
  }
  // The lambda lets each early return still pass through the one close below.
  auto body = [&]() -> Result<std::string> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(ErrnoFailure("stat", errno, path));
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxTurnCacheBytes)) {
      return Fail(NewError("invalid TURN latency cache file"));
    }
    if (Error err = preferencePrivate(path, st, false)) return Fail(err);
    return readOpenFile(fd, path);
  };
  Result<std::string> data = body();
  ::close(fd);
  if (!data) return Fail(data.error());
  return decodeTurnCache(*data);
}

Error writeTurnCache(const std::string& path, const turnLatencyRecords& records) {
  if (path.empty()) return {};
  const std::string dir = dirOf(path);
  // Only the last folder level is created, so its parent must exist. A folder that is already
  // there goes through the same checks as a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoFailure("mkdir", errno, dir);
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link to a directory is refused by the next
  // check.
  if (::lstat(dir.c_str(), &st) != 0) return ErrnoFailure("lstat", errno, dir);
  if (!S_ISDIR(st.st_mode)) return NewError("invalid TURN latency cache directory");
  if (Error err = preferencePrivate(dir, st, true)) return err;
  return replaceTurnCache(path, records);
}

Error removeTurnCache(const std::string& path) {
  if (path.empty()) return {};
  return removeQuietly(path);
}

}  // namespace brindlex::nativep2p
