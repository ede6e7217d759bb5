// SPDX-License-Identifier: GPL-2.0-or-later
#include "history/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tessaly::history {
namespace {

namespace fs = std::filesystem;

// Drives the store through real SQLite files, one fresh temporary folder for each test, and checks
// what comes back through its own calls. A test usually saves with Save, which puts the new scan's
// id in the header it was given, then reads it back with Scans, Entries, Unreadable or WholeFiles.
// Where a file must be foreign, locked, damaged or of an old layout, a plain SQLite connection to
// the same path_ prepares it. The tests after the fixture's need no store file: they check the
// packing of runs and files to bytes, and the default path.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/tessaly-history-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Nothing is created here: the file appears with the first open for writing, so a test may
        // put a file of its own in this place first.
        path_ = dir_ + "/history.sqlite";
    }
    void TearDown() override {
        std::error_code ignored;
        // The read-only test takes the write permission from the folder, and nothing could be
        // deleted from it until that is given back.
        fs::permissions(dir_, fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }

    // The totals are fixed and not worked out from the entries saved along with them. Volume,
    // folder and options are what Previous matches a scan by, so two headers made here with the
    // same folder count as scans of the same thing, told apart by their start.
    static ScanHeader Scan(const std::string& folder, int64_t started, uint64_t fragmented = 2) {
        ScanHeader scan;
        scan.host = "server";
        scan.startedUs = started;
        scan.durationUs = 1500;
        scan.volume = {"0f6d1a1e-5b1f-4c1b-9d7e-3a9c1b2d4e5f", "/srv/", "ext4", "8:1"};
        scan.folder = folder;
        scan.options = "";
        scan.folders = 3;
        scan.files = 40;
        scan.fragmented = fragmented;
        scan.fragmentedBytes = 1 << 20;
        scan.clusterSize = 4096;
        return scan;
    }
    static std::vector<SavedEntry> Entries() {
        SavedEntry odd;
        odd.path = std::string("/srv/data/\xff\xfe name\n", 17);  // not UTF-8, with a newline
        odd.inode = 12;
        odd.size = 1 << 20;
        odd.fragments = 3;
        odd.clusters = 256;
        odd.allocated = 256;
        // Exactly one day before the epoch, in microseconds: the time has to be kept as a signed
        // number.
        odd.modifiedUs = -86400'000'000;  // before 1970
        odd.changedUs = 1'700'000'000'000'000;
        odd.flags = entry_flags::kShared;
        // Three kinds of run: a plain one, one that starts a new piece at cluster 5000, and a
        // virtual one with no place on the disk, whose lcn is -1. The flags 0, 4 and 8 differ, so
        // that a mix-up between the runs shows when they are read back.
        odd.runs = {
            {0, 10, 100, 10, false, false, 0}, {10, 20, 5000, 10, false, true, 4}, {20, 30, -1, 0, true, false, 8}};
        SavedEntry folder;
        folder.path = "/srv/data/";
        folder.fragments = 2;
        folder.flags = entry_flags::kFolder;
        return {odd, folder};
    }

    // A store holding one scan of /srv/data/, started at 1.
    void SaveOne() {
        // An ASSERT that fails in here returns from this helper alone. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE, or they would go on without a saved scan.
        Failure failure;
        auto store = OpenStore(Store::Mode::Write, failure);
        ASSERT_TRUE(store) << failure.detail;
        ScanHeader scan = Scan("/srv/data/", 1);
        ASSERT_GT(store->Save(scan, Entries(), {}, 0, failure), 0);
    }

    // The wait is how long a writer holds out for another one's lock. The locking test passes a
    // short and a long one; the others keep the default.
    std::unique_ptr<Store> OpenStore(Store::Mode mode, Failure& failure, int wait = 5000) {
        return Store::Open(path_, mode, failure, wait);
    }

    std::string dir_;
    std::string path_;
};

