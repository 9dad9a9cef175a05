// The key directory's recovery at the start: replacements cut short by a
// crash are finished from their commit records, staging files go, and
// nothing else in the directory is touched.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "cofferbox/cofferbox.h"
#include "cofferbox/keystore.h"
#include "keys_helpers.h"

using keytest::pair_state;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

const std::string priv = cftest::key_path("k1.pem");
const std::string pub = cftest::key_path("k1.pub.pem");
const std::string stage_priv = cftest::key_path(".cf-stage-0000abcd");
const std::string stage_pub = cftest::key_path(".cf-stage-0000beef");
const std::string record = cftest::key_path(".cf-commit-12345678");

std::string record_of(const std::vector<std::string> &paths)
{
    std::string text;
    for (const auto &p : paths)
        text += p + '\0';
    return text;
}
const std::string k1_record = record_of({stage_priv, priv, stage_pub, pub});

// The inode number of the file at `path` as a record's field ("0": none).
std::string ino_of(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_ino) : "0";
}
// An inode number that no file of the test has.
const std::string gone_ino = "4000000001";

class Recovery : public cftest::PluginTest {
  protected:
    // Starts and stops the plug-in; the lines that the start logged.
    std::vector<std::string> start()
    {
        cftest::set_levels(4, 0);
        return keytest::start_and_stop_lines();
    }
    // The start's lines other than its own success line.
    std::vector<std::string> recovery_lines()
    {
        auto lines = start();
        // The start's own two lines come last.
        EXPECT_GE(lines.size(), 2u);
        if (lines.size() >= 2) {
            EXPECT_EQ(lines[lines.size() - 2], "[DBG] cofferbox plugin initialized successfully.");
            EXPECT_EQ(lines.back().compare(0, 16, "[INF] cofferbox "), 0) << lines.back();
            lines.resize(lines.size() - 2);
        }
        return lines;
    }
    // In an empty key directory, what `leave` leaves; the start then
    // finishes or undoes one commit, whose files end as `after`.
    void recovers_one_commit(const std::function<void()> &leave, const pair_state &after)
    {
        cftest::clear_key_dir();
        testsys::reset();
        leave();
        EXPECT_THAT(recovery_lines(),
                    ElementsAre(StartsWith("[DBG] Recovered the key directory: 1 ")));
        EXPECT_EQ(keytest::snapshot("k1"), after);
    }
};

// A replacement killed after its record was written, at each step of its
// renames: the start finishes it from the record, whatever step it got to,
// and leaves another key as it was.
TEST_F(Recovery, CutReplacementIsFinished)
{
    struct file {
        std::string path, content;
        mode_t mode;
    };
    struct cut {
        const char *what;
        std::vector<file> files; // of k1, besides the record
        int renames;             // the renames still to make
        int removed;             // the record, and what is left
    };
    const cut table[] = {
        // Both staging files go over the pair.
        {"before the renames",
         {{priv, "old private", 0600},
          {pub, "old public", 0644},
          {stage_priv, "new private", 0600},
          {stage_pub, "new public", 0600}},
         2,
         1},
        // The new private key is in place, the new public key still under
        // its staging name, the previous private key under its second name.
        {"between the renames",
         {{priv, "new private", 0600},
          {pub, "old public", 0644},
          {stage_pub, "new public", 0600},
          {cftest::key_path(".cf-stage-0000aaaa"), "old private", 0600}},
         1,
         2},
        // The record alone is left.
        {"after the renames", {{priv, "new private", 0600}, {pub, "new public", 0644}}, 0, 1},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        cftest::clear_key_dir();
        for (const auto &f : c.files)
            cftest::put(f.path, f.content, f.mode);
        cftest::put(record, k1_record, 0600);
        const pair_state other = keytest::put_old_pair("k2");
        testsys::reset();

        EXPECT_THAT(recovery_lines(),
                    ElementsAre("[DBG] Recovered the key directory: 1 commits finished, " +
                                std::to_string(c.removed) + " files removed."));
        EXPECT_EQ(testsys::calls(testsys::op::renameat), c.renames);
        EXPECT_EQ(keytest::snapshot("k1"), (pair_state{"new private", "new public", 0600, 0644}));
        EXPECT_EQ(keytest::snapshot("k2"), other);
        EXPECT_THAT(keytest::key_dir_files(),
                    ElementsAre("k1.pem", "k1.pub.pem", "k2.pem", "k2.pub.pem"));
    }
}

