// SPDX-License-Identifier: GPL-2.0-or-later
#include "history/store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tessaly::history {
namespace {

// Each step takes the layout from the version before it to its own; a store is brought up step by
// step in one transaction, so that an old program's store is never left half converted.
constexpr const char* kSteps[] = {
    // 1: scans, their fragmented entries and their unreadable ones.
    R"(CREATE TABLE scans(
           id INTEGER PRIMARY KEY,
           host TEXT NOT NULL,
           started_us INTEGER NOT NULL,
           duration_us INTEGER NOT NULL,
           fs_uuid TEXT NOT NULL,
           mount_point BLOB NOT NULL,
           fs_type TEXT NOT NULL,
           device TEXT NOT NULL,
           folder BLOB NOT NULL,
           options TEXT NOT NULL,
           folders INTEGER NOT NULL,
           files INTEGER NOT NULL,
           fragmented INTEGER NOT NULL,
           fragmented_bytes INTEGER NOT NULL,
           unreadable INTEGER NOT NULL,
           cluster_size INTEGER NOT NULL,
           cancelled INTEGER NOT NULL,
           runs_kept INTEGER NOT NULL);
       CREATE INDEX scans_by_folder ON scans(fs_uuid, folder, started_us);
       CREATE TABLE entries(
           scan INTEGER NOT NULL REFERENCES scans(id),
           path BLOB NOT NULL,
           inode INTEGER NOT NULL,
           size INTEGER NOT NULL,
           fragments INTEGER NOT NULL,
           clusters INTEGER NOT NULL,
           allocated INTEGER NOT NULL,
           modified_us INTEGER NOT NULL,
           changed_us INTEGER NOT NULL,
           flags INTEGER NOT NULL,
           runs BLOB);
       CREATE INDEX entries_by_scan ON entries(scan);
       CREATE TABLE unreadable(
           scan INTEGER NOT NULL REFERENCES scans(id),
           path BLOB NOT NULL,
           reason INTEGER NOT NULL,
           error INTEGER NOT NULL);
       CREATE INDEX unreadable_by_scan ON unreadable(scan);)",
    // 2: the files each scan found in one piece, so that a later scan of the folder maps again
    // only those that may have changed: one row a scan, its folders packed one after the other
    // (a row per folder took 3 ms to read for 5,000 folders, half of the whole read).
    R"(CREATE TABLE whole_files(
           scan INTEGER PRIMARY KEY REFERENCES scans(id),
           folders BLOB NOT NULL);)",
};
// The number of steps is the schema version: a store at version n has had the first n steps run on
// it. A new step is added at the end and kSchemaVersion raised with it, or this does not compile.
static_assert(std::size(kSteps) == Store::kSchemaVersion);

// Open turns on extended result codes, which keep the primary code in their low byte, so the mask
// folds them together: SQLITE_READONLY_DBMOVED is 1032, and 1032 & 0xff is 8, SQLITE_READONLY.
// Codes without a case of their own, such as SQLITE_FULL, come out as CannotOpen, and only the
// detail text tells them apart.
Problem ProblemOf(int code) {
    switch (code & 0xff) {
        case SQLITE_NOTADB:
            return Problem::NotAStore;
        case SQLITE_CORRUPT:
        case SQLITE_FORMAT:
            return Problem::Corrupt;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Problem::Locked;
        case SQLITE_READONLY:
            return Problem::ReadOnly;
        default:
            return Problem::CannotOpen;
    }
}

// The connection's message belongs to its latest failed call, so this has to run before another
// call on db, a ROLLBACK for one. Without a connection only the general text for the code is left.
void Fail(Failure& failure, sqlite3* db, int code) {
    failure.problem = ProblemOf(code);
    failure.detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
}