TEST_F(StoreTest, KeepsScansByteForByteAndFindsThePreviousOne) {
    Failure failure;
    auto store = OpenStore(Store::Mode::Write, failure);
    ASSERT_TRUE(store) << failure.detail;
    EXPECT_EQ(store->SchemaVersion(), Store::kSchemaVersion);

    auto entries = Entries();
    ScanHeader first = Scan("/srv/data/", 1000);
    // The checks on the runs further down need a scan that was saved with them.
    first.runsKept = true;
    ASSERT_GT(store->Save(first, entries, {{{"/srv/data/locked", 2, EACCES}}}, 0, failure), 0) << failure.detail;
    ScanHeader cut = Scan("/srv/data/", 2000);
    cut.cancelled = true;
    // The 0 before failure sets no bound on the scans kept: this second scan of the folder does
    // not push out the first.
    ASSERT_GT(store->Save(cut, {}, {}, 0, failure), 0);
    ScanHeader other = Scan("/srv/other/", 3000);
    ASSERT_GT(store->Save(other, {}, {}, 0, failure), 0);
    // Closed before the reader opens, so that what is read comes from the file and not from this
    // connection.
    store.reset();

    // Another program reads it, as the desktop opens a server's scan.
    auto reader = OpenStore(Store::Mode::Read, failure);
    ASSERT_TRUE(reader) << failure.detail;
    auto scans = reader->Scans(failure);
    ASSERT_EQ(scans.size(), 3u);
    EXPECT_EQ(scans[0].host, "server");
    EXPECT_EQ(scans[0].volume.uuid, first.volume.uuid);
    EXPECT_EQ(scans[0].fragmentedBytes, 1u << 20);
    EXPECT_TRUE(scans[1].cancelled);

    // A cancelled scan is no baseline; another folder's is none either.
    auto previous = reader->Previous(first.volume, "/srv/data/", "", 0, failure);
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->id, first.id);
    // The id names a scan to look behind, and 0 sets no such limit. With the first scan's own id
    // nothing is left: the only other scan of this folder is the cancelled one.
    EXPECT_FALSE(reader->Previous(first.volume, "/srv/data/", "", first.id, failure));
    EXPECT_FALSE(reader->Previous(first.volume, "/srv/data/", "all", 0, failure));  // other options: no baseline

    // True asks for the runs as well; the tests that only count entries pass false.
    auto back = reader->Entries(first.id, true, failure);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].path, entries[0].path);
    EXPECT_EQ(back[0].modifiedUs, entries[0].modifiedUs);
    EXPECT_EQ(back[0].flags, entry_flags::kShared);
    ASSERT_EQ(back[0].runs.size(), 3u);
    EXPECT_EQ(back[0].runs[1].lcn, 5000);
    EXPECT_TRUE(back[0].runs[1].isFragmented);
    EXPECT_EQ(back[0].runs[1].flags, 4);
    EXPECT_TRUE(back[0].runs[2].isVirtual);
    EXPECT_EQ(back[0].runs[2].lcn, -1);
    EXPECT_EQ(back[1].path, "/srv/data/");
    auto unreadable = reader->Unreadable(first.id, failure);
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].error, EACCES);
}

// With a bound of 2, five scans started at 100 to 104 leave those of 103 and 104, which are ids[3]
// and ids[4]. The scan of the other folder makes three in all, and it is listed first, as the
// oldest.
TEST_F(StoreTest, KeepsTheNewestScansOfAFolderToTheBound) {
    Failure failure;
    auto store = OpenStore(Store::Mode::Write, failure);
    ASSERT_TRUE(store);
    ScanHeader elsewhere = Scan("/srv/other/", 1);
    store->Save(elsewhere, Entries(), {}, 2, failure);
    std::vector<int64_t> ids;
    for (int i = 0; i < 5; ++i) {
        ScanHeader scan = Scan("/srv/data/", 100 + i);
        ids.push_back(store->Save(scan, Entries(), {{{"/srv/data/x", 2, EACCES}}}, 2, failure));
    }
    auto scans = store->Scans(failure);
    ASSERT_EQ(scans.size(), 3u);  // another folder's scan is not counted against this one's bound
    EXPECT_EQ(scans[0].folder, "/srv/other/");
    EXPECT_EQ(scans[1].id, ids[3]);
    EXPECT_EQ(scans[2].id, ids[4]);
    // Dropping a scan takes its entries and its unreadable paths with it; otherwise the file would
    // keep growing with rows that belong to no scan.
    EXPECT_TRUE(store->Entries(ids[0], false, failure).empty());
    EXPECT_TRUE(store->Unreadable(ids[0], failure).empty());
    EXPECT_EQ(store->Entries(ids[4], false, failure).size(), 2u);
}