// Requests that never got to their commit, and second names of keys: only
// names of exactly our form go, and a link goes without its target.
TEST_F(Recovery, StagingFilesWithoutARecordAreRemoved)
{
    const pair_state old = keytest::put_old_pair("k1");
    cftest::put(stage_priv, "half a private key", 0600);
    cftest::put(stage_pub, "", 0644);
    const std::string outside = std::string(TEST_KEY_DIR) + "-outside";
    cftest::put(outside, "not ours", 0600);
    ASSERT_EQ(symlink(outside.c_str(), cftest::key_path(".cf-stage-0000cafe").c_str()), 0);
    const char *const not_ours[] = {".cf-stage-0000abc",   ".cf-stage-0000abcde",
                                    ".cf-stage-0000ABCD",  ".cf-stage-0000abcg",
                                    "x.cf-stage-0000abcd", ".cf-commit-0000abc"};
    for (const char *name : not_ours)
        cftest::put(cftest::key_path(name), name, 0600);

    EXPECT_THAT(recovery_lines(),
                ElementsAre("[DBG] Recovered the key directory: 0 commits finished, 3 files "
                            "removed."));
    EXPECT_EQ(keytest::snapshot("k1"), old);
    EXPECT_EQ(cftest::slurp(outside), "not ours");
    unlink(outside.c_str());
    std::vector<std::string> expected(std::begin(not_ours), std::end(not_ours));
    expected.insert(expected.end(), {"k1.pem", "k1.pub.pem"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keytest::key_dir_files(), expected);
}

// Spare keys of the pool (cofferbox/keypool.h) never outlive the process
// that made them: a start removes every one it finds, whether this build
// has a pool or not (a device image copied after its first start must not
// hand the same key to several devices), also when a record stays for the
// next start; names that are not a spare's stay.
TEST_F(Recovery, SpareKeysOfAnEarlierProcessAreRemoved)
{
    for (const bool record_stays : {false, true}) {
        SCOPED_TRACE(record_stays ? "with a record that can't be finished" : "alone");
        cftest::clear_key_dir();
        testsys::reset();
        const pair_state old = keytest::put_old_pair("k2");
        cftest::put(cftest::key_path(".cf-spare-0123abcd"), "a spare private key", 0600);
        cftest::put(cftest::key_path(".cf-spare-00000001"), "another one", 0644);
        const std::string outside = std::string(TEST_KEY_DIR) + "-outside";
        cftest::put(outside, "not ours", 0600);
        ASSERT_EQ(symlink(outside.c_str(), cftest::key_path(".cf-spare-0000cafe").c_str()), 0);
        const char *const not_spares[] = {".cf-spare-0000abc", ".cf-spare-0000abcde",
                                          ".cf-spare-0000ABCD", "x.cf-spare-0000abcd"};
        for (const char *name : not_spares)
            cftest::put(cftest::key_path(name), name, 0600);
        std::vector<std::string> expected(std::begin(not_spares), std::end(not_spares));
        expected.insert(expected.end(), {"k2.pem", "k2.pub.pem"});
        if (record_stays) {
            cftest::put(priv, "new private", 0600);
            cftest::put(pub, "old public", 0644);
            cftest::put(stage_pub, "new public", 0600);
            cftest::put(record, k1_record, 0600);
            testsys::fail_nth(testsys::op::renameat, 1, EIO);
            expected.insert(expected.end(),
                            {".cf-commit-12345678", ".cf-stage-0000beef", "k1.pem", "k1.pub.pem"});
        }
        const auto lines = recovery_lines();
        if (record_stays)
            EXPECT_THAT(lines, ElementsAre(StartsWith("[ERR] Key directory recovery: renaming"),
                                           StartsWith("[DBG] Recovered the key directory: 0 "
                                                      "commits finished, 3 files removed.")));
        else
            EXPECT_THAT(lines, ElementsAre("[DBG] Recovered the key directory: 0 commits "
                                           "finished, 3 files removed."));
        EXPECT_EQ(cftest::slurp(outside), "not ours");
        unlink(outside.c_str());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keytest::key_dir_files(), expected);
        EXPECT_EQ(keytest::snapshot("k2"), old);
    }
}

