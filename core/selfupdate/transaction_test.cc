/*
 * Drives the install transaction against an installation made on disk for each case, with hooks
 * that note their calls and fail on demand. Prepared stages the new build, then Replace or another
 * method acts, and the tests compare the answer, the journal as Journal reads it back from disk,
 * and the build found at the installed path. The journal observer and the exchange switch belong
 * to the whole process, so the test that sets them also puts them back.
 */
#include "core/selfupdate/transaction.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/selfupdate/internal/installation_fixture.h"

namespace brindlex::selfupdate {
namespace {

namespace fs = std::filesystem;
using internal::Installation;
using internal::kNewBuild;
using internal::kOldBuild;
using internal::LockHolder;
using internal::RecordingHooks;

// Opens a store of its own, which takes no intent lock, so it can read the journal while a
// transaction holds that lock. It uses EXPECT because ASSERT works only in functions that return
// nothing; after a failure the caller gets a default record.
record Journal(const Installation& in) {
  Result<store> s = openStore(in.apps());
  record r;
  EXPECT_TRUE(s);
  if (s) {
    EXPECT_FALSE(s->readJSON(std::string(kControlDirectory) + "/current.json", r));
  }
  return r;
}

// Answers null when Prepare failed, with the failure already reported, so callers check the
// pointer before they use it.
std::unique_ptr<Transaction> Prepared(const Installation& in, RecordingHooks& h) {
  auto [tx, err] = Transaction::Prepare(Context::Background(), in.app(), h.hooks(), in.policy(),
                                        in.MakePackage(kNewBuild));
  EXPECT_FALSE(err) << err.text();
  return std::move(tx);
}

TEST(TransactionTest, PrepareStagesAndReplaceCommits) {
  Installation in;
  RecordingHooks h;
  std::unique_ptr<Transaction> tx = Prepared(in, h);
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->journal().phase, "prepared");
  EXPECT_EQ(tx->journal().old_app.build, kOldBuild.build());
  EXPECT_EQ(tx->journal().new_app.build, kNewBuild.build());
  EXPECT_EQ(Journal(in).phase, "prepared");
  EXPECT_TRUE(fs::exists(in.apps() + "/" + tx->staged() + "/Contents/Info.plist"));
  EXPECT_EQ(tx->beforeReplacement().value(), true);

  ASSERT_FALSE(tx->Replace(Context::Background(), h.hooks()));
  EXPECT_EQ(h.calls, (std::vector<std::string>{"start new", "confirm"}));
  EXPECT_EQ(readAppRecord(in.app()).value().build, kNewBuild.build());
  EXPECT_FALSE(fs::exists(in.journal()));
  EXPECT_EQ(std::distance(fs::directory_iterator(in.control()), {}), 1);  // intent.lock alone
  // The commit removed the journal file, but the record in memory still says "committed", so the
  // phase check refuses a second call before it looks at a bundle.
  EXPECT_EQ(tx->Replace(Context::Background(), h.hooks()).text(), "Desktop update is not prepared");
  const Error first = tx->Close();
  EXPECT_EQ(tx->Close().text(), first.text());
}

// Each row is refused one stage later in Prepare: at the name, the lock, the journal, the
// package's validation and the staging. journal_after follows from that order, since the first
// journal write comes just before staging; the leftover journal is simply kept.
TEST(TransactionTest, PrepareRefusals) {
  struct Case {
    const char* name;
    std::string (*setup)(const Installation& in, std::vector<std::unique_ptr<LockHolder>>& held, Package& p);  // the app path
    const char* want;
    bool journal_after;
  };
  for (const Case& c : std::vector<Case>{
           {"a bundle under another name",
            [](const Installation& in, std::vector<std::unique_ptr<LockHolder>>&, Package&) { return in.apps() + "/Brindlex Desktop 2.app"; },
            "Desktop update target has a foreign app name", false},
           {"another process owns the installation",
            [](const Installation& in, std::vector<std::unique_ptr<LockHolder>>& held, Package&) {
              // A flock lock belongs to the open file and not to the process, so a holder inside
              // this test blocks Prepare as another process would. held keeps it until the
              // iteration ends.
              held.push_back(std::make_unique<LockHolder>(in.control() + "/intent.lock", LOCK_EX));
              return in.app();
            },
            "another Desktop update owns this installation: flock intent.lock: ", false},
           {"a journal left behind",
            [](const Installation& in, std::vector<std::unique_ptr<LockHolder>>&, Package&) {
              // An empty object is enough, because Prepare asks only whether a journal exists and
              // does not read it.
              openStore(in.apps()).value().writeRecord(".brindlex-desktop-update/current.json", "{}");
              return in.app();
            },
            "Desktop update recovery must finish before another update", true},
           {"the installed build offered",
            [](const Installation& in, std::vector<std::unique_ptr<LockHolder>>&, Package& p) {
              // The package now describes the installed build, which package.validate refuses
              // before a journal is written.
              p.build = kOldBuild.build();
              p.source_commit = kOldBuild.source_commit();
              return in.app();
            },
            "Desktop update is already installed", false},
           {"an archive whose digest differs",
            [](const Installation& in, std::vector<std::unique_ptr<LockHolder>>&, Package& p) {
              p.sha256 = std::string(64, '0');
              return in.app();
            },
            "", true},
       }) {
    Installation in;
    RecordingHooks h;
    ASSERT_TRUE(openStore(in.apps()));
    std::vector<std::unique_ptr<LockHolder>> held;
    Package package = in.MakePackage(kNewBuild);
    const std::string app_path = c.setup(in, held, package);
    auto [tx, err] = Transaction::Prepare(Context::Background(), app_path, h.hooks(), in.policy(), package);
    EXPECT_EQ(tx, nullptr) << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.text().starts_with(c.want)) << c.name << ": " << err.text();
    EXPECT_EQ(fs::exists(in.journal()), c.journal_after) << c.name;
    // Rows that name no text are expected to fail while staging, after "downloading" was written.
    // failure must then have recorded the cause, without the installation's path.
    if (*c.want == '\0') {
      const record r = Journal(in);
      EXPECT_EQ(r.phase, "recovery_needed") << c.name;
      EXPECT_FALSE(r.error_summary.empty()) << c.name;
      EXPECT_EQ(r.error_summary.find(in.apps()), std::string::npos) << c.name << ": " << r.error_summary;
    }
    EXPECT_EQ(readAppRecord(in.app()).value().build, kOldBuild.build()) << c.name;
  }
}