// Files a user may name as a store that are none, or one this program must not touch: each said,
// and the file left as it was.
TEST_F(StoreTest, BadStoresAreNamedAndLeftAlone) {
    // One kind of file: make writes it at the given path, and read and write are the problems
    // expected when it is opened in each mode. They differ for the empty file alone, which a
    // reader refuses and a writer turns into a new store.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        Problem read, write;
    };
    auto sql = [](const char* statements) {
        // Holds the bare pointer and runs later, in the loop over the cases, so the text must live
        // until then. That is why the built-up statement below is a named string and not a
        // temporary.
        return [statements](const std::string& path) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        };
    };
    auto tessaly = std::to_string(Store::kApplicationId);
    // The application id marks the file as this program's own, so that the layout number 99 is
    // what it is refused for. Without the id it would be just another program's database.
    std::string newer = "PRAGMA application_id = " + tessaly + "; PRAGMA user_version = 99; CREATE TABLE t(x);";
    const Case cases[] = {
        {"text file",
         [](const std::string& path) { std::ofstream(path) << "not a database, but long enough to be read as one\n"; },
         Problem::NotAStore, Problem::NotAStore},
        {"another program's database", sql("CREATE TABLE songs(title TEXT); INSERT INTO songs VALUES('x');"),
         Problem::NotAStore, Problem::NotAStore},
        {"newer layout", sql(newer.c_str()), Problem::Newer, Problem::Newer},
        {"empty file", [](const std::string& path) { std::ofstream{path}; }, Problem::NotAStore, Problem::None},
        {"truncated store",
         [&](const std::string& path) {
             Failure failure;
             auto store = Store::Open(path, Store::Mode::Write, failure);
             ASSERT_TRUE(store);
             // Enough entries to fill many pages. Half the file then still begins with an intact
             // header and application id, so it is recognised as a store, but pages it refers to
             // are gone: Corrupt, not NotAStore.
             std::vector<SavedEntry> many(3000, Entries()[0]);
             ScanHeader scan = Scan("/srv/data/", 1);
             scan.runsKept = true;
             ASSERT_GT(store->Save(scan, many, {}, 0, failure), 0);
             // The connection has to be closed before the file is cut, so that everything is
             // written out and nobody holds the file open.
             store.reset();
             fs::resize_file(path, fs::file_size(path) / 2);
         },
         Problem::Corrupt, Problem::Corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path. What the case before left there would otherwise be opened, and
        // added to, by the SQL cases.
        fs::remove(path_);
        c.make(path_);
        std::string before;
        {
            // Read before either open, so the comparison at the end covers the reader as well as
            // the writer.
            std::ifstream in(path_, std::ios::binary);
            before.assign(std::istreambuf_iterator<char>(in), {});
        }
        Failure failure;
        auto reader = OpenStore(Store::Mode::Read, failure);
        EXPECT_EQ(failure.problem, c.read) << failure.detail;
        if (reader) {
            // A store that opens but is damaged says so when read, never a crash.
            Failure readFailure;
            auto scans = reader->Scans(readFailure);
            for (const ScanHeader& scan : scans) (void)reader->Entries(scan.id, true, readFailure);
        }
        reader.reset();
        auto writer = OpenStore(Store::Mode::Write, failure);
        // The same Failure went through the reader. For the empty file it held NotAStore, so the
        // None expected here also checks that a successful open clears it.
        EXPECT_EQ(failure.problem, c.write) << failure.detail;
        EXPECT_EQ(writer != nullptr, c.write == Problem::None);
        writer.reset();
        // A writer that succeeds makes a store of the file, so its bytes are compared only where
        // it was refused.
        if (c.write != Problem::None) {
            std::ifstream in(path_, std::ios::binary);
            std::string after(std::istreambuf_iterator<char>(in), {});
            EXPECT_EQ(after, before) << "the file was changed";
        }
    }
}