// A record cut short while it was written (the renames had not begun) or
// naming files that are not ours: removed, nothing renamed.
TEST_F(Recovery, UnreadableRecordIsRemovedWithoutRenames)
{
    const std::string cases[] = {
        "",
        k1_record.substr(0, k1_record.size() - 1),
        record_of({stage_priv, priv, stage_pub}),
        k1_record + "x",
        record_of({stage_priv, priv, stage_pub, pub, stage_pub}),
        record_of({stage_priv, cftest::key_path("../k1.pem"), stage_pub, pub}),
        record_of({stage_priv, cftest::key_path("k1.txt"), stage_pub, pub}),
        record_of({"/tmp/.cf-stage-0000abcd", priv, stage_pub, pub}),
        record_of({cftest::key_path(".cf-stage-0000abcd0"), priv, stage_pub, pub}),
        record_of({pub, priv, stage_pub, pub}),
    };
    for (const auto &text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        cftest::clear_key_dir();
        testsys::reset();
        const pair_state old = keytest::put_old_pair("k1");
        cftest::put(stage_priv, "new private", 0600);
        cftest::put(stage_pub, "new public", 0600);
        cftest::put(record, text, 0600);
        EXPECT_THAT(recovery_lines(),
                    ElementsAre("[ERR] Key directory recovery: removing the unreadable commit "
                                "record \"" +
                                    record + "\".",
                                StartsWith("[DBG] Recovered")));
        EXPECT_EQ(testsys::calls(testsys::op::renameat), 0);
        EXPECT_EQ(keytest::snapshot("k1"), old);
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    }
}

TEST_F(Recovery, NothingToDoLogsAndChangesNothing)
{
    int start_opens = -1; // the start's own: its walk, the lock, the directory's reads
    for (bool with_keys : {false, true}) {
        SCOPED_TRACE(with_keys);
        cftest::clear_key_dir();
        cftest::hold_key_dir(); // the start's own lock file is not asked about here
        testsys::reset();
        const pair_state old = with_keys ? keytest::put_old_pair("k1") : pair_state{};
        EXPECT_THAT(recovery_lines(), IsEmpty());
        for (auto o : {testsys::op::renameat, testsys::op::unlinkat, testsys::op::linkat,
                       testsys::op::fsync, testsys::op::write, testsys::op::fchmod})
            EXPECT_EQ(testsys::calls(o), 0);
        // No key file is opened: as many opens with keys as without.
        if (start_opens < 0)
            start_opens = testsys::calls(testsys::op::openat);
        EXPECT_EQ(testsys::calls(testsys::op::openat), start_opens);
        if (with_keys)
            EXPECT_EQ(keytest::snapshot("k1"), old);
        else
            EXPECT_THAT(keytest::key_dir_files(), IsEmpty());
    }
}