// The preparation succeeds in every row and the fault strikes during Replace. The calls show how
// far the way back got: a list that ends at "stop" means that restore was never reached.
TEST(TransactionTest, FailedStartsRollBack) {
  struct Case {
    const char* name;
    void (*setup)(RecordingHooks& h);
    const char* want;         // the answer begins with it
    const char* also;         // and holds it
    const char* phase;        // of the journal afterwards
    bool old_installed;
    std::vector<std::string> calls;
  };
  for (const Case& c : std::vector<Case>{
           {"the new application does not start",
            [](RecordingHooks& h) { h.start_new_error = NewError("exit status 3"); }, "exit status 3", "", "recovered",
            true, {"start new", "stop", "start old"}},
           {"no live startup verifier", [](RecordingHooks& h) { h.with_confirm = false; },
            "Desktop update has no live startup verifier", "", "recovered", true, {"start new", "stop", "start old"}},
           {"the new application dies after its start",
            [](RecordingHooks& h) { h.confirm_error = NewError("helper lost the application"); },
            "helper lost the application", "", "recovered", true, {"start new", "confirm", "stop", "start old"}},
           {"the installed bundle fails its check after the start",
            [](RecordingHooks& h) { h.installed_check_error = NewError("bundle changed after the rename"); },
            "bundle changed after the rename", "", "recovered", true, {"start new", "stop", "start old"}},
           {"the candidate cannot be stopped",
            [](RecordingHooks& h) {
              // rollback gives up at the failed stop, before restore moves a bundle. The new build
              // therefore stays installed, and the answer holds both errors with the first cause
              // in front.
              h.start_new_error = NewError("exit status 3");
              h.stop_error = NewError("still running");
            },
            "exit status 3", "stop failed Desktop candidate: still running", "recovery_needed", false,
            {"start new", "stop"}},
           {"the old application does not start again",
            [](RecordingHooks& h) {
              // restore has already run when this start fails, so the old build is installed
              // although the phase is "recovery_needed".
              h.start_new_error = NewError("exit status 3");
              h.start_old_error = NewError("exit status 4");
            },
            "exit status 3", "start restored Desktop app: exit status 4", "recovery_needed", true,
            {"start new", "stop", "start old"}},
       }) {
    Installation in;
    RecordingHooks h;
    c.setup(h);
    std::unique_ptr<Transaction> tx = Prepared(in, h);
    ASSERT_NE(tx, nullptr) << c.name;
    const Error err = tx->Replace(Context::Background(), h.hooks());
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.text().starts_with(c.want)) << c.name << ": " << err.text();
    EXPECT_NE(err.text().find(c.also), std::string::npos) << c.name << ": " << err.text();
    EXPECT_EQ(h.calls, c.calls) << c.name;
    const record r = Journal(in);
    EXPECT_EQ(r.phase, c.phase) << c.name;
    // save copies the record from phase to phase, so the mark set before the first move outlasts
    // the rollback.
    EXPECT_TRUE(r.replacement_started) << c.name;
    EXPECT_EQ(r.error_summary.find(in.apps()), std::string::npos) << c.name;
    EXPECT_EQ(readAppRecord(in.app()).value().build, (c.old_installed ? kOldBuild : kNewBuild).build()) << c.name;
    if (c.old_installed) {
      EXPECT_TRUE(fs::exists(in.apps() + "/" + tx->failed())) << c.name;
      EXPECT_FALSE(fs::exists(in.apps() + "/" + tx->backup())) << c.name;
    }
  }
}

