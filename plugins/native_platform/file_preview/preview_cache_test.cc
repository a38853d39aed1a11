/*
 * Checks the preview cache through its public functions, partly on plain text rules and partly on
 * real files below a scratch directory. Many tests walk a table of cases; where the rows touch the
 * disk they reuse one path, so each row must end by removing what it made. Outcomes are judged by
 * what is left on disk (names, modes, bytes) as well as by the returned value or error kind.
 * Pruning is driven by sizes and modification times set directly on the files, so its limits can
 * be crossed without waiting or writing hundreds of megabytes.
 */
#include "plugins/native_platform/file_preview/preview_cache.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/native_platform/file_preview/preview_test_support.h"

namespace brindlex::file_preview {
namespace {

// 64-bit, so that products such as 60 * kMiB match the type pruning sums in. On this scale the
// file limit is 50 * kMiB and the digest area limit is 200 * kMiB.
constexpr uint64_t kMiB = 1024 * 1024;

// Takes a string as the unit because a two-byte letter does not fit the fill character of
// std::string's constructor: 96 copies of "\xC3\xA9" give 192 bytes.
std::string Repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(CheckPreviewNameTest, AcceptsOnlySafeDocumentNames) {
  struct Case {
    const char* name;
    std::string input;
    bool accepted;
  };
  // The length limit counts bytes, not letters: 96 two-byte letters plus ".pdf" make 196 and pass,
  // while 97 make 198 and fail. Literals such as "a\x7F" "b.pdf" are split because a hex escape
  // swallows every hex digit after it, and "b" is one. U+0085 lies inside the refused control
  // range 0x7F to 0x9F; the no-break space, U+00A0, is the first value past it.
  const Case cases[] = {
      {"196 bytes", std::string(192, 'a') + ".pdf", true},
      {"197 bytes", std::string(193, 'a') + ".pdf", false},
      {"196 bytes of two-byte letters", Repeat("\xC3\xA9", 96) + ".pdf", true},
      {"101 letters but 198 bytes", Repeat("\xC3\xA9", 97) + ".pdf", false},
      {"empty", "", false},
      {"upper-case extension", "report.PDF", true},
      {"mixed-case extension", "photo.JpEg", true},
      {"every other extension", "a.doc", true},
      {"webp", "a.webp", true},
      {"no-break space is not a control", "a\xC2\xA0" "b.pdf", true},
      {"executable after pdf", "report.pdf.exe", false},
      {"no extension", "report", false},
      {"ends in a dot", "report.", false},
      {"hidden", ".hidden.pdf", false},
      {"two dots", "a..b.pdf", false},
      {"line feed", "a\nb.pdf", false},
      {"tab", "a\tb.pdf", false},
      {"DEL", "a\x7F" "b.pdf", false},
      {"U+0085", "a\xC2\x85" "b.pdf", false},
      {"slash", "a/b.pdf", false},
      {"backslash", "a\\b.pdf", false},
      {"invalid UTF-8", "a\xFF" "b.pdf", false},
  };
  for (const Case& c : cases) {
    PreviewResult<std::string> got = check_preview_name(c.input);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (got) {
      // The name must come back with its own letter case: lower-casing is applied to a copy of the
      // extension, just for the lookup.
      EXPECT_EQ(*got, c.input) << c.name;
    } else {
      EXPECT_EQ(got.error().kind, kInvalidInput) << c.name;
      // No system call is involved in judging a name, so there is no error number to report.
      EXPECT_FALSE(got.error().os_error) << c.name;
    }
  }
}

TEST(DigestRuleTest, OnlyLowerCaseHexOf64Digits) {
  const std::string good = sha256_hex("abc");
  // Fatal, because the rows below are cut from this value: substr(1) gives the 63-digit case, an
  // added "0" the 65-digit one.
  ASSERT_EQ(good, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    const char* name;
    std::string digest;
    bool valid;
  };
  // Upper case is refused although it spells the same number: the digest serves as a directory
  // name and is compared as text with lower-case output, so one content must have one spelling.
  const Case cases[] = {
      {"lower case", good, true},
      {"upper case", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false},
      {"63 digits", good.substr(1), false},
      {"65 digits", good + "0", false},
      {"other letter", "g" + good.substr(1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_digest(c.digest), c.valid) << c.name;
}

TEST(KindForErrnoTest, ClassifiesBySymbolicNameAndKeepsLinuxNumbers) {
  struct Case {
    int errno_value;
    const char* kind;
  };
  // Several numbers may share a kind, as EPERM and EACCES do, so the number is checked separately
  // from the kind. ENXIO stands for the numbers that have no kind of their own.
  const Case cases[] = {
      {EPERM, "permission denied"},
      {EACCES, "permission denied"},
      {ENOENT, "entity not found"},
      {EDEADLK, "deadlock"},
      {EAGAIN, "operation would block"},
      {ENOSPC, "no storage space"},
      {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)"},
      {ENAMETOOLONG, "invalid filename"},
      {ENOTEMPTY, "directory not empty"},
      {EDQUOT, "quota exceeded"},
      {EOPNOTSUPP, "unsupported"},
      {ENOSYS, "unsupported"},
      {EINVAL, "invalid input parameter"},
      {ENXIO, "uncategorized error"},
  };
  for (const Case& c : cases) {
    PreviewError err = os_failure(c.errno_value, "op", "/p");
    EXPECT_EQ(err.kind, c.kind) << c.errno_value;
    EXPECT_EQ(err.os_error, c.errno_value);
  }
  // Linux numbers, not the numbers of the system the kinds were named on.
  EXPECT_EQ(os_failure(ENOTEMPTY, "op", "/p").os_error, 39);
}

class PreviewCacheTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Just a path: nothing is created here, so a test can begin with a missing root, or put a
    // file, a link or a loose directory in its place.
    root_ = Path("brindlex-ephemeral-preview");
  }

  // Spells the area name out rather than using kDigestAreaName, so a change to the on-disk layout
  // makes the path checks fail.
  std::string Entry(const std::string& digest) const { return root_ + "/by-digest/" + digest; }

  // An entry as pruning sees it: one sparse file of size bytes whose
  // modification time is (sec, nsec).
  void MakeEntry(const std::string& area, const std::string& name, uint64_t size, time_t sec, long nsec = 0) {
    // The area must exist and the name must be new, or mkdir fails. A failed ASSERT in this helper
    // leaves only the helper; the calling test carries on.
    const std::string dir = area + "/" + name;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + "/f.pdf";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Growing the file this way sets st_size without writing data. Pruning adds up st_size, not
    // the blocks in use, so a 60 MiB entry costs almost no disk space.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    // Access time first, then modification time; pruning looks at the second. They are set last
    // because changing the size would move the modification time to now.
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::string root_;
};

TEST_F(PreviewCacheTest, SavesAcceptOneTo50MiBAndWriteNothingOtherwise) {
  struct Case {
    const char* name;
    size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {"zero bytes", 0, false},
      {"one byte", 1, true},
      {"exactly 50 MiB", kMaxPreviewBytes, true},
      {"one byte over", kMaxPreviewBytes + 1, false},
  };
  for (const Case& c : cases) {
    const std::string bytes(c.size, 'x');
    PreviewResult<std::string> plain = save_file(root_, "a.pdf", bytes);
    // The digest is right for every size, including the refused ones, so the size is the sole
    // reason a row can be turned away.
    PreviewResult<std::string> by_digest = save_digest_file(root_, "a.pdf", sha256_hex(bytes), bytes);
    // Stops here: what follows reads the result that was expected.
    ASSERT_EQ(plain.has_value(), c.accepted) << c.name << ": " << (plain ? "" : plain.error().message);
    ASSERT_EQ(by_digest.has_value(), c.accepted) << c.name << ": " << (by_digest ? "" : by_digest.error().message);
    if (c.accepted) {
      EXPECT_EQ(Read(*plain).size(), c.size) << c.name;
      EXPECT_EQ(Read(*by_digest).size(), c.size) << c.name;
    } else {
      EXPECT_EQ(plain.error().kind, kInvalidInput) << c.name;
      EXPECT_EQ(by_digest.error().kind, kInvalidInput) << c.name;
    }
    // Lets the next size start without a root. After a refused size there is nothing to remove,
    // which clear_root also counts as success.
    ASSERT_TRUE(clear_root(root_));
  }
}

TEST_F(PreviewCacheTest, RefusedInputLeavesNoTrace) {
  const std::string bytes = "%PDF-1.7";
  // The three calls fail for different reasons: a digest of other bytes, a leading dot, and an
  // extension that is not on the list. All of these are checked before the root directory is made,
  // hence no root afterwards.
  EXPECT_EQ(save_digest_file(root_, "a.pdf", sha256_hex("other"), bytes).error().kind, kInvalidInput);
  EXPECT_EQ(save_digest_file(root_, ".a.pdf", sha256_hex(bytes), bytes).error().kind, kInvalidInput);
  EXPECT_EQ(save_file(root_, "a.exe", bytes).error().kind, kInvalidInput);
  EXPECT_FALSE(Exists(root_));
}

TEST_F(PreviewCacheTest, StagesUnderTheExactNameInPrivateDirectories) {
  const std::string bytes = "%PDF-1.7";
  const std::string digest = sha256_hex(bytes);
  PreviewResult<std::string> plain = save_file(root_, "report.PDF", bytes);
  PreviewResult<std::string> cached = save_digest_file(root_, "report.PDF", digest, bytes);
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_TRUE(cached) << cached.error().message;

  // The prefix stops before the counter, whose value depends on how many staging names this
  // process has already used.
  const std::string staging_prefix = root_ + "/" + std::to_string(getpid()) + "-";
  EXPECT_EQ(plain->rfind(staging_prefix, 0), 0u) << *plain;
  EXPECT_TRUE(plain->ends_with("/report.PDF"));
  EXPECT_EQ(*cached, Entry(digest) + "/report.PDF");
  EXPECT_EQ(List(Entry(digest)), std::set<std::string>{"report.PDF"});  // no staging file left
  EXPECT_EQ(Read(*cached), bytes);
  // The last directory is the one-off staging directory, found by cutting the file name off the
  // returned path. A group or other bit on the root or digest directories would make the next save
  // refuse them.
  for (const std::string& dir : {root_, root_ + "/by-digest", Entry(digest), plain->substr(0, plain->rfind('/'))}) {
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
  EXPECT_EQ(Mode(*plain), 0600u);
  EXPECT_EQ(Mode(*cached), 0600u);

  // The same content under a second name shares the entry; the same name again
  // replaces the file.
  ASSERT_TRUE(save_digest_file(root_, "copy.pdf", digest, bytes));
  // The entry directory already exists by now; it is accepted because it is a private directory,
  // and the rename then replaces the old report.PDF, leaving two names and not three.
  ASSERT_TRUE(save_digest_file(root_, "report.PDF", digest, bytes));
  EXPECT_EQ(List(Entry(digest)), (std::set<std::string>{"copy.pdf", "report.PDF"}));
}

TEST_F(PreviewCacheTest, VerifyTrustsOnlyAnIntactPrivateRegularFile) {
  const std::string bytes = "%PDF-1.7 cached";
  const std::string digest = sha256_hex(bytes);
  const std::string elsewhere = Path("elsewhere.pdf");
  struct Case {
    const char* name;
    // Changes the cached file after it was saved.
    std::function<void(const std::string& file)> tamper;
    bool hit;
  };
  // Each tampered row is aimed at one check. Mode 0640 leaves 0040 under the mask 0077 and 0604
  // leaves 0004; the emptied file falls below the one-byte minimum; the changed content keeps its
  // length, so the size check passes and the hash has to catch it.
  const Case cases[] = {
      {"intact 0600", [](const std::string&) {}, true},
      {"mode 0640", [](const std::string& f) { chmod(f.c_str(), 0640); }, false},
      {"mode 0604", [](const std::string& f) { chmod(f.c_str(), 0604); }, false},
      {"symbolic link to an intact copy",
       [&](const std::string& f) {
         // The target holds the right bytes, so its hash would match; the row is a miss purely
         // because the link is not followed.
         Write(elsewhere, bytes);
         unlink(f.c_str());
         ASSERT_EQ(symlink(elsewhere.c_str(), f.c_str()), 0);
       },
       false},
      {"directory in its place",
       [](const std::string& f) {
         unlink(f.c_str());
         mkdir(f.c_str(), 0700);
       },
       false},
      {"FIFO in its place",
       [](const std::string& f) {
         unlink(f.c_str());
         // Opening a FIFO for reading normally waits for a writer, and there is none here, so
         // losing O_NONBLOCK would hang this row instead of failing it.
         mkfifo(f.c_str(), 0600);
       },
       false},
      {"emptied", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 0), 0); }, false},
      {"content changed", [&](const std::string& f) { Write(f, std::string(bytes.size(), 'z')); }, false},
  };
  for (const Case& c : cases) {
    PreviewResult<std::string> saved = save_digest_file(root_, "a.pdf", digest, bytes);
    ASSERT_TRUE(saved) << c.name;
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    // Done before tampering, with a time far in the past, so that a hit which touched the file
    // would show. Pruning ranks entries by this time, which means age counts from the last write
    // and not from the last use.
    ASSERT_EQ(utimensat(AT_FDCWD, saved->c_str(), times, 0), 0);
    c.tamper(*saved);

    PreviewResult<std::optional<std::string>> got = verify_cached_digest_file(root_, "a.pdf", digest);
    // An untrusted file is a miss and not an error: the outer result holds a value, and the
    // optional inside it is empty.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->has_value(), c.hit) << c.name;
    if (c.hit) {
      EXPECT_EQ(**got, *saved);
      struct stat st;
      ASSERT_EQ(stat(saved->c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1000) << "reuse must not refresh the entry";
    } else {
      EXPECT_FALSE(Exists(Entry(digest))) << c.name << ": the untrusted entry stays";
    }
    // The link row creates this file outside the root, so clear_root leaves it and the later rows
    // check it again.
    if (Exists(elsewhere)) {
      EXPECT_EQ(Read(elsewhere), bytes) << "the link's target is not touched";
    }
    ASSERT_TRUE(clear_root(root_));
  }
}

TEST_F(PreviewCacheTest, VerifyMissesWithoutCreatingAnything) {
  const std::string digest = sha256_hex("x");
  PreviewResult<std::optional<std::string>> got = verify_cached_digest_file(root_, "a.pdf", digest);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(Exists(root_));

  // Another name of the same content is not this name, and stays.
  ASSERT_TRUE(save_digest_file(root_, "b.pdf", digest, "x"));
  // The digest directory exists but the file a.pdf does not, so the open fails with ENOENT. That
  // is a plain miss, which returns before the step that would delete the entry.
  got = verify_cached_digest_file(root_, "a.pdf", digest);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(Exists(Entry(digest) + "/b.pdf"));
}

TEST_F(PreviewCacheTest, VerifyReportsAPathItCannotReach) {
  ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
  // With a file where a directory belongs, both the open and the lstat that follows fail with
  // ENOTDIR. The cache then cannot tell whether the copy exists, so it reports an error and
  // removes nothing.
  Write(root_ + "/by-digest", "not a directory");
  PreviewResult<std::optional<std::string>> got = verify_cached_digest_file(root_, "a.pdf", sha256_hex("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "not a directory");
  EXPECT_EQ(got.error().os_error, ENOTDIR);

  // Names and digests are checked before any path is opened, so these calls give invalid input and
  // not the ENOTDIR that the blocked path would cause.
  EXPECT_EQ(verify_cached_digest_file(root_, "a.PDF.exe", sha256_hex("x")).error().kind, kInvalidInput);
  EXPECT_EQ(verify_cached_digest_file(root_, "a.pdf", "ABC").error().kind, kInvalidInput);
}

TEST_F(PreviewCacheTest, EnsurePrivateDirAcceptsOnlyAPrivateRealDirectory) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    std::optional<int> errno_value;  // nullopt: accepted
  };
  const std::string target = Path("target");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  // Mode 0710 leaves 0010 under the mask 0077, and that single bit is enough to refuse it. The
  // link fails although its target would pass, because lstat describes the link itself. Every
  // refusal reports EEXIST, the error mkdir gave first.
  const Case cases[] = {
      {"absent", [](const std::string&) {}, std::nullopt},
      {"private directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, std::nullopt},
      {"directory 0755", [](const std::string& p) { mkdir(p.c_str(), 0755); }, EEXIST},
      {"directory 0710", [](const std::string& p) { mkdir(p.c_str(), 0710); }, EEXIST},
      {"link to a private directory", [&](const std::string& p) { symlink(target.c_str(), p.c_str()); }, EEXIST},
      {"regular file", [](const std::string& p) { Write(p, "x"); }, EEXIST},
  };
  for (const Case& c : cases) {
    const std::string path = Path("d");
    c.prepare(path);
    chmod(path.c_str(), Mode(path));  // undo the umask for the exact modes above
    PreviewResult<void> got = ensure_private_dir(path);
    if (!c.errno_value) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(Mode(path), 0700u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, "entity already exists") << c.name;
      EXPECT_EQ(got.error().os_error, *c.errno_value) << c.name;
    }
    // Every row uses the same path, so it must be gone before the next one. The path may be a
    // file, a directory or a link, and rm removes a link without touching the target the later
    // rows need.
    std::system(("rm -rf '" + path + "'").c_str());
  }

  // Just one level is created, so a missing parent is an error here, unlike in create_dir_all.
  PreviewResult<void> no_parent = ensure_private_dir(Path("missing/d"));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind, "entity not found");
  EXPECT_EQ(no_parent.error().os_error, ENOENT);
}

TEST_F(PreviewCacheTest, SavesRefuseARootThatIsNotPrivate) {
  const std::string target = Path("target");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<void()> make_root;
  };
  const Case cases[] = {
      {"directory 0755",
       [&] {
         mkdir(root_.c_str(), 0755);
         // The umask may strip bits from mkdir's mode; under 077 the directory would come out as
         // 0700 and be accepted. chmod is not subject to the umask.
         chmod(root_.c_str(), 0755);
       }},
      {"link to a private directory", [&] { symlink(target.c_str(), root_.c_str()); }},
  };
  for (const Case& c : cases) {
    c.make_root();
    const std::string bytes = "%PDF";
    for (PreviewResult<std::string> got : {save_file(root_, "a.pdf", bytes),
                                           save_digest_file(root_, "a.pdf", sha256_hex(bytes), bytes)}) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, "entity already exists") << c.name;
      EXPECT_EQ(got.error().os_error, EEXIST) << c.name;
    }
    // Nothing may have been written through the link into the directory it points to.
    EXPECT_TRUE(List(target).empty()) << c.name;
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
}