// A record that could not be finished stays with its staging files for
// the next start, which finishes it; the start succeeds either way.
TEST_F(Recovery, FailedRecoveryIsLoggedAndTriedAgainAtTheNextStart)
{
    cftest::put(priv, "new private", 0600);
    cftest::put(pub, "old public", 0644);
    cftest::put(stage_pub, "new public", 0600);
    cftest::put(record, k1_record, 0600);
    cftest::put(cftest::key_path(".cf-stage-0000aaaa"), "old private", 0600);
    testsys::fail_nth(testsys::op::renameat, 1, EIO); // the private staging file is gone
    EXPECT_THAT(recovery_lines(), ElementsAre("[ERR] Key directory recovery: renaming \"" +
                                              stage_pub + "\" failed (Input/output error)."));
    EXPECT_EQ(keytest::key_dir_files().size(), 5u);

    testsys::reset();
    EXPECT_THAT(recovery_lines(), ElementsAre(StartsWith("[DBG] Recovered")));
    EXPECT_EQ(keytest::snapshot("k1"), (pair_state{"new private", "new public", 0600, 0644}));
    EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
}

TEST_F(Recovery, FailedStagingRemovalIsLogged)
{
    cftest::put(stage_priv, "half a private key", 0600);
    testsys::fail_always(testsys::op::unlinkat, EACCES);
    EXPECT_THAT(recovery_lines(), ElementsAre("[ERR] Key directory recovery: removing \"" +
                                              stage_priv + "\" failed (Permission denied)."));
}

// A record or staging file that this process's user did not make as the
// plug-in makes it is not acted on: it is left where it is with one line,
// and the key's pair stays. Records and staging files are opened without
// following a symbolic link and without waiting (a named pipe).
TEST_F(Recovery, FilesNotOfOursAreLeftAlone)
{
    const std::string outside = std::string(TEST_KEY_DIR) + "-outside";
    struct trust_case {
        const char *what;
        std::string file;           // the one not to be trusted
        std::function<void()> make; // makes it so (the rest is a good record)
        const char *why;
        bool record_stays_for_later; // a staging file: the record waits
    };
    const auto replace = [](const std::string &path, const std::function<void()> &how) {
        return [=] {
            unlink(path.c_str());
            how();
        };
    };
    const trust_case table[] = {
        {"record is a named pipe", record, replace(record, [] { mkfifo(record.c_str(), 0600); }),
         "not a regular file", false},
        {"record is a symbolic link", record,
         replace(record,
                 [&] {
                     cftest::put(outside, k1_record, 0600);
                     symlink(outside.c_str(), record.c_str());
                 }),
         "a symbolic link", false},
        {"record readable by others", record, [] { chmod(record.c_str(), 0644); },
         "not of mode 0600", false},
        {"record with a second link", record,
         [&] { link(record.c_str(), (outside + "-link").c_str()); }, "more than one link", false},
        // Only root can give a file away: this case runs as root only.
        {"record of another user", record,
         [] { EXPECT_EQ(chown(record.c_str(), geteuid() + 4242, static_cast<gid_t>(-1)), 0); },
         "not owned by this process's user", false},
        {"staging file readable by others", stage_priv, [] { chmod(stage_priv.c_str(), 0644); },
         "not of mode 0600", true},
        {"staging file is a symbolic link", stage_pub,
         replace(stage_pub,
                 [&] {
                     cftest::put(outside, "a foreign public key", 0600);
                     symlink(outside.c_str(), stage_pub.c_str());
                 }),
         "a symbolic link", true},
        {"staging file with a second link", stage_priv,
         [&] { link(stage_priv.c_str(), (outside + "-link").c_str()); }, "more than one link",
         true},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        if (c.what == std::string("record of another user") && geteuid() != 0)
            continue;
        cftest::clear_key_dir();
        testsys::reset();
        unlink(outside.c_str());
        unlink((outside + "-link").c_str());
        const pair_state old = keytest::put_old_pair("k1");
        cftest::put(stage_priv, "new private", 0600);
        cftest::put(stage_pub, "new public", 0600);
        cftest::put(record, k1_record, 0600);
        c.make();
        const std::string ignored =
            "[ERR] Key directory recovery: ignoring \"" + c.file + "\" (" + c.why + ").";
        // A record not of ours claims no staging file: those go.
        if (c.record_stays_for_later)
            EXPECT_THAT(recovery_lines(), ElementsAre(ignored));
        else
            EXPECT_THAT(recovery_lines(),
                        ElementsAre(ignored, "[DBG] Recovered the key directory: 0 commits "
                                             "finished, 2 files removed."));
        EXPECT_EQ(keytest::snapshot("k1"), old);
        EXPECT_EQ(testsys::calls(testsys::op::renameat), 0);
        // The file stays; so does the record, waiting for a staging file
        // to be put right, and its staging files with it.
        struct stat st;
        EXPECT_EQ(lstat(c.file.c_str(), &st), 0);
        if (c.record_stays_for_later) {
            EXPECT_EQ(access(record.c_str(), F_OK), 0);
        }
    }
    unlink(outside.c_str());
    unlink((outside + "-link").c_str());
}