// The bundles change places by one exchange, or by the two renames where the
// file system refuses it; a commit and a rollback end the same either way.
TEST(TransactionTest, CommitAndRollbackWithAndWithoutTheExchange) {
  for (const bool refused : {false, true}) {
    for (const bool start_fails : {false, true}) {
      const std::string name = std::string(refused ? "two renames" : "exchange") +
                               (start_fails ? ", rolled back" : ", committed");
      Installation in;
      RecordingHooks h;
      if (start_fails) h.start_new_error = NewError("exit status 3");
      std::unique_ptr<Transaction> tx = Prepared(in, h);
      ASSERT_NE(tx, nullptr) << name;
      std::vector<std::string> installed_at;  // the build installed at each journal write
      // Set after the preparation, so the lists begin at "saving_old" and lack "downloading" and
      // "prepared". It runs after each journal write and so shows which build is installed when a
      // phase reaches the disk.
      internal::SetJournalObserver([&](std::string_view phase) {
        Result<App> app = readAppRecord(in.app());
        installed_at.push_back(std::string(phase) + " " + (app ? app->build.commit : "none"));
      });
      internal::SetExchangeRefused(refused);
      const Error err = tx->Replace(Context::Background(), h.hooks());
      // The observer refers to in and installed_at, which end with this iteration, so both
      // settings are reset right after Replace and before any check.
      internal::SetExchangeRefused(false);
      internal::SetJournalObserver(nullptr);
      EXPECT_EQ(bool(err), start_fails) << name << ": " << err.text();
      const std::string old_commit = kOldBuild.commit, new_commit = kNewBuild.commit;
      // "installing" shows the old build because that phase is written before the swap,
      // "new_starting" the new one because it is written after it. Both ways give the same list,
      // since no journal write falls between the two renames.
      const std::vector<std::string> committed = {"saving_old " + old_commit, "installing " + old_commit,
                                                  "new_starting " + new_commit, "committed " + new_commit};
      // "rolling_back" is written before the bundles move back and still shows the new build;
      // "recovered" follows once the old one is back and started.
      const std::vector<std::string> rolled_back = {"saving_old " + old_commit, "installing " + old_commit,
                                                    "new_starting " + new_commit, "rolling_back " + new_commit,
                                                    "recovered " + old_commit};
      EXPECT_EQ(installed_at, start_fails ? rolled_back : committed) << name;
      EXPECT_EQ(readAppRecord(in.app()).value().build, (start_fails ? kOldBuild : kNewBuild).build()) << name;
      if (start_fails) {
        // The new bundle ends under the failed name instead of being deleted, so the staged and
        // backup names must both be free.
        EXPECT_EQ(readAppRecord(in.apps() + "/" + tx->failed()).value().build, kNewBuild.build()) << name;
        EXPECT_FALSE(fs::exists(in.apps() + "/" + tx->backup())) << name;
        EXPECT_FALSE(fs::exists(in.apps() + "/" + tx->staged())) << name;
      } else {
        EXPECT_FALSE(fs::exists(in.journal())) << name;
      }
    }
  }
}