TEST_F(StoreTest, AStoreOnAReadOnlyMediumIsReadButNotWritten) {
    ASSERT_NO_FATAL_FAILURE(SaveOne());
    bool mounted = false;
    if (geteuid() == 0) {
        // Root writes through any mode: make the folder a read-only mount of itself.
        ASSERT_EQ(mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr), 0);
        mounted = true;
        // A second call is needed because the one that makes a bind mount does not take the
        // read-only flag; a remount sets it.
        ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    } else {
        fs::permissions(path_, fs::perms::owner_read);
        // Taking the write permission from the file would not be enough, as SQLite also creates
        // its journal beside it. Read and execute stay, so that the store can still be found and
        // opened.
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    }
    Failure failure;
    auto reader = OpenStore(Store::Mode::Read, failure);
    EXPECT_TRUE(reader) << failure.detail;
    if (reader) {
        EXPECT_EQ(reader->Scans(failure).size(), 1u);
    }
    reader.reset();
    EXPECT_FALSE(OpenStore(Store::Mode::Write, failure));
    EXPECT_EQ(failure.problem, Problem::ReadOnly) << failure.detail;
    // A new store in a folder that cannot be written.
    EXPECT_FALSE(Store::Open(dir_ + "/new.sqlite", Store::Mode::Write, failure));
    EXPECT_EQ(failure.problem, Problem::ReadOnly) << failure.detail;
    // TearDown cannot delete through a read-only mount. The checks since the reader was opened are
    // all EXPECTs, so that a failed one still gets here, and a detached mount goes away even if
    // something in it is still open.
    if (mounted) umount2(dir_.c_str(), MNT_DETACH);
}