// The key named "" has the files ".pem" and ".pub.pem"; its replacement cut
// short is finished like any other.
TEST_F(Recovery, ReplacementOfTheEmptyKeyNameIsFinished)
{
    const std::string empty_priv = cftest::key_path(".pem"),
                      empty_pub = cftest::key_path(".pub.pem");
    cftest::put(empty_priv, "new private", 0600);
    cftest::put(empty_pub, "old public", 0644);
    cftest::put(stage_pub, "new public", 0600);
    cftest::put(record, record_of({stage_priv, empty_priv, stage_pub, empty_pub}), 0600);
    EXPECT_THAT(recovery_lines(), ElementsAre(StartsWith("[DBG] Recovered the key directory: 1 ")));
    EXPECT_EQ(keytest::snapshot(""), (pair_state{"new private", "new public", 0600, 0644}));
    EXPECT_THAT(keytest::key_dir_files(), ElementsAre(".pem", ".pub.pem"));
}

// A record names the second names of the key's previous files. A commit
// that failed removed its staging files, so unless both renames were made
// it can't be finished: it is undone, each previous file that survives only
// under its second name put back, a key file that had no previous one
// removed. Each case is what a failed commit (its put-back failing too) or
// a crash during one leaves.
TEST_F(Recovery, ReplacementThatCantBeFinishedIsUndone)
{
    const std::string second_priv = cftest::key_path(".cf-stage-00000001");
    const std::string second_pub = cftest::key_path(".cf-stage-00000002");
    const std::string with_seconds =
        record_of({stage_priv, priv, stage_pub, pub, second_priv, second_pub});
    const std::string new_key = record_of({stage_priv, priv, stage_pub, pub, "", ""});
    struct undo_case {
        const char *what;
        std::function<void()> leave;
        pair_state after;
    };
    const pair_state old_pair{"old private", "old public", 0600, 0644};
    const undo_case table[] = {
        {"the public rename failed, then the private put-back",
         [&] {
             cftest::put(priv, "new private", 0600);
             cftest::put(second_priv, "old private", 0600);
             cftest::put(pub, "old public", 0644);
             link(pub.c_str(), second_pub.c_str()); // still the key's file too
             cftest::put(record, with_seconds, 0600);
         },
         old_pair},
        {"the private put-back failed, the public one was done",
         [&] {
             cftest::put(priv, "new private", 0600);
             cftest::put(second_priv, "old private", 0600);
             cftest::put(pub, "old public", 0644); // put back: its second name is gone
             cftest::put(record, with_seconds, 0600);
         },
         old_pair},
        // Both renames made, whatever came after: the replacement counts as
        // done, as after a crash at that moment; the new pair is whole.
        {"the directory sync failed, then both put-backs",
         [&] {
             cftest::put(priv, "new private", 0600);
             cftest::put(pub, "new public", 0644);
             cftest::put(second_priv, "old private", 0600);
             cftest::put(second_pub, "old public", 0644);
             cftest::put(record, with_seconds, 0600);
         },
         pair_state{"new private", "new public", 0600, 0644}},
        {"a new key: the public rename failed, the crash came before the put-back",
         [&] {
             cftest::put(priv, "new private", 0600);
             // Only a record that names the file's inode number removes it.
             cftest::put(record,
                         record_of({stage_priv, priv, stage_pub, pub, "", "", ino_of(priv),
                                    gone_ino, "0", "0"}),
                         0600);
         },
         pair_state{}},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        recovers_one_commit(c.leave, c.after);
        if (c.after.priv.empty())
            EXPECT_THAT(keytest::key_dir_files(), IsEmpty());
        else
            EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    }
}