// A process killed after it made its transaction directory but before its
// journal named it, or in the middle of a journal write, leaves them behind;
// the next transaction removes them and nothing else.
TEST(TransactionTest, ABeginningTransactionRemovesOrphansOfKilledOnes) {
  Installation in;
  ASSERT_TRUE(openStore(in.apps()));
  // This name and the next carry 48 hex digits, the form that removeOrphans takes for a
  // transaction id.
  const std::string orphan_dir = in.control() + "/" + std::string(48, 'a');
  const std::string orphan_tmp = in.control() + "/current.json." + std::string(48, 'b') + ".tmp";
  // Begins and ends like a temporary journal file, but "notes" in the middle is no transaction id,
  // so it must stay.
  const std::string other = in.control() + "/current.json.notes.tmp";
  fs::create_directories(orphan_dir + "/new.app/Contents");
  std::ofstream(orphan_tmp) << "{";
  std::ofstream(other) << "kept";
  RecordingHooks h;
  std::unique_ptr<Transaction> tx = Prepared(in, h);
  ASSERT_NE(tx, nullptr);
  EXPECT_FALSE(fs::exists(orphan_dir));
  EXPECT_FALSE(fs::exists(orphan_tmp));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(in.apps() + "/" + tx->directory()));
}

TEST(TransactionTest, MovesNeverOverwriteAndDiscardNeedsAnUntouchedBundle) {
  Installation in;
  RecordingHooks h;
  std::unique_ptr<Transaction> tx = Prepared(in, h);
  ASSERT_NE(tx, nullptr);
  // A path already at the backup's place: the replacement stops before it
  // moves the installed bundle, and discarding is refused from then on.
  Installation::MakeBundle(in.apps() + "/" + tx->backup(), kOldBuild);
  // The phase is still "prepared" here; the bundle at the backup's name is what makes
  // beforeReplacement answer false.
  EXPECT_EQ(tx->discardUnarmed().text(), "Desktop update cannot discard a transaction that may have replaced the app");
  const Error err = tx->Replace(Context::Background(), h.hooks());
  EXPECT_EQ(err.text(), "Desktop update refuses to overwrite an existing recovery path");
  EXPECT_EQ(Journal(in).phase, "recovery_needed");
  EXPECT_EQ(readAppRecord(in.app()).value().build, kOldBuild.build());
  // Both bundle checks passed and "saving_old" was written before rename found the name taken.
  // Replace then goes to failure and not to rollback, so nothing was started or stopped.
  EXPECT_TRUE(h.calls.empty());

  // Discarding needs a new installation, as the first one is now in "recovery_needed".
  Installation fresh;
  RecordingHooks g;
  std::unique_ptr<Transaction> unarmed = Prepared(fresh, g);
  ASSERT_NE(unarmed, nullptr);
  ASSERT_FALSE(unarmed->discardUnarmed());
  EXPECT_FALSE(fs::exists(fresh.journal()));
  EXPECT_FALSE(fs::exists(fresh.apps() + "/" + unarmed->directory()));
}

TEST(TransactionTest, ResumeChecksTheJournal) {
  // One digit too few, the right length with a capital letter, and a valid id: read must refuse
  // the first two and accept the third.
  for (const std::string& id : {std::string(47, 'a'), std::string(47, 'a') + "A", std::string(48, 'a')}) {
    Installation in;
    Result<store> s = openStore(in.apps());
    ASSERT_TRUE(s);
    record r;
    r.id = id;
    r.phase = "prepared";
    ASSERT_FALSE(s->writeJSON(".brindlex-desktop-update/current.json", r));
    // s is still open at this point; opening a store takes no intent lock, so it does not get in
    // the way.
    auto [tx, err] = Transaction::Resume(in.apps(), in.policy());
    if (id == std::string(48, 'a')) {
      ASSERT_FALSE(err) << err.text();
      // Only a journal was written above, so this directory exists because read made it.
      EXPECT_TRUE(fs::is_directory(in.control() + "/" + id));
      // No process this one starts inherits the intent lock.
      EXPECT_EQ(::fcntl(tx->intent_fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      // The intent lock is held until Close.
      auto [second, busy] = Transaction::begin(in.apps(), in.policy());
      // The second attempt fails although it comes from the same process, and the lock's error can
      // still be recognised beneath the text that begin put around it.
      EXPECT_TRUE(isWouldBlock(busy)) << busy.text();
      EXPECT_FALSE(tx->Close());
      // Close has let the lock go although tx itself still exists, so a third attempt gets it.
      auto [third, free] = Transaction::begin(in.apps(), in.policy());
      EXPECT_FALSE(free) << free.text();
    } else {
      EXPECT_EQ(err.text(), "invalid Desktop update transaction identity") << id;
    }
  }
}

}  // namespace
}  // namespace brindlex::selfupdate