TEST_F(PreviewCacheTest, PruningRemovesOldestEntriesDownToTheLimits) {
  // Inside this test the name Entry means this struct and hides the fixture's path helper.
  struct Entry {
    std::string name;
    uint64_t size;
    time_t sec;
    long nsec = 0;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string keep;
    std::set<std::string> removed;
  };
  // Times rise with the index, so e0 is the oldest. Twelve entries of 1 MiB sit exactly at the
  // count limit and far below the size limit, so one more entry exceeds the count alone.
  auto twelve_of_one_mib = [](time_t first) {
    std::vector<Entry> out;
    for (int i = 0; i < 12; ++i) out.push_back({"e" + std::to_string(i), kMiB, first + i});
    return out;
  };
  // Takes the vector by value, so the list passed in stays as it was.
  auto plus = [](std::vector<Entry> v, const Entry& e) {
    v.push_back(e);
    return v;
  };
  std::vector<Entry> with_empty = twelve_of_one_mib(100);
  with_empty[5].size = 0;  // made below without a regular file
  // In the nanosecond row 4 * 60 = 240 MiB is over 200; b, one nanosecond older than a, goes, and
  // 180 is within the limit. In the next, 225 - 45 = 180 ends the pruning after one removal. Two
  // entries of 100 MiB meet the limit exactly, which is allowed. When "new" has time 1 it sorts
  // first but is skipped as the kept entry, so e0 goes instead.
  const Case cases[] = {
      {"a 13th entry removes the oldest", plus(twelve_of_one_mib(100), {"new", kMiB, 500}), "new", {"e0"}},
      {"the new entry stays even when it is oldest", plus(twelve_of_one_mib(100), {"new", kMiB, 1}), "new", {"e0"}},
      {"nanoseconds order entries of one second",
       {{"a", 60 * kMiB, 100, 2}, {"b", 60 * kMiB, 100, 1}, {"c", 60 * kMiB, 200}, {"new", 60 * kMiB, 300}},
       "new",
       {"b"}},
      {"225 MiB in five removes only the oldest",
       {{"a", 45 * kMiB, 300}, {"b", 45 * kMiB, 100}, {"c", 45 * kMiB, 200}, {"d", 45 * kMiB, 400},
        {"new", 45 * kMiB, 500}},
       "new",
       {"b"}},
      {"200 MiB in 12 entries removes nothing",
       {{"a", 100 * kMiB, 100}, {"b", 100 * kMiB, 200}, {"new", 0, 300}},
       "new",
       {}},
      {"an entry without files is removed first", plus(with_empty, {"new", kMiB, 500}), "new", {"e5"}},
  };
  for (const Case& c : cases) {
    const std::string area = Path("by-digest");
    ASSERT_EQ(mkdir(area.c_str(), 0700), 0);
    std::set<std::string> all;
    for (const Entry& e : c.entries) {
      all.insert(e.name);
      // Such an entry keeps the initial time of zero whatever its row says, because only regular
      // files directly inside count; e5 therefore sorts ahead of e0. Its subdirectory also makes
      // the removal go down a level.
      if (e.size == 0) {
        ASSERT_EQ(mkdir((area + "/" + e.name).c_str(), 0700), 0);
        ASSERT_EQ(mkdir((area + "/" + e.name + "/sub").c_str(), 0700), 0);
      } else {
        MakeEntry(area, e.name, e.size, e.sec, e.nsec);
      }
    }
    // Pruning considers directories only, so this file is neither counted nor removed.
    Write(area + "/stray-file", "not an entry");
    ASSERT_TRUE(prune_digest_cache(area, c.keep)) << c.name;
    std::set<std::string> expected = all;
    for (const std::string& r : c.removed) expected.erase(r);
    expected.insert("stray-file");
    EXPECT_EQ(List(area), expected) << c.name;
    std::system(("rm -rf '" + area + "'").c_str());
  }
  EXPECT_TRUE(prune_digest_cache(Path("absent"), "x")) << "a missing area has nothing to prune";
}