// Two programs saving at once: the second waits for the first, and says "locked" only when the
// first holds on past the wait, losing nothing either way.
TEST_F(StoreTest, TwoWritersWaitForEachOther) {
    Failure failure;
    // Creates the file with its tables and closes it again. The open further down happens while
    // the lock is held, and succeeds because it finds the layout up to date and has nothing to
    // write.
    ASSERT_TRUE(OpenStore(Store::Mode::Write, failure));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    // Takes the write lock at once, without changing anything; a plain BEGIN would take none until
    // the first statement.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    auto store = OpenStore(Store::Mode::Write, failure, 100);
    ASSERT_TRUE(store) << failure.detail;
    ScanHeader scan = Scan("/srv/data/", 1);
    // A save that fails returns 0 where a good one returns the new id, which is above 0.
    EXPECT_EQ(store->Save(scan, Entries(), {}, 0, failure), 0);
    EXPECT_EQ(failure.problem, Problem::Locked) << failure.detail;

    std::thread release([&] {
        // Longer than it takes to reach the save below, and far shorter than that save's wait, so
        // it should find the lock held and then get it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    auto patient = OpenStore(Store::Mode::Write, failure, 10000);
    ASSERT_TRUE(patient);
    EXPECT_GT(patient->Save(scan, Entries(), {}, 0, failure), 0) << failure.detail;
    // The thread still uses the other connection until its COMMIT is done, so it is joined before
    // the connection is closed.
    release.join();
    sqlite3_close(other);
    // One scan, not two: the save that gave up on the lock left nothing behind.
    EXPECT_EQ(patient->Scans(failure).size(), 1u);
}

// A program killed while it saves leaves the scans saved before, whole, and nothing of its own.
TEST_F(StoreTest, AProgramKilledWhileSavingLeavesTheLastCompleteScan) {
    ASSERT_NO_FATAL_FAILURE(SaveOne());
    Failure failure;
    // No store is open at this point, since SaveOne closed its own. An SQLite connection must not
    // be carried over a fork.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Failure childFailure;
        auto store = Store::Open(path_, Store::Mode::Write, childFailure);
        // So many that a single save takes far longer than the pause before the kill, which
        // therefore lands inside the transaction.
        std::vector<SavedEntry> many(2'000'000, Entries()[0]);
        ScanHeader scan = Scan("/srv/data/", 2);
        // Has no end, so the child cannot fall through into the parent's checks and run them a
        // second time.
        for (;;) store->Save(scan, many, {}, 1, childFailure);  // keep=1 would drop the first scan
    }
    // Kill it once its transaction has begun writing (its rollback journal is there).
    std::string journal = path_ + "-journal";
    // Gives up after 20000 waits of 500 microseconds, about 10 seconds, so that a child that fails
    // to start saving cannot hang the test.
    for (int i = 0; i < 20000 && !fs::exists(journal); ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The first access finds the journal the killed child left and rolls its half-written changes
    // back, which needs a connection that may write.
    auto store = OpenStore(Store::Mode::Write, failure);
    ASSERT_TRUE(store) << failure.detail;
    auto scans = store->Scans(failure);
    ASSERT_EQ(scans.size(), 1u);
    // The scan saved first started at 1 and the child's at 2, so this tells which of them
    // survived.
    EXPECT_EQ(scans[0].startedUs, 1);
    EXPECT_EQ(store->Entries(scans[0].id, false, failure).size(), 2u);
}

// A store of the first layout, as the version before this one left it: read as it is, and
// brought up to date (its scans kept) only by a program that writes.
TEST_F(StoreTest, AStoreOfTheFirstLayoutIsReadAndBroughtUpToDate) {
    ASSERT_TRUE(Store::CreateAtVersion(path_, 1));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        // Written as plain SQL because Save works on the current layout. The values go by position
        // and so follow the column order of the first layout, which must not change.
        ASSERT_EQ(sqlite3_exec(db,
                               "INSERT INTO scans VALUES(7, 'server', 1, 2, 'uuid', '/srv/', 'ext4', '8:1', "
                               "'/srv/data/', '', 3, 40, 1, 4096, 0, 4096, 0, 0);"
                               "INSERT INTO entries VALUES(7, '/srv/data/x', 0, 4096, 3, 1, 1, 5, 0, 0, NULL);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    Failure failure;
    {
        auto reader = OpenStore(Store::Mode::Read, failure);
        ASSERT_TRUE(reader) << failure.detail;
        // Still 1 after opening: a reader does not upgrade the file, which it may have no right to
        // write.
        EXPECT_EQ(reader->SchemaVersion(), 1);
        EXPECT_EQ(reader->Entries(7, false, failure).size(), 1u);
        // It kept no files in one piece: a later scan maps every file.
        EXPECT_TRUE(reader->WholeFiles(7, failure).byFolder.empty());
        // Having no such files is an ordinary answer, not a failure, though the caller gets the
        // same empty result as for damaged bytes.
        EXPECT_FALSE(failure) << failure.detail;
    }
    auto store = OpenStore(Store::Mode::Write, failure);
    ASSERT_TRUE(store) << failure.detail;
    EXPECT_EQ(store->SchemaVersion(), Store::kSchemaVersion);
    auto scans = store->Scans(failure);
    ASSERT_EQ(scans.size(), 1u);
    // The id has to survive the upgrade, as the entries refer to their scan by it.
    EXPECT_EQ(scans[0].id, 7);
    EXPECT_EQ(store->Entries(7, false, failure).size(), 1u);
    // And it now keeps them.
    const std::vector<WholeFile> files = {{12, 40960, 1'700'000'000'123'456'789},
                                          {13, 8192, 1'700'000'000'000'000'001}};
    ScanHeader scan = Scan("/srv/data/", 10);
    const SavedWholeFiles whole[] = {{"/srv/data/", files}};
    ASSERT_GT(store->Save(scan, {}, {}, 0, failure, whole), 0) << failure.detail;
    const WholeBaseline back = store->WholeFiles(scan.id, failure);
    ASSERT_EQ(back.byFolder.size(), 1u);
    // The times end in 789 and 001, so this equality breaks if they are rounded to microseconds
    // anywhere on the way.
    EXPECT_EQ(back.byFolder.at("/srv/data/"), files);
}

// Only the newest complete scan of a folder is a baseline: an older one's files in one piece
// go when a newer one is kept, a cancelled scan's are never kept, another folder's stay.
TEST_F(StoreTest, KeepsTheFilesInOnePieceOfTheNewestCompleteScanOnly) {
    Failure failure;
    auto store = OpenStore(Store::Mode::Write, failure);
    ASSERT_TRUE(store);
    const std::vector<WholeFile> files = {{5, 8192, 1}};
    // Saves a scan with the same single file each time, so the tests below differ only in folder,
    // order and whether the scan was cancelled.
    auto save = [&](const std::string& folder, int64_t started, bool cancelled) {
        ScanHeader scan = Scan(folder, started);
        scan.cancelled = cancelled;
        const SavedWholeFiles whole[] = {{folder, files}};
        return store->Save(scan, {}, {}, 0, failure, whole);
    };
    const int64_t other = save("/srv/other/", 1, false);
    const int64_t older = save("/srv/data/", 2, false);
    const int64_t newer = save("/srv/data/", 3, false);
    const int64_t cut = save("/srv/data/", 4, true);
    EXPECT_TRUE(store->WholeFiles(older, failure).byFolder.empty());
    // The cancelled scan came later but does not replace this one: its own files are not kept, and
    // it does not push out those of the last complete scan.
    EXPECT_EQ(store->WholeFiles(newer, failure).byFolder.size(), 1u);
    EXPECT_TRUE(store->WholeFiles(cut, failure).byFolder.empty());
    EXPECT_EQ(store->WholeFiles(other, failure).byFolder.size(), 1u);

    // Bytes that are no folders of files: said, and nothing taken from them.
    for (const char* bytes : {"x'05'", "x'0a2f7372762f64617461'", "x'012f0301020304'"}) {
        SCOPED_TRACE(bytes);
        // Has no WHERE, so it overwrites every row left in the table, the one of the newer scan
        // among them.
        const std::string sql = std::string("UPDATE whole_files SET folders = ") + bytes;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        EXPECT_TRUE(store->WholeFiles(newer, failure).byFolder.empty());
        // The empty result alone could also mean that no files were kept; the problem is what
        // tells damage apart from that.
        EXPECT_EQ(failure.problem, Problem::Corrupt);
    }
}

TEST(StoreWholeFiles, PackedCompactlyAndBytesThatAreNoneAreRefused) {
    // The numbers reach both ends of their ranges. A packing by differences between neighbours has
    // to wrap to bring them back: from 1 to INT64_MIN is one more than a signed 64-bit number can
    // hold.
    const std::vector<WholeFile> files = {
        {2, 0, -5}, {3, 1, 1'800'000'000'000'000'000}, {1u << 20, UINT64_MAX, 1}, {UINT64_MAX, 7, INT64_MIN}};
    EXPECT_EQ(UnpackWholeFiles(PackWholeFiles(files)), files);
    // A folder's files written together: about 10 bytes a file.
    std::vector<WholeFile> folder;
    for (uint64_t i = 0; i < 1000; ++i)
        folder.push_back({5000 + i, 20000 + i * 37, 1'798'000'000'000'000'000 + int64_t(i) * 40'000});
    // At most 12 bytes a file, where three plain 64-bit numbers would take 24. Inodes, sizes and
    // times that lie close together are what makes this possible.
    EXPECT_LT(PackWholeFiles(folder).size(), 12'000u);
    EXPECT_FALSE(UnpackWholeFiles(""));
    EXPECT_FALSE(UnpackWholeFiles(std::string("\x02", 1)));
    EXPECT_FALSE(UnpackWholeFiles(PackWholeFiles(files).substr(0, 5)));        // cut in a number
    EXPECT_FALSE(UnpackWholeFiles(PackWholeFiles({{{4, 1, 1}, {4, 1, 1}}})));  // not ascending
    // An empty list packs to bytes that are accepted: the result is present and empty, unlike the
    // refusals above, which give no result.
    auto none = UnpackWholeFiles(PackWholeFiles({}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(StoreRuns, BytesThatAreNoRunsAreRefused) {
    EXPECT_FALSE(UnpackRuns(""));
    EXPECT_FALSE(UnpackRuns(std::string("\x02", 1)));
    // The cut has to stay shorter than one packed run, or substr would return all of it and the
    // bytes would be accepted.
    EXPECT_FALSE(UnpackRuns(PackRuns({{0, 1, 2, 1}}).substr(0, 20)));
    auto none = UnpackRuns(PackRuns({}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(StorePath, FollowsTheStateFolderOfTheUser) {
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    // Copied because setenv may make the pointers from getenv invalid. After this they serve only
    // to tell a variable that was unset from one that was empty.
    std::string savedState = state ? state : "", savedHome = home ? home : "";
    setenv("XDG_STATE_HOME", "/x/state", 1);
    EXPECT_EQ(DefaultStorePath(), "/x/state/tessaly/history.sqlite");
    setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(DefaultStorePath(), "/home/u/.local/state/tessaly/history.sqlite");
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    EXPECT_EQ(DefaultStorePath(), "");
    // A variable that was unset at the start needs nothing here, as both have just been removed.
    // The checks above are EXPECTs, so a failed one does not leave the changed environment to
    // later tests.
    if (state) setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    if (home) setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace tessaly::history