// What a commit writes is what the recovery reads: the record is on disk,
// naming both moves and the second names of the previous files, when the
// first rename comes, and gone afterwards.
TEST_F(Recovery, CommitWritesItsRecordBeforeTheRenames)
{
    const pair_state old = keytest::put_old_pair("k1");
    std::vector<std::string> records;
    std::string text, second_priv, second_pub;
    std::vector<std::string> inos;
    cf::key_stage stage;
    ASSERT_EQ(stage.create(), 0);
    testsys::before(testsys::op::renameat, [&] {
        if (!records.empty())
            return;
        for (const auto &f : keytest::key_dir_files()) {
            const std::string path = cftest::key_path(f);
            if (f.compare(0, 11, ".cf-commit-") == 0)
                records.push_back(f);
            else if (keytest::is_stage_name(f) && cftest::slurp(path) == old.priv)
                second_priv = path;
            else if (keytest::is_stage_name(f) && cftest::slurp(path) == old.pub)
                second_pub = path;
        }
        if (records.size() == 1) {
            text = cftest::slurp(cftest::key_path(records[0]));
            inos = {ino_of(stage.privkey_path()), ino_of(stage.pubkey_path()), ino_of(second_priv),
                    ino_of(second_pub)};
            EXPECT_EQ(cftest::mode_of(cftest::key_path(records[0])), 0600u);
        }
    });
    EXPECT_EQ(stage.commit(priv.c_str(), pub.c_str()), SR_ERR_OK);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(second_priv, "");
    EXPECT_NE(second_pub, "");
    EXPECT_EQ(text, record_of({stage.privkey_path(), priv, stage.pubkey_path(), pub, second_priv,
                               second_pub, inos.at(0), inos.at(1), inos.at(2), inos.at(3)}));
    EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
}