TEST_F(PreviewCacheTest, SavingByDigestPrunesTheArea) {
  const std::string area = root_ + "/by-digest";
  // Both directories are made with 0700 in advance because the save below refuses looser ones.
  ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(area.c_str(), 0700), 0);
  // Pruning does not require entry names to be digests; any directory in the area counts. The save
  // adds a 13th, and old0, with the lowest time, has to go.
  for (int i = 0; i < 12; ++i) MakeEntry(area, "old" + std::to_string(i), kMiB, 100 + i);
  const std::string bytes = "%PDF new";
  ASSERT_TRUE(save_digest_file(root_, "a.pdf", sha256_hex(bytes), bytes));
  std::set<std::string> names = List(area);
  EXPECT_EQ(names.size(), 12u);
  EXPECT_FALSE(names.contains("old0"));
  EXPECT_TRUE(names.contains(sha256_hex(bytes)));
}

TEST_F(PreviewCacheTest, ClearRootRemovesOnlyADirectoryTree) {
  // Missing: nothing to do.
  EXPECT_TRUE(clear_root(root_));

  // A regular file is not ours to remove.
  Write(root_, "keep me");
  PreviewResult<void> got = clear_root(root_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, kInvalidInput);
  EXPECT_FALSE(got.error().os_error);
  EXPECT_EQ(Read(root_), "keep me");
  // Removed by hand, since clear_root has just refused it and the saves below need a directory at
  // this path.
  unlink(root_.c_str());

  // A tree with staging directories, digest entries and a link out of the
  // tree goes entirely; the link's target stays.
  const std::string outside = Path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  Write(outside + "/precious.pdf", "x");
  ASSERT_TRUE(save_file(root_, "a.pdf", "1"));
  ASSERT_TRUE(save_digest_file(root_, "b.pdf", sha256_hex("2"), "2"));
  ASSERT_EQ(symlink(outside.c_str(), (root_ + "/link").c_str()), 0);
  EXPECT_TRUE(clear_root(root_));
  EXPECT_FALSE(Exists(root_));
  EXPECT_EQ(Read(outside + "/precious.pdf"), "x");
}