// One prepared statement, finalised when it goes.
class Statement {
public:
    // A failed prepare is not reported here but kept in code_: the binds after it leave that code
    // alone and Step and Run then return false, so callers can chain binds and test once at the
    // end. Only the first statement of sql is compiled; scripts of several go through Exec.
    Statement(sqlite3* db, const char* sql) : db_(db) { code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The three codes a healthy statement can hold: prepared, on a row, or run to its end. The
    // last two count as good so that a statement can be bound and run again after Run.
    [[nodiscard]] bool Ok() const { return code_ == SQLITE_OK || code_ == SQLITE_ROW || code_ == SQLITE_DONE; }
    [[nodiscard]] int Code() const { return code_; }

    // Parameters are numbered from 1, while the columns read by Int and Bytes are numbered from 0.
    Statement& Bind(int i, int64_t value) {
        Check(sqlite3_bind_int64(stmt_, i, value));
        return *this;
    }
    Statement& Bind(int i, std::string_view text) {
        Check(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // Paths are raw bytes, not necessarily UTF-8: kept as blobs, given back byte for byte.
    Statement& BindBytes(int i, std::string_view bytes) {
        // SQLITE_TRANSIENT has SQLite take its own copy at once. Save binds the temporary string
        // that PackRuns returns, which is gone before the statement runs, so a pointer merely kept
        // would dangle. The blob type matters in lookups too: SQLite never finds a text equal to a
        // blob, so a folder bound with Bind would match no row.
        Check(sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& BindNull(int i) {
        Check(sqlite3_bind_null(stmt_, i));
        return *this;
    }
    // True with a row to read; false at the end or on failure (Ok tells which).
    bool Step() {
        // A failed prepare or bind stops here, so a statement never runs with a parameter missing
        // and its first error stays in code_ for Fail.
        if (!Ok()) return false;
        code_ = sqlite3_step(stmt_);
        return code_ == SQLITE_ROW;
    }
    // For statements that return no rows. The reset lets the same statement be bound and run
    // again, as SQLite refuses new binds on one that has been stepped and not reset. code_ keeps
    // the result of the step, so Fail still has the right code afterwards.
    bool Run() {
        Step();
        bool done = code_ == SQLITE_DONE;
        sqlite3_reset(stmt_);
        return done;
    }
    void Fail(Failure& failure) const { history::Fail(failure, db_, code_); }

    [[nodiscard]] int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    // Valid until the next step: read in place, not copied.
    [[nodiscard]] std::string_view BytesView(int column) const {
        // The blob is asked for before its size, the order in which SQLite keeps the pointer
        // valid. SQLite gives a null pointer for NULL and for a blob of no bytes, so both read as
        // empty.
        const void* data = sqlite3_column_blob(stmt_, column);
        int size = sqlite3_column_bytes(stmt_, column);
        return data ? std::string_view(static_cast<const char*>(data), size) : std::string_view();
    }
    // An owning copy, for values that outlive the row. It serves text columns as well, whose bytes
    // come back unchanged.
    [[nodiscard]] std::string Bytes(int column) const {
        const void* data = sqlite3_column_blob(stmt_, column);
        int size = sqlite3_column_bytes(stmt_, column);
        return data ? std::string(static_cast<const char*>(data), size) : std::string();
    }

private:
    // Keeps the first error: a later bind that succeeds does not clear it, and one that fails does
    // not replace it.
    void Check(int code) {
        if (code != SQLITE_OK && Ok()) code_ = code;
    }
    // Borrowed from the Store for its error messages; the statement does not close it.
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int code_;
};

// Runs each statement of a script separated by semicolons, which the schema steps and the version
// stamp in Migrate rely on.
bool Exec(sqlite3* db, const char* sql, Failure& failure) {
    int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) Fail(failure, db, code);
    return code == SQLITE_OK;
}

// Reads the first column of the first row, so it serves for any query giving one number, as Open's
// count of the schema's objects does. On failure value stays as the caller set it.
bool IntPragma(sqlite3* db, const char* sql, int64_t& value, Failure& failure) {
    Statement statement(db, sql);
    if (statement.Step()) {
        value = statement.Int(0);
        return true;
    }
    statement.Fail(failure);
    if (!failure) failure = {Problem::Corrupt, sql};
    return false;
}

// Brings a store from version `from` to `to` in one transaction.
bool Migrate(sqlite3* db, int64_t from, int to, Failure& failure) {
    // IMMEDIATE takes the write lock now, so that a store busy elsewhere is found out before any
    // step has run.
    if (!Exec(db, "BEGIN IMMEDIATE", failure)) return false;
    // Step n of the schema is kSteps[n - 1], so starting at index `from` runs just what is
    // missing: from 1 to 2 runs only kSteps[1], and from 0 runs them all.
    for (int64_t step = from; step < to; ++step)
        if (!Exec(db, kSteps[step], failure)) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
    std::string stamp = "PRAGMA application_id = " + std::to_string(Store::kApplicationId) +
                        "; PRAGMA user_version = " + std::to_string(to);
    if (!Exec(db, stamp.c_str(), failure) || !Exec(db, "COMMIT", failure)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

// ReadScan reads these by position, so a column added or moved here needs the same change there.
// Scans and Previous both select with this list.
constexpr const char* kScanColumns =
    "id, host, started_us, duration_us, fs_uuid, mount_point, fs_type, device, folder, options, folders, files, "
    "fragmented, fragmented_bytes, unreadable, cluster_size, cancelled, runs_kept";

ScanHeader ReadScan(const Statement& row) {
    ScanHeader scan;
    scan.id = row.Int(0);
    scan.host = row.Bytes(1);
    scan.startedUs = row.Int(2);
    scan.durationUs = row.Int(3);
    scan.volume = {row.Bytes(4), row.Bytes(5), row.Bytes(6), row.Bytes(7)};
    scan.folder = row.Bytes(8);
    scan.options = row.Bytes(9);
    scan.folders = row.Int(10);
    scan.files = row.Int(11);
    scan.fragmented = row.Int(12);
    scan.fragmentedBytes = row.Int(13);
    scan.unreadable = row.Int(14);
    scan.clusterSize = static_cast<uint32_t>(row.Int(15));
    scan.cancelled = row.Int(16) != 0;
    scan.runsKept = row.Int(17) != 0;
    return scan;
}

// Written byte by byte, lowest first, so the stored form does not depend on the machine's byte
// order: 0x0102 becomes 02 01 and six zero bytes.
void PutInt(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
uint64_t GetInt(const char* in) {
    uint64_t value = 0;
    // The cast to unsigned char comes first because a plain char may be signed: 0xff would widen
    // to all ones and overwrite the bytes above it.
    for (int i = 0; i < 8; ++i) value |= uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
    return value;
}

// A run as kept: start VCN, end VCN, LCN, clusters (little-endian, 8 bytes each), its flags and
// a byte for virtual and fragmented.
constexpr size_t kRunBytes = 4 * 8 + 2;
// The first byte of each packed list. UnpackRuns turns down any other value, so a change of the
// layout above needs a new number here.
constexpr char kRunsFormat = 1;

// Seven bits a byte, lowest first, the top bit set on all but the last. 300 is 0x12c: its low
// seven bits 0x2c go out as 0xac, then the remaining 2 as 0x02. Values below 128 take one byte,
// the largest ten.
void PutVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}
// Takes the number off the front of in. False where the bytes end before a last one comes, or
// where ten bytes in a row all say that more follow; by then in has already moved on, so a caller
// has to give up rather than try again.
bool GetVarint(std::string_view& in, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
        const auto byte = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        value |= uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

// A folder's files in one piece: each file's inode as the step from the one before (they are
// sorted), its size, and its ctime as the step from the one before, zigzagged (files of one
// folder are mostly written together): about 10 bytes a file where three numbers take 24.
constexpr char kWholeFormat = 1;

}  // namespace

// The files must come sorted by inode with none twice: a repeated inode would be written as a step
// of 0, for which UnpackWholeFiles refuses the whole folder. Inodes 100 and 103 are written as 100
// and 3. No files give the format byte alone, which unpacks to an empty list.
std::string PackWholeFiles(std::span<const WholeFile> files) {
    std::string out;
    out.reserve(1 + files.size() * 12);
    out.push_back(kWholeFormat);
    uint64_t inode = 0;
    int64_t changed = 0;
    for (const WholeFile& file : files) {
        PutVarint(out, file.inode - inode);
        PutVarint(out, file.size);
        // Subtracted as unsigned, where wrapping is defined; the signed difference of two far
        // apart times could overflow.
        const uint64_t step = static_cast<uint64_t>(file.changedNs) - static_cast<uint64_t>(changed);
        // Zigzag puts the sign in the lowest bit so that small steps back stay short: 0, -1, 1, -2
        // become 0, 1, 2, 3. Without it a step of -1 would be all ones and take ten bytes.
        PutVarint(out, (step << 1) ^ static_cast<uint64_t>(static_cast<int64_t>(step) >> 63));
        inode = file.inode;
        changed = file.changedNs;
    }
    return out;
}

// Nullopt for an unknown format, a number cut short or a repeated inode, never the part read so
// far. No bytes at all are refused as well, which Store::WholeFiles uses to notice a damaged blob.
std::optional<std::vector<WholeFile>> UnpackWholeFiles(std::string_view bytes) {
    if (bytes.empty() || bytes[0] != kWholeFormat) return std::nullopt;
    bytes.remove_prefix(1);
    std::vector<WholeFile> files;
    files.reserve(bytes.size() / 10);  // a file takes about 10 bytes, at least 3
    uint64_t inode = 0;
    int64_t changed = 0;
    while (!bytes.empty()) {
        uint64_t step = 0, size = 0, zigzag = 0;
        if (!GetVarint(bytes, step) || !GetVarint(bytes, size) || !GetVarint(bytes, zigzag)) return std::nullopt;
        // Strictly ascending inodes: a baseline is looked up by binary search.
        if (step == 0 && !files.empty()) return std::nullopt;
        inode += step;
        // Undoes the zigzag: the lowest bit becomes a mask of all zeros or all ones. For 3 that is
        // 1 ^ all ones, which is -2. The sum is unsigned for the same reason as in PackWholeFiles.
        changed = static_cast<int64_t>(static_cast<uint64_t>(changed) + ((zigzag >> 1) ^ (~(zigzag & 1) + 1)));
        files.push_back({inode, size, changed});
    }
    return files;
}

// An empty list still gives the format byte, so runs that were kept but are none differ from the
// NULL that Save writes where runs were not kept.
std::string PackRuns(const ExtentList& runs) {
    std::string out;
    out.reserve(1 + runs.size() * kRunBytes);
    out.push_back(kRunsFormat);
    for (const Extent& run : runs) {
        PutInt(out, static_cast<uint64_t>(run.startVcn));
        PutInt(out, static_cast<uint64_t>(run.endVcn));
        PutInt(out, static_cast<uint64_t>(run.lcn));
        PutInt(out, run.clusterCount);
        out.push_back(static_cast<char>(run.flags));
        out.push_back(static_cast<char>((run.isVirtual ? 1 : 0) | (run.isFragmented ? 2 : 0)));
    }
    return out;
}

std::optional<ExtentList> UnpackRuns(std::string_view bytes) {
    // After the format byte the length has to be whole runs of 34 bytes: 69 bytes are two runs, 70
    // are refused. This check is what keeps the fixed offsets below within the blob.
    if (bytes.empty() || bytes[0] != kRunsFormat || (bytes.size() - 1) % kRunBytes != 0) return std::nullopt;
    ExtentList runs((bytes.size() - 1) / kRunBytes);
    const char* at = bytes.data() + 1;
    for (Extent& run : runs) {
        run.startVcn = static_cast<int64_t>(GetInt(at));
        run.endVcn = static_cast<int64_t>(GetInt(at + 8));
        run.lcn = static_cast<int64_t>(GetInt(at + 16));
        run.clusterCount = GetInt(at + 24);
        run.flags = static_cast<uint8_t>(at[32]);
        run.isVirtual = (at[33] & 1) != 0;
        run.isFragmented = (at[33] & 2) != 0;
        at += kRunBytes;
    }
    return runs;
}

// Takes over the connection, which the destructor closes.
Store::Store(sqlite3* db) : db_(db) {}
Store::~Store() { sqlite3_close_v2(db_); }

// Opens the file, makes sure it is a store of this program and, for writing, brings its layout up
// to date. Null with failure set if any of that fails. A store opened for reading is never
// converted, so an older layout gets through and readers have to allow for it, as WholeFiles does.
std::unique_ptr<Store> Store::Open(const std::string& path, Mode mode, Failure& failure, int busyWaitMs) {
    failure = {};
    int flags = mode == Mode::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    sqlite3* db = nullptr;
    // NOMUTEX drops SQLite's own locking of the connection, so a Store may be used by only one
    // thread at a time.
    int code = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        int error = db ? sqlite3_system_errno(db) : 0;
        // SQLite's last errno may be of a probe for its journal: ask the folder itself.
        if (mode == Mode::Write) {
            // What precedes the file name: "/a/b.sqlite" gives "/a/". With no slash find_last_of
            // gives npos, npos + 1 wraps to 0 and the folder is empty, hence "." for the current
            // one.
            std::string folder = path.substr(0, path.find_last_of('/') + 1);
            if (access(folder.empty() ? "." : folder.c_str(), W_OK) != 0) error = errno;
        }
        failure.problem =
            mode == Mode::Write && (error == EROFS || error == EACCES) ? Problem::ReadOnly : Problem::CannotOpen;
        failure.detail = error ? std::strerror(error) : sqlite3_errstr(code);
        // SQLite mostly hands out a connection even when opening fails, and it must be closed;
        // closing null does nothing.
        sqlite3_close_v2(db);
        return nullptr;
    }
    // From here the Store owns db, so the returns below close it by themselves.
    std::unique_ptr<Store> store(new Store(db));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyWaitMs);
    if (mode == Mode::Write && sqlite3_db_readonly(db, "main") == 1) {
        // SQLite fell back to reading: say why it may not write.
        const int error = access(path.c_str(), W_OK) != 0 ? errno : EROFS;
        failure = {Problem::ReadOnly, std::strerror(error)};
        return nullptr;
    }

    int64_t application = 0, version = 0, objects = 0;
    // SQLite does not read the file until the first query, so a file that is no database at all is
    // only found out here, as SQLITE_NOTADB.
    if (!IntPragma(db, "PRAGMA application_id", application, failure) ||
        !IntPragma(db, "PRAGMA user_version", version, failure) ||
        !IntPragma(db, "SELECT count(*) FROM sqlite_schema", objects, failure))
        return nullptr;
    // A file just created has neither number nor any table. Counting the objects keeps another
    // program's database, which may also have left both numbers at 0, from being taken for a new
    // store and given our tables.
    bool empty = application == 0 && version == 0 && objects == 0;
    if (application != kApplicationId && !(empty && mode == Mode::Write)) {
        failure = {Problem::NotAStore, {}};
        return nullptr;
    }
    // Refused for reading too: a later layout may not hold what the queries here expect.
    if (version > kSchemaVersion) {
        failure = {Problem::Newer, "version " + std::to_string(version)};
        return nullptr;
    }
    if (mode == Mode::Write) {
        // A damaged file is said before anything is written to it, never patched over.
        if (!empty) {
            // quick_check gives a single row "ok" for a sound file, else rows describing the
            // damage, of which the first becomes the detail.
            Statement check(db, "PRAGMA quick_check");
            if (!check.Step()) {
                check.Fail(failure);
                return nullptr;
            }
            if (check.Bytes(0) != "ok") {
                failure = {Problem::Corrupt, check.Bytes(0)};
                return nullptr;
            }
        }
        if (version < kSchemaVersion && !Migrate(db, version, kSchemaVersion, failure)) return nullptr;
    }
    return store;
}

// Makes a store with the layout of an earlier version by running only the first `version` steps,
// so version may not exceed kSchemaVersion. A file that already has these tables makes the first
// step fail, and the result is false.
bool Store::CreateAtVersion(const std::string& path, int version) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    Failure failure;
    ok = ok && Migrate(db, 0, version, failure);
    sqlite3_close_v2(db);
    return ok;
}

// 0 where the version cannot be read, as the failure is dropped here.
int Store::SchemaVersion() const {
    int64_t version = 0;
    Failure failure;
    IntPragma(db_, "PRAGMA user_version", version, failure);
    return static_cast<int>(version);
}

// Writes the scan and all that belongs to it in one transaction, so readers never see a header
// without its entries. Any failure undoes the whole, pruning included, and returns 0, which is no
// id since SQLite numbers rows from 1. scan.id is set only once the commit is through.
int64_t Store::Save(ScanHeader& scan, std::span<const SavedEntry> entries, std::span<const SavedUnreadable> unreadable,
                    unsigned keep, Failure& failure, std::span<const SavedWholeFiles> whole) {
    failure = {};
    if (!Exec(db_, "BEGIN IMMEDIATE", failure)) return 0;
    // The error is read before the ROLLBACK, which would replace the connection's message with its
    // own.
    auto abandon = [&](const Statement& statement) {
        if (!failure) statement.Fail(failure);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return int64_t{0};
    };

    Statement insert(db_,
                     "INSERT INTO scans(host, started_us, duration_us, fs_uuid, mount_point, fs_type, device, folder, "
                     "options, folders, files, fragmented, fragmented_bytes, unreadable, cluster_size, cancelled, "
                     "runs_kept) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    insert.Bind(1, scan.host)
        .Bind(2, scan.startedUs)
        .Bind(3, scan.durationUs)
        .Bind(4, scan.volume.uuid)
        .BindBytes(5, scan.volume.mountPoint)
        .Bind(6, scan.volume.type)
        .Bind(7, scan.volume.device)
        .BindBytes(8, scan.folder)
        .Bind(9, scan.options)
        .Bind(10, static_cast<int64_t>(scan.folders))
        .Bind(11, static_cast<int64_t>(scan.files))
        .Bind(12, static_cast<int64_t>(scan.fragmented))
        .Bind(13, static_cast<int64_t>(scan.fragmentedBytes))
        .Bind(14, static_cast<int64_t>(scan.unreadable))
        .Bind(15, scan.clusterSize)
        .Bind(16, scan.cancelled ? 1 : 0)
        .Bind(17, scan.runsKept ? 1 : 0);
    if (!insert.Run()) return abandon(insert);
    // Read at once: the inserts into entries below would change it.
    int64_t id = sqlite3_last_insert_rowid(db_);

    // No columns are named, so the values follow the order of the CREATE TABLE, and a column added
    // to entries must be added here too. Prepared once and run for each entry, which spares
    // compiling the SQL again.
    Statement entry(db_, "INSERT INTO entries VALUES(?,?,?,?,?,?,?,?,?,?,?)");
    for (const SavedEntry& saved : entries) {
        entry.Bind(1, id)
            .BindBytes(2, saved.path)
            .Bind(3, static_cast<int64_t>(saved.inode))
            .Bind(4, static_cast<int64_t>(saved.size))
            .Bind(5, static_cast<int64_t>(saved.fragments))
            .Bind(6, static_cast<int64_t>(saved.clusters))
            .Bind(7, static_cast<int64_t>(saved.allocated))
            .Bind(8, saved.modifiedUs)
            .Bind(9, saved.changedUs)
            .Bind(10, saved.flags);
        // The eleventh parameter is set in both cases because bindings survive a reset.
        if (scan.runsKept)
            entry.BindBytes(11, PackRuns(saved.runs));
        else
            entry.BindNull(11);
        if (!entry.Run()) return abandon(entry);
    }
    Statement failed(db_, "INSERT INTO unreadable VALUES(?,?,?,?)");
    for (const SavedUnreadable& saved : unreadable) {
        failed.Bind(1, id).BindBytes(2, saved.path).Bind(3, saved.reason).Bind(4, saved.error);
        if (!failed.Run()) return abandon(failed);
    }

    // Only the newest complete scan of a folder is a baseline: the files in one piece of the
    // ones before it go, which would otherwise be most of the store.
    if (!scan.cancelled) {
        // A cancelled scan does not come here, so the files kept by the last complete scan stay
        // usable. Scans with other options keep theirs too, being baselines of their own. The
        // delete happens even where this scan brings no such files.
        Statement older(db_,
                        "DELETE FROM whole_files WHERE scan IN (SELECT id FROM scans WHERE fs_uuid = ?1 AND "
                        "folder = ?2 AND options = ?3 AND id != ?4)");
        older.Bind(1, scan.volume.uuid).BindBytes(2, scan.folder).Bind(3, scan.options).Bind(4, id);
        if (!older.Run()) return abandon(older);
        // Each folder: its path's length and bytes, its files' packed length and bytes.
        std::string folders;
        for (const SavedWholeFiles& saved : whole) {
            if (saved.files.empty()) continue;
            const std::string packed = PackWholeFiles(saved.files);
            // Lengths come first because a path may hold any byte, leaving none to serve as a
            // separator. Folder "/a" with 10 packed bytes takes 1 + 2 + 1 + 10 = 14 bytes.
            PutVarint(folders, saved.folder.size());
            folders += saved.folder;
            PutVarint(folders, packed.size());
            folders += packed;
        }
        if (!folders.empty()) {
            Statement insertWhole(db_, "INSERT INTO whole_files VALUES(?,?)");
            insertWhole.Bind(1, id).BindBytes(2, folders);
            if (!insertWhole.Run()) return abandon(insertWhole);
        }
    }

    if (keep > 0) {
        // The older scans of this folder on this volume beyond the newest `keep`.
        static constexpr const char* kOlder =
            "(SELECT id FROM scans WHERE fs_uuid = ?1 AND folder = ?2 ORDER BY started_us DESC, id DESC "
            "LIMIT -1 OFFSET ?3)";
        // scans has to come last: the subquery finds the old ids in it, so with those rows gone
        // first nothing would match in the other tables. The new scan is already counted: with
        // keep 3 and five scans the two oldest go. OFFSET needs a LIMIT in SQLite, and -1 means
        // none.
        for (const char* table :
             {"entries WHERE scan", "unreadable WHERE scan", "whole_files WHERE scan", "scans WHERE id"}) {
            std::string sql = std::string("DELETE FROM ") + table + " IN " + kOlder;
            Statement prune(db_, sql.c_str());
            prune.Bind(1, scan.volume.uuid).BindBytes(2, scan.folder).Bind(3, keep);
            if (!prune.Run()) return abandon(prune);
        }
    }
    // A COMMIT that fails, because a reader holds the file for instance, can leave the transaction
    // open; without the ROLLBACK the next BEGIN on this connection would fail.
    if (!Exec(db_, "COMMIT", failure)) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    }
    scan.id = id;
    return id;
}

// Oldest first. On a failure halfway the scans read until then are returned with failure set,
// unlike Entries and Unreadable, which return nothing.
std::vector<ScanHeader> Store::Scans(Failure& failure) const {
    failure = {};
    std::vector<ScanHeader> scans;
    std::string sql = std::string("SELECT ") + kScanColumns + " FROM scans ORDER BY started_us, id";
    Statement select(db_, sql.c_str());
    while (select.Step()) scans.push_back(ReadScan(select));
    if (!select.Ok()) select.Fail(failure);
    return scans;
}

// The newest complete scan by start time, among those with an id below `before`, or among all
// where before is 0. Nullopt means either none or an error, and failure tells which.
std::optional<ScanHeader> Store::Previous(const VolumeIdentity& volume, const std::string& folder,
                                          const std::string& options, int64_t before, Failure& failure) const {
    failure = {};
    std::string sql =
        std::string("SELECT ") + kScanColumns +
        " FROM scans WHERE fs_uuid = ?1 AND folder = ?2 AND options = ?4 AND cancelled = 0 AND (?3 = 0 OR id < ?3)"
        " ORDER BY started_us DESC, id DESC LIMIT 1";
    Statement select(db_, sql.c_str());
    select.Bind(1, volume.uuid).BindBytes(2, folder).Bind(3, before).Bind(4, options);
    if (select.Step()) return ReadScan(select);
    if (!select.Ok()) select.Fail(failure);
    return std::nullopt;
}

// Entries in the order they were saved. Without withRuns the runs column is not selected, which
// spares reading the blobs. One damaged list of runs fails the whole call, so a caller never takes
// a part for the full scan.
std::vector<SavedEntry> Store::Entries(int64_t scan, bool withRuns, Failure& failure) const {
    failure = {};
    std::vector<SavedEntry> entries;
    Statement select(db_, withRuns
                              ? "SELECT path, inode, size, fragments, clusters, allocated, modified_us, changed_us, "
                                "flags, runs FROM entries WHERE scan = ? ORDER BY rowid"
                              : "SELECT path, inode, size, fragments, clusters, allocated, modified_us, changed_us, "
                                "flags FROM entries WHERE scan = ? ORDER BY rowid");
    select.Bind(1, scan);
    while (select.Step()) {
        SavedEntry& entry = entries.emplace_back();
        entry.path = select.Bytes(0);
        entry.inode = select.Int(1);
        entry.size = select.Int(2);
        entry.fragments = select.Int(3);
        entry.clusters = select.Int(4);
        entry.allocated = select.Int(5);
        entry.modifiedUs = select.Int(6);
        entry.changedUs = select.Int(7);
        entry.flags = static_cast<uint32_t>(select.Int(8));
        if (withRuns) {
            std::string packed = select.Bytes(9);
            // Empty means NULL, a scan saved without runs: the entry's list simply stays empty.
            if (!packed.empty()) {
                auto runs = UnpackRuns(packed);
                if (!runs) {
                    failure = {Problem::Corrupt, "runs of " + entry.path};
                    return {};
                }
                entry.runs = std::move(*runs);
            }
        }
    }
    if (!select.Ok()) {
        select.Fail(failure);
        return {};
    }
    return entries;
}

std::vector<SavedUnreadable> Store::Unreadable(int64_t scan, Failure& failure) const {
    failure = {};
    std::vector<SavedUnreadable> entries;
    Statement select(db_, "SELECT path, reason, error FROM unreadable WHERE scan = ? ORDER BY rowid");
    select.Bind(1, scan);
    while (select.Step())
        entries.push_back({select.Bytes(0), static_cast<int>(select.Int(1)), static_cast<int>(select.Int(2))});
    if (!select.Ok()) {
        select.Fail(failure);
        return {};
    }
    return entries;
}

WholeBaseline Store::WholeFiles(int64_t scan, Failure& failure) const {
    failure = {};
    WholeBaseline whole;
    // A store of version 1 opened for reading has no such table. That is no error, just a scan
    // without a baseline.
    if (SchemaVersion() < 2) return whole;
    Statement select(db_, "SELECT folders FROM whole_files WHERE scan = ?");
    select.Bind(1, scan);
    if (select.Step()) {
        // Points into SQLite's row, so it must not be used after another step; there is none, as
        // scan is the primary key and gives one row at most.
        std::string_view folders = select.BytesView(0);
        while (!folders.empty()) {
            uint64_t length = 0;
            std::string_view folder, files;
            // Each length is checked against what is left before anything is cut off. If one is
            // cut short or too long, files stays empty, UnpackWholeFiles refuses it and the loop
            // ends as Corrupt instead of going round again on the same bytes.
            if (GetVarint(folders, length) && length <= folders.size()) {
                folder = folders.substr(0, length);
                folders.remove_prefix(length);
                if (GetVarint(folders, length) && length <= folders.size()) {
                    files = folders.substr(0, length);
                    folders.remove_prefix(length);
                }
            }
            auto unpacked = UnpackWholeFiles(files);
            if (!unpacked) {
                failure = {Problem::Corrupt, "files in one piece of " + std::string(folder)};
                return {};
            }
            whole.byFolder.emplace(folder, std::move(*unpacked));
        }
    }
    if (!select.Ok()) {
        select.Fail(failure);
        return {};
    }
    return whole;
}

// Only absolute paths count, so a relative XDG_STATE_HOME is passed over for HOME: HOME=/home/u
// gives /home/u/.local/state/tessaly/history.sqlite. Empty where neither will do. The path is only
// put together here; no folder is made.
std::string DefaultStorePath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/tessaly/history.sqlite";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/state/tessaly/history.sqlite";
    return {};
}

}  // namespace tessaly::history