// A record of today's format names the inode numbers of the new and the
// previous files, and the recovery acts on those files only: what a crash
// or a failed removal leaves is finished or undone whole, and nothing is
// removed that is not the commit's own new file.
TEST_F(Recovery, RecordOfInodeNumbersActsOnItsOwnFilesOnly)
{
    const std::string second_priv = cftest::key_path(".cf-stage-00000001");
    const std::string second_pub = cftest::key_path(".cf-stage-00000002");
    const pair_state new_pair{"new private", "new public", 0600, 0644};
    const pair_state old_pair{"old private", "old public", 0600, 0644};
    // A record of both moves made over an old pair, as the files now are.
    // Both moves made over an old pair, the record as the files now are.
    const auto both_made = [&](mode_t pub_mode) {
        cftest::put(priv, "new private", 0600);
        cftest::put(pub, "new public", pub_mode);
        cftest::put(second_priv, "old private", 0600);
        cftest::put(second_pub, "old public", 0644);
        cftest::put(record,
                    record_of({stage_priv, priv, stage_pub, pub, second_priv, second_pub,
                               ino_of(priv), ino_of(pub), ino_of(second_priv), ino_of(second_pub)}),
                    0600);
    };
    // The private move made over an old pair: the public key file still the
    // old one, its second name a link to it (in a copy, a file of its own).
    const auto private_made = [&](bool copied) {
        cftest::put(priv, "new private", 0600);
        cftest::put(pub, "old public", 0644);
        cftest::put(second_priv, "old private", 0600);
        if (copied)
            cftest::put(second_pub, "old public", 0644);
        else
            link(pub.c_str(), second_pub.c_str());
    };
    struct exact_case {
        const char *what;
        std::function<void()> leave;
        pair_state after;
        std::vector<std::string> files; // left in the directory
    };
    const exact_case table[] = {
        // The crash came between the public key's rename and its mode.
        {"both renames made, the public key file still 0600",
         [&] { both_made(0600); },
         new_pair,
         {"k1.pem", "k1.pub.pem"}},
        // The record's removal failed, one second name's removal worked.
        {"both renames made, one second name already removed",
         [&] {
             both_made(0644);
             unlink(second_priv.c_str());
         },
         new_pair,
         {"k1.pem", "k1.pub.pem"}},
        {"both renames made, both second names already removed",
         [&] {
             both_made(0644);
             unlink(second_priv.c_str());
             unlink(second_pub.c_str());
         },
         new_pair,
         {"k1.pem", "k1.pub.pem"}},
        // A record that names no second name for a key that has its file
        // (trusted, well formed, but not what the disk shows): the key's
        // file is not the record's new file, so it stays.
        {"a record whose new file is not the key's file",
         [&] {
             cftest::put(priv, "live private", 0600);
             cftest::put(pub, "live public", 0644);
             cftest::put(record,
                         record_of({stage_priv, priv, stage_pub, pub, "", "", gone_ino, gone_ino,
                                    "0", "0"}),
                         0600);
         },
         pair_state{"live private", "live public", 0600, 0644},
         {"k1.pem", "k1.pub.pem"}},
        // The private move made, the public staging file there still.
        {"the private rename made, the public one to make",
         [&] {
             private_made(false);
             cftest::put(stage_pub, "new public", 0600);
             cftest::put(
                 record,
                 record_of({stage_priv, priv, stage_pub, pub, second_priv, second_pub, ino_of(priv),
                            ino_of(stage_pub), ino_of(second_priv), ino_of(pub)}),
                 0600);
         },
         new_pair,
         {"k1.pem", "k1.pub.pem"}},
        // The same, in a key directory copied since (cp -r: new inode
        // numbers, each second name a file of its own): no number matches,
        // so the names decide, and the commit is finished as before.
        {"the private rename made, the public one to make, in a copied directory",
         [&] {
             private_made(true);
             cftest::put(stage_pub, "new public", 0600);
             cftest::put(record,
                         record_of({stage_priv, priv, stage_pub, pub, second_priv, second_pub,
                                    gone_ino, gone_ino, gone_ino, gone_ino}),
                         0600);
         },
         new_pair,
         {"k1.pem", "k1.pub.pem"}},
        // A failed commit removed its staging files: the made move is undone
        // from the second name of the previous file's inode number.
        {"the private rename made, the public staging file gone",
         [&] {
             private_made(false);
             cftest::put(record,
                         record_of({stage_priv, priv, stage_pub, pub, second_priv, second_pub,
                                    ino_of(priv), gone_ino, ino_of(second_priv), ino_of(pub)}),
                         0600);
         },
         old_pair,
         {"k1.pem", "k1.pub.pem"}},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        recovers_one_commit(c.leave, c.after);
        EXPECT_EQ(keytest::key_dir_files(), c.files);
    }
}

// A record of an earlier format names no inode numbers: it removes no key
// file, as nothing shows the file to be the commit's own.
TEST_F(Recovery, RecordWithoutInodeNumbersRemovesNoKeyFile)
{
    cftest::put(priv, "live private", 0600);
    cftest::put(record, record_of({stage_priv, priv, stage_pub, pub, "", ""}), 0600);
    EXPECT_THAT(recovery_lines(), ElementsAre(StartsWith("[DBG] Recovered the key directory: 1 ")));
    EXPECT_EQ(cftest::slurp(priv), "live private");
    EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem"));
}

} // namespace