TEST_F(PreviewCacheTest, CleanupAfterFailureKeepsTheKindAndDropsTheNumberWhenRemovalFails) {
  const PreviewError full = os_failure(ENOSPC, "write", "/x");

  const std::string staging = Path("1-0");
  ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
  Write(staging + "/a.pdf", "partial");
  // When the removal works, the original failure comes back unchanged, error number included.
  PreviewError got = cleanup_after_failure(staging, full);
  EXPECT_FALSE(Exists(staging));
  EXPECT_EQ(got.kind, "no storage space");
  EXPECT_EQ(got.os_error, ENOSPC);

  Write(Path("file"), "x");
  // The lstat on this path fails with ENOTDIR. The kind remains that of the write, but the number
  // is dropped and the second kind shows up only in the message.
  got = cleanup_after_failure(Path("file/1-1"), full);  // cannot be removed: not a directory on the way
  EXPECT_EQ(got.kind, "no storage space");
  EXPECT_FALSE(got.os_error);
  EXPECT_EQ(got.message, "no storage space; cleanup: not a directory");
}

TEST(ParentDirTest, NamesTheDirectoryHoldingAPath) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
  };
  // Trailing slashes are cut first, so "/a/b/" is treated as "/a/b". The empty string for "a" is a
  // real answer, not a missing one: create_dir_all takes it as a parent that needs no work, while
  // nullopt means there is no parent to try.
  const Case cases[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"a", ""}, {"/", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace brindlex::file_preview
