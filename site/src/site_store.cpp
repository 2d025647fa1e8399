/*
 * Keeps a site's readings, saved history records and alarms in one SQLite file and reads them back
 * for queries, CSV export and history import. Observer calls become Write items that Enqueue
 * numbers under mutex_; a writer thread swaps the queue out and Commit stores each batch as one
 * transaction. Readings and history are queued without waiting, while Journal blocks until its
 * batch was handled and then checks whether it failed. The queue is written through writer_db_,
 * while queries and ImportHistory use reader_db_ under reader_mutex_; both are opened without
 * SQLite's own locking, so neither may serve two threads at once. Open runs its checks, the schema
 * and a first Retain before the writer thread starts, and the destructor joins that thread before
 * closing.
 */
#include "site_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <variant>

#include "number_text.h"
#include "site_file.h"

namespace qxr::site {
namespace {

// Name and version are joined with a space into the 'schema' row of meta, here "qxr-site store 1".
// OpenConnections compares the whole string, so a change to either constant makes existing files
// refused at open.
constexpr const char* kSchemaName = "qxr-site store";
constexpr int kSchemaVersion = 1;
// Commit at least this often while there is work: the most a SIGKILL can take of the
// readings and history records.
constexpr auto kCommitEvery = std::chrono::milliseconds(200);
// A batch is committed early at this many rows; producers wait beyond kMaxQueued rather
// than lose rows when the disk cannot keep up.
constexpr std::size_t kBatchRows = 8192;
// Counted in queued writes of every kind: 262144 is 32 full batches of 8192. The bound applies to
// what waits in queue_; a batch the writer has already swapped out no longer counts.
constexpr std::size_t kMaxQueued = 262144;
// How often an idle store records that the site is alive (for the pending delays after a
// restart: a late mark only makes a delay hold a little longer). Each is a synced commit.
constexpr auto kAliveEvery = std::chrono::seconds(10);
// A pending delay that has held longer than this (three years) has long ripened: the bound
// keeps the time arithmetic of a damaged row in range.
constexpr double kMaxHeldSeconds = 1e8;
// Measured by the writer thread between batches, so a long commit delays the next retention pass.
// Open runs one pass of its own before this clock starts.
constexpr auto kRetainEvery = std::chrono::seconds(60);

// Run at each writable open, hence IF NOT EXISTS throughout. The value columns may be NULL because
// Statement::Real stores NaN that way. The primary key of alarm_state is what lets INSERT OR
// REPLACE keep one row per alarm, and the time columns differ in unit: milliseconds in readings
// and alarm_journal, seconds in history.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS readings(
  time_ms INTEGER NOT NULL, data_id INTEGER NOT NULL, signal_id TEXT NOT NULL,
  value REAL, kind INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS readings_by_signal ON readings(data_id, signal_id, time_ms);
CREATE INDEX IF NOT EXISTS readings_by_time ON readings(time_ms);
CREATE TABLE IF NOT EXISTS history(
  id INTEGER PRIMARY KEY, time_s INTEGER NOT NULL, data_id INTEGER NOT NULL,
  device_type TEXT NOT NULL, payload BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS history_by_time ON history(time_s);
CREATE TABLE IF NOT EXISTS alarm_journal(
  id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, raised INTEGER NOT NULL,
  data_id INTEGER NOT NULL, signal_id TEXT NOT NULL, alarm_id TEXT NOT NULL,
  level INTEGER NOT NULL, value REAL, meaning TEXT NOT NULL, info TEXT NOT NULL,
  idx INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS journal_by_time ON alarm_journal(time_ms);
CREATE TABLE IF NOT EXISTS alarm_state(
  data_id INTEGER NOT NULL, signal_id TEXT NOT NULL, alarm_id TEXT NOT NULL,
  idx INTEGER NOT NULL, active INTEGER NOT NULL, pending INTEGER NOT NULL,
  pending_since_ms INTEGER NOT NULL, level INTEGER NOT NULL, value REAL,
  meaning TEXT NOT NULL, info TEXT NOT NULL,
  PRIMARY KEY(data_id, signal_id, alarm_id, idx)) WITHOUT ROWID;
)";

/// A prepared statement that finalizes itself.
class Statement {
  public:
    // A failed prepare leaves the pointer null instead of throwing, so callers test ok() before
    // relying on a result. A missing table is one such failure, which UncutBytes makes use of.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    // Finalizing a null statement does nothing, so this also holds after a failed prepare.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() { return stmt_; }

    // Parameter numbers start at 1 here, while the column numbers of the Col methods start at 0;
    // both follow SQLite.
    void Int(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    void Real(int i, double v) {
        if (std::isnan(v))
            sqlite3_bind_null(stmt_, i);  // SQLite has no NaN: NULL reads back as NaN
        else
            sqlite3_bind_double(stmt_, i, v);
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as the
    // result of std::to_string may be gone before the statement is stepped. The length is passed
    // explicitly, so a zero byte does not end the text.
    void Text(int i, const std::string& v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    // The payload column is NOT NULL, and binding a null pointer would bind NULL, so an empty
    // record would be refused and take its whole batch with it.
    void Blob(int i, const std::vector<unsigned char>& v) {
        // A zero-length blob, not NULL, for an empty payload.
        sqlite3_bind_blob(stmt_, i, v.empty() ? "" : static_cast<const void*>(v.data()),
                          static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    /// Runs a statement that returns no rows; resets it for the next use.
    bool Run() {
        // The step's result is kept before the reset. The reset ends the execution and clearing
        // the bindings turns each parameter back to NULL, so a value from one row cannot slip into
        // the next one.
        int rc = sqlite3_step(stmt_);
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    // False means either the end of the rows or an error; the two look alike here. Callers that
    // must tell them apart step get() themselves, as ForEachReading does.
    bool Step() { return sqlite3_step(stmt_) == SQLITE_ROW; }
    /// Makes a stepped statement ready to be bound and stepped again.
    void Reset() {
        // A reset alone keeps the old bindings, hence the second call. Both are needed before
        // binding again, because SQLite refuses to bind to a statement that has been stepped and
        // not reset.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    std::int64_t ColInt(int i) { return sqlite3_column_int64(stmt_, i); }
    // The counterpart of Real: a NULL column comes back as NaN. Without the type test SQLite would
    // convert NULL to 0.0, and a reading without a value would look like a measured zero.
    double ColReal(int i) {
        if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nan("");
        return sqlite3_column_double(stmt_, i);
    }
    std::string ColText(int i) {
        // The text is fetched before its byte count is asked for, since fetching may convert the
        // column and change its length. The count, not a terminator, sets the size of the string.
        const unsigned char* text = sqlite3_column_text(stmt_, i);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                    : std::string();
    }
    std::vector<unsigned char> ColBlob(int i) {
        const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, i));
        int n = sqlite3_column_bytes(stmt_, i);
        // SQLite returns a null pointer for a zero-length blob, so an empty payload takes the
        // second branch and reads back as an empty vector.
        return data ? std::vector<unsigned char>(data, data + n) : std::vector<unsigned char>();
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

/// Bytes of the file's pages that the size retention does not cut: those of every table and
/// index but the readings' and the history's (the schema, the journal, the alarm state, the
/// uplink's spool). dbstat walks only the b-trees it is asked for, the small ones. Without
/// dbstat in this SQLite, the spool's own count of its bytes, the one that can grow large.
double UncutBytes(sqlite3* db) {
    Statement names(db,
                    "SELECT name FROM sqlite_schema WHERE type IN ('table', 'index') AND "
                    "tbl_name NOT IN ('readings', 'history') UNION SELECT 'sqlite_schema'");
    // With aggregate set, dbstat gives one row per b-tree instead of one per page. The statement
    // is reused for each name from the outer query, which is why the loop resets it before
    // binding.
    Statement pages(db, "SELECT total(pgsize) FROM dbstat WHERE name = ? AND aggregate = TRUE");
    if (names.ok() && pages.ok()) {
        double bytes = 0;
        while (names.Step()) {
            pages.Reset();
            pages.Text(1, names.ColText(0));
            if (pages.Step()) bytes += pages.ColReal(0);
        }
        return bytes;
    }
    // The spool table belongs to the uplink and need not exist; the prepare then fails and the
    // result is 0, so nothing is set aside from the size bound.
    Statement spool(db, "SELECT total(size) FROM uplink_spool");
    return spool.ok() && spool.Step() ? spool.ColReal(0) : 0.0;
}

/// A reading from a row whose first five columns are time_ms, data_id, signal_id, value, kind.
StoredReading ReadingOfRow(Statement& rows) {
    StoredReading r;
    r.time_ms = rows.ColInt(0);
    r.data_id = static_cast<unsigned int>(rows.ColInt(1));
    r.signal_id = rows.ColText(2);
    r.value = rows.ColReal(3);
    // The stored integer is cast without a range check, so a row may hold a kind outside the enum;
    // KindName answers "unknown" for those.
    r.kind = static_cast<ReadingKind>(rows.ColInt(4));
    return r;
}

// Runs SQL without parameters or result rows. The error pointer may be null, as for ROLLBACK,
// where the first failure is the one worth reporting. SQLite allocates the message, so it is freed
// here; freeing null is harmless.
bool Exec(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    if (error) *error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// An absolute path is returned as it is, and a folder of "." or "" adds nothing. Otherwise
// "/srv/site" with "a.db" gives "/srv/site/a.db", with no second slash when the folder already
// ends in one.
std::string JoinPath(const std::string& dir, const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    if (dir.empty() || dir == ".") return path;
    return dir.back() == '/' ? dir + path : dir + "/" + path;
}

// An absent key is not a fault: the function returns true and leaves *out at the caller's default.
// On a fault *out is unchanged too, and one entry is appended under "store." and the key.
bool Number(const Json::Value& section, const char* key, double max, double* out,
            ConfigErrors* errors) {
    if (!section.isMember(key)) return true;
    const Json::Value& v = section[key];
    // The type tests come first because asDouble throws on a value it cannot convert, such as an
    // array. The short circuit keeps it from being called on those.
    if (!v.isNumeric() || v.isBool() || !std::isfinite(v.asDouble()) || v.asDouble() < 0 ||
        v.asDouble() > max) {
        errors->push_back({std::string("store.") + key,
                           "must be a number from 0 to " + FormatNumber(max) + " (0: no limit)"});
        return false;
    }
    *out = v.asDouble();
    return true;
}

}  // namespace

// Collects the faults it finds rather than stopping at the first, and works on a local copy so
// that *out changes only when the whole section is good. A null section, meaning the site file has
// none, passes and yields the defaults with qxr-site.db in the site's folder.
bool ParseStoreSettings(const Json::Value& section, const std::string& site_dir, StoreSettings* out,
                        ConfigErrors* errors) {
    StoreSettings settings;
    // The default path is set before the section is looked at, so it holds both when the section
    // is absent and when it has no "path" key.
    settings.path = JoinPath(site_dir, "qxr-site.db");
    bool ok = true;
    if (!section.isNull() && !section.isObject()) {
        errors->push_back({"store", "must be an object"});
        return false;
    }
    if (section.isObject()) {
        static const std::vector<std::string> known = {"path", "retention_days", "max_size_mb"};
        for (const std::string& key : section.getMemberNames()) {
            if (std::find(known.begin(), known.end(), key) == known.end()) {
                errors->push_back({"store." + key, UnknownKeyMessage(key, known)});
                ok = false;
            }
        }
        if (section.isMember("path")) {
            const Json::Value& p = section["path"];
            if (!p.isString() || p.asString().empty() ||
                p.asString().find('\0') != std::string::npos) {
                errors->push_back({"store.path", "must be a file path"});
                ok = false;
            } else {
                settings.path = JoinPath(site_dir, p.asString());
            }
        }
        // Number stands on the left of && so that it runs even when ok is already false; swapped,
        // an earlier fault would hide the faults of the numbers.
        ok = Number(section, "retention_days", 36500, &settings.retention_days, errors) && ok;
        ok = Number(section, "max_size_mb", 1048576, &settings.max_size_mb, errors) && ok;
    }
    if (ok) *out = settings;
    return ok;
}

// --- the write queue ------------------------------------------------------------------------

struct JournalWrite {
    // Holds a copy of the event, because the write is carried out later on the writer thread.
    AlarmEvent event;
    std::int64_t time_ms = 0;
};

// One queued change of any kind. Producers pass 0 as the sequence and Enqueue fills in the real
// one, which starts at 1; Commit picks the table by the alternative held in what.
struct SiteStore::Write {
    std::uint64_t sequence = 0;
    std::variant<StoredReading, HistoryRecord, SavedAlarm, JournalWrite> what;
};

// Wall-clock time, as stored rows must keep their meaning across restarts. The writer's own
// intervals use the steady clock instead, so setting the system clock does not disturb them.
std::int64_t SiteStore::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SiteStore::SiteStore(StoreSettings settings, bool read_only)
    : settings_(std::move(settings)), read_only_(read_only) {}

// The first Retain runs here on the caller's thread, which is allowed only because the writer
// thread does not exist yet: from the next line on, writer_db_ is that thread's until the
// destructor joins it. When opening fails, the store is destroyed and closes whatever was opened.
std::unique_ptr<SiteStore> SiteStore::Open(const StoreSettings& settings, std::string* error) {
    std::unique_ptr<SiteStore> store(new SiteStore(settings, false));
    if (!store->OpenConnections(error)) return nullptr;
    store->Retain();
    store->writer_ = std::thread([s = store.get()] { s->WriterLoop(); });
    return store;
}

// Opens one connection, held in reader_db_, and starts no thread. writer_db_ stays null, so
// Enqueue returns 0, Retain returns at once and the waiting calls do not wait.
std::unique_ptr<SiteStore> SiteStore::OpenReadOnly(const std::string& path, std::string* error) {
    StoreSettings settings;
    settings.path = path;
    std::unique_ptr<SiteStore> store(new SiteStore(settings, true));
    if (!store->OpenConnections(error)) return nullptr;
    return store;
}

bool SiteStore::OpenConnections(std::string* error) {
    const std::string& path = settings_.path;
    // An empty reason together with a handle means SQLite's own last error is used. Each failure
    // carries the path, so the caller can show the line as it is.
    auto fail = [&](sqlite3* db, const std::string& why) {
        if (error) *error = "store " + path + ": " + (db && why.empty() ? sqlite3_errmsg(db) : why);
        return false;
    };
    int flags = SQLITE_OPEN_NOMUTEX |
                (read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand out a handle even when opening fails. Its message lives in that handle,
        // so it is copied before the close.
        std::string why = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return fail(nullptr, why);
    }
    (read_only_ ? reader_db_ : writer_db_) = db;
    // Another connection's lock is waited for up to 5 seconds before a statement reports the
    // database as busy.
    sqlite3_busy_timeout(db, 5000);  // the uplink keeps its spool in the same file
    std::string why;
    // Reading the schema is the first access: a file that is not a database fails here.
    {
        Statement tables(db, "SELECT name FROM sqlite_master WHERE type='table'");
        if (!tables.ok()) return fail(db, "");
        std::set<std::string> names;
        // Stepped by hand rather than through Step(), so that an error while reading the schema is
        // told from the end of the list. Taking an error for an empty list would make an
        // unreadable file look like a new one.
        while (true) {
            int step = sqlite3_step(tables.get());
            if (step == SQLITE_ROW)
                names.insert(tables.ColText(0));
            else if (step == SQLITE_DONE)
                break;
            else
                return fail(db, "");
        }
        // The uplink keeps its spool in tables of its own in this file, and may have
        // created them first.
        bool only_uplink = std::all_of(names.begin(), names.end(), [](const std::string& name) {
            return name.rfind("uplink_", 0) == 0;
        });
        // all_of is true for an empty set, so a new file counts as holding just the uplink's
        // tables and goes on to get its schema. A file with foreign tables and no meta table is
        // refused. A reader cannot create the schema, so for it a missing meta table is an error
        // in either case.
        if (!names.count("meta")) {
            if (!only_uplink) return fail(nullptr, "not a qxr-site store (no meta table)");
            if (read_only_) return fail(nullptr, "no site has written its store here yet");
        } else {
            Statement schema(db, "SELECT value FROM meta WHERE key='schema'");
            if (!schema.ok()) return fail(db, "");
            std::string value = schema.Step() ? schema.ColText(0) : "";
            std::string expected = std::string(kSchemaName) + " " + std::to_string(kSchemaVersion);
            if (value != expected)
                return fail(nullptr, "not a qxr-site store of this version (schema '" + value +
                                         "', expected '" + expected + "')");
        }
    }
    {
        // The check gives the single row "ok" for a sound file, or rows that describe problems, of
        // which the first goes into the message. It reads through the database, so the time to
        // open grows with the file.
        Statement check(db, "PRAGMA quick_check");
        if (!check.ok()) return fail(db, "");
        std::string result = check.Step() ? check.ColText(0) : std::string(sqlite3_errmsg(db));
        if (result != "ok") return fail(nullptr, "damaged (" + result + ")");
    }
    // What follows writes to the file, so a read-only store has to leave here, with reader_db_ as
    // its one connection.
    if (read_only_) return true;

    // A new file gets incremental vacuum so that retention gives space back.
    if (!Exec(db, "PRAGMA auto_vacuum=INCREMENTAL", &why)) return fail(nullptr, why);
    {
        Statement wal(db, "PRAGMA journal_mode=WAL");
        if (!wal.ok() || !wal.Step() || wal.ColText(0) != "wal")
            return fail(db, "cannot use write-ahead logging");
    }
    // With write-ahead logging, FULL syncs at each commit: a committed alarm survives a
    // power cut too. Commits are batched, so the cost is a few syncs a second.
    if (!Exec(db, "PRAGMA synchronous=FULL", &why) || !Exec(db, kSchema, &why))
        return fail(nullptr, why);
    {
        // OR IGNORE leaves an existing row as it is; its value was compared with the expected one
        // above.
        Statement meta(db, "INSERT OR IGNORE INTO meta(key, value) VALUES('schema', ?)");
        meta.Text(1, std::string(kSchemaName) + " " + std::to_string(kSchemaVersion));
        if (!meta.ok() || !meta.Run()) return fail(db, "");
    }
    // Opened last, when the tables exist, and without the create flag. It is writable although it
    // mostly serves queries, because ImportHistory inserts through it.
    rc = sqlite3_open_v2(path.c_str(), &reader_db_, SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READWRITE,
                         nullptr);
    if (rc != SQLITE_OK) return fail(reader_db_, "");
    sqlite3_busy_timeout(reader_db_, 5000);
    return true;
}

// Stops the writer first: the loop leaves after it has seen stopping_ and found the queue empty,
// so writes accepted before are still tried. Once it is joined, writer_db_ can be used from this
// thread for the last alive mark. Closing a null handle does nothing, which covers a read-only or
// half-opened store.
SiteStore::~SiteStore() {
    if (writer_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        writer_.join();
    }
    if (writer_db_) {
        Statement alive(writer_db_,
                        "INSERT OR REPLACE INTO meta(key, value) VALUES('alive_ms', ?)");
        alive.Text(1, std::to_string(NowMs()));
        if (alive.ok()) alive.Run();
    }
    sqlite3_close_v2(reader_db_);
    sqlite3_close_v2(writer_db_);
}

// Returns the write's sequence number, or 0 when the store is read-only or closing and the write
// was not taken. It blocks while the queue is full, so a device thread can be held up here when
// the disk is slow.
std::uint64_t SiteStore::Enqueue(Write write) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (read_only_ || stopping_) return 0;
    room_.wait(lock, [this] { return queue_.size() < kMaxQueued || stopping_; });
    // The number is given under the same lock as the push, so the queue is in sequence order. The
    // writer relies on this when it takes queued_sequence_ as covering everything in the batch it
    // swapped out.
    write.sequence = ++queued_sequence_;
    queue_.push_back(std::move(write));
    // Smaller queues need no wake-up: the writer looks by itself every 200 ms.
    if (queue_.size() >= kBatchRows) wake_.notify_one();
    return queued_sequence_;
}

// Waits until the writer is done with the given sequence, which includes a batch it had to give
// up; whether an entry was stored is a separate question that Journal answers. Setting urgent_
// saves the caller the rest of the 200 ms wait. Without a writer thread there is nothing to wait
// for.
void SiteStore::WaitCommitted(std::uint64_t sequence) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!writer_.joinable()) return;
    urgent_ = true;
    wake_.notify_one();
    committed_.wait(lock, [&] { return committed_sequence_ >= sequence || stopping_; });
}

// The sequence is dropped, so the caller learns neither of a refused write nor of a later failure;
// the latter shows in last_error().
void SiteStore::AddReading(const StoredReading& reading) { Enqueue(Write{0, reading}); }

void SiteStore::AddReadings(const std::vector<StoredReading>& readings) {
    for (const StoredReading& r : readings) Enqueue(Write{0, r});
}

void SiteStore::AddHistory(const HistoryRecord& record) { Enqueue(Write{0, record}); }

// Returns true once the entry is committed. Callers that arrive while a commit is running share
// the next batch, so many alarms at once do not cost one disk sync each.
bool SiteStore::Journal(const AlarmEvent& event, std::int64_t time_ms, std::string* error) {
    std::uint64_t sequence = Enqueue(Write{0, JournalWrite{event, time_ms}});
    if (sequence == 0) {
        if (error) *error = read_only_ ? "store opened for reading only" : "store closing";
        return false;
    }
    WaitCommitted(sequence);
    std::lock_guard<std::mutex> lock(mutex_);
    // The wait also ends when the store is closing, so the sequence is compared again before the
    // entry is taken as handled.
    if (committed_sequence_ < sequence) {
        if (error) *error = "store closing";
        return false;
    }
    // Without any error so far the entry must have been stored. error_ keeps the first failure for
    // good and may come from an earlier batch or from Retain, so once it is set it proves nothing
    // about this entry, and the set of failed journal sequences decides.
    if (error_.empty()) return true;
    // A failed batch left its mark: was this entry in it?
    if (failed_journal_.erase(sequence)) {
        if (error) *error = error_;
        return false;
    }
    return true;
}

// The result covers the life of the store, not just this flush: it is false from the first
// recorded error on.
bool SiteStore::Flush() {
    std::uint64_t sequence;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sequence = queued_sequence_;
    }
    WaitCommitted(sequence);
    std::lock_guard<std::mutex> lock(mutex_);
    return error_.empty();
}

// Retain works on writer_db_, which belongs to the writer thread, so the request is passed as a
// flag and not run here.
void SiteStore::EnforceRetention() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!writer_.joinable()) return;
        retain_now_ = true;
    }
    Flush();
}

// Keeps the first error, since later ones are often just its consequences. It takes mutex_ itself
// and so must be called without that lock held.
void SiteStore::SetError(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.empty()) error_ = error;
}

std::string SiteStore::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// Each pass takes the whole queue, releases the lock, commits, runs retention when due and then
// publishes how far it got. The database work is done with mutex_ released, so producers can keep
// queueing during a slow sync.
void SiteStore::WriterLoop() {
    auto last_alive = std::chrono::steady_clock::time_point{};
    auto last_retain = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        // Wakes for a waiting caller, shutdown, a retention request or a full batch, and otherwise
        // after 200 ms. The predicate is also checked before sleeping, so a flag set while the
        // last batch was being written is not missed.
        wake_.wait_for(lock, kCommitEvery, [this] {
            return urgent_ || stopping_ || retain_now_ || queue_.size() >= kBatchRows;
        });
        std::vector<Write> batch;
        batch.swap(queue_);
        urgent_ = false;
        bool retain = retain_now_;
        retain_now_ = false;
        bool stopping = stopping_;
        // Read under the same lock as the swap: everything up to this number is in this batch or
        // an earlier one. Read later, it would count writes still waiting in queue_.
        std::uint64_t through = queued_sequence_;
        lock.unlock();
        room_.notify_all();

        auto now = std::chrono::steady_clock::now();
        // Commit writes the alive mark with each batch, so an empty batch is committed just for
        // the mark when 10 seconds have passed since the last successful commit, or once more at
        // shutdown.
        bool alive = now - last_alive >= kAliveEvery || stopping;
        if (!batch.empty() || alive) {
            std::string error;
            bool committed = false;
            // A busy database (another connection's long write) is worth a retry; the
            // batch is dropped only when the database keeps refusing it.
            for (int attempt = 0; attempt < 3 && !committed; ++attempt) {
                // Commit rolls back fully on failure and leaves the batch unchanged, so the same
                // batch can be tried again without storing rows twice. Each of the three attempts
                // may also spend the 5 second busy timeout.
                committed = Commit(batch, &error);
                if (!committed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (committed) {
                last_alive = now;
            } else {
                SetError(error);
                std::lock_guard<std::mutex> failed(mutex_);
                // Marked before committed_sequence_ moves past them below; the other way round, a
                // Journal call could wake, find no mark and report a lost entry as stored.
                // Readings and history are not marked because nobody waits for theirs.
                for (const Write& w : batch)
                    if (std::holds_alternative<JournalWrite>(w.what))
                        failed_journal_.insert(w.sequence);
            }
        }
        // Runs before the progress is published, so callers waiting for this batch also wait for a
        // retention pass that falls due with it.
        if (retain || now - last_retain >= kRetainEvery) {
            last_retain = now;
            Retain();
        }
        lock.lock();
        committed_sequence_ = std::max(committed_sequence_, through);
        committed_.notify_all();
        // stopping is the value read at the start of the pass. If stopping_ was set since, one
        // more pass runs, which also commits a fresh alive mark.
        if (stopping && queue_.empty()) break;
    }
}

// Stores the batch in one transaction: either the rows and the alive mark are all in the file or
// none are. The statements are prepared for each call and finalized on return.
bool SiteStore::Commit(std::vector<Write>& batch, std::string* error) {
    sqlite3* db = writer_db_;
    // IMMEDIATE takes the write lock at the start, so waiting for another connection happens here,
    // before any row is written, and not halfway through the batch.
    if (!Exec(db, "BEGIN IMMEDIATE", error)) return false;
    Statement reading(db,
                      "INSERT INTO readings(time_ms, data_id, signal_id, value, kind) "
                      "VALUES(?, ?, ?, ?, ?)");
    Statement history(db,
                      "INSERT INTO history(time_s, data_id, device_type, payload) "
                      "VALUES(?, ?, ?, ?)");
    Statement journal(db,
                      "INSERT INTO alarm_journal(time_ms, raised, data_id, signal_id, "
                      "alarm_id, level, value, meaning, info, idx) "
                      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Statement state(db,
                    "INSERT OR REPLACE INTO alarm_state(data_id, signal_id, alarm_id, idx, "
                    "active, pending, pending_since_ms, level, value, meaning, info) "
                    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Statement gone(db,
                   "DELETE FROM alarm_state WHERE data_id=? AND signal_id=? AND "
                   "alarm_id=? AND idx=?");
    Statement alive(db, "INSERT OR REPLACE INTO meta(key, value) VALUES('alive_ms', ?)");
    // Checked once for all six; with one missing, the loop is skipped and the failure path below
    // ends the transaction.
    bool ok = reading.ok() && history.ok() && journal.ok() && state.ok() && gone.ok() && alive.ok();
    // One time for the whole batch: pending starts and the alive mark are taken from the same
    // instant, and LoadAlarmState later subtracts one from the other.
    std::int64_t now_ms = NowMs();
    auto save_state = [&](const SavedAlarm& s) {
        const AlarmEvent& e = s.event;
        // An alarm neither active nor pending has nothing to carry over a restart, so its row is
        // removed. Removing a row that is not there succeeds as well. Within a batch the writes
        // are applied in queue order, so the last state of an alarm wins.
        if (!s.active && !s.pending) {
            gone.Int(1, e.data_id);
            gone.Text(2, e.signal_id);
            gone.Text(3, e.alarm_id);
            gone.Int(4, e.index);
            return gone.Run();
        }
        state.Int(1, e.data_id);
        state.Text(2, e.signal_id);
        state.Text(3, e.alarm_id);
        state.Int(4, e.index);
        state.Int(5, s.active ? 1 : 0);
        state.Int(6, s.pending ? 1 : 0);
        // A delay is stored as its start, not its length, so it keeps counting without rewriting
        // the row. With now_ms 1000000 and 12.5 seconds held, the start is 987500; if the last
        // alive mark is 1010000, LoadAlarmState gets 22.5 seconds.
        state.Int(7, now_ms - static_cast<std::int64_t>(
                                  std::clamp(s.held_seconds, 0.0, kMaxHeldSeconds) * 1000.0));
        state.Int(8, e.level);
        state.Real(9, e.value);
        state.Text(10, e.meaning);
        state.Text(11, e.info);
        return state.Run();
    };
    for (std::size_t i = 0; ok && i < batch.size(); ++i) {
        auto& what = batch[i].what;
        if (auto* r = std::get_if<StoredReading>(&what)) {
            reading.Int(1, r->time_ms);
            reading.Int(2, r->data_id);
            reading.Text(3, r->signal_id);
            reading.Real(4, r->value);
            reading.Int(5, static_cast<int>(r->kind));
            ok = reading.Run();
        } else if (auto* h = std::get_if<HistoryRecord>(&what)) {
            // Seconds beyond SQLite's signed range would wrap: the largest is kept instead.
            history.Int(1, static_cast<std::int64_t>(std::min<std::uint64_t>(
                               h->unix_time, std::numeric_limits<std::int64_t>::max())));
            history.Int(2, h->data_id);
            history.Text(3, h->device_type);
            history.Blob(4, h->payload);
            ok = history.Run();
        } else if (auto* j = std::get_if<JournalWrite>(&what)) {
            const AlarmEvent& e = j->event;
            journal.Int(1, j->time_ms);
            journal.Int(2, e.raised ? 1 : 0);
            journal.Int(3, e.data_id);
            journal.Text(4, e.signal_id);
            journal.Text(5, e.alarm_id);
            journal.Int(6, e.level);
            journal.Real(7, e.value);
            journal.Text(8, e.meaning);
            journal.Text(9, e.info);
            journal.Int(10, e.index);
            // The state changes in the same transaction as the journal: a kill between
            // them can never leave an alarm raised that nobody was told of.
            SavedAlarm now_state;
            now_state.event = e;
            now_state.active = e.raised;
            ok = journal.Run() && save_state(now_state);
        } else if (auto* s = std::get_if<SavedAlarm>(&what)) {
            ok = save_state(*s);
        }
    }
    if (ok) {
        alive.Text(1, std::to_string(now_ms));
        ok = alive.Run();
    }
    if (!ok) {
        // Read before the rollback, which would replace the connection's last error message with
        // its own.
        if (error) *error = sqlite3_errmsg(db);
        Exec(db, "ROLLBACK", nullptr);
        return false;
    }
    // A COMMIT refused because the database is busy leaves the transaction open, and the next
    // BEGIN would then fail. The comma expression rolls back and gives false whatever the rollback
    // returns.
    return Exec(db, "COMMIT", error) || (Exec(db, "ROLLBACK", nullptr), false);
}

// Cuts by age first, then by size, then hands free pages back to the file system. It must run
// where writer_db_ is not in use elsewhere: in Open before the thread starts, and afterwards on
// the writer thread. A limit of 0 turns its part off.
void SiteStore::Retain() {
    sqlite3* db = writer_db_;
    if (!db) return;
    std::string error;
    if (settings_.retention_days > 0) {
        // Days may be fractional: 0.5 gives 43200000 ms. The history table is in seconds, so its
        // bound is this one divided by 1000. The age limit also cuts the journal, which the size
        // limit leaves alone; alarm_state is cut by neither, so an alarm can outlive the journal
        // entry of its raise.
        std::int64_t cut_ms =
            NowMs() - static_cast<std::int64_t>(settings_.retention_days * 86400000.0);
        Statement r(db, "DELETE FROM readings WHERE time_ms < ?");
        Statement h(db, "DELETE FROM history WHERE time_s < ?");
        Statement j(db, "DELETE FROM alarm_journal WHERE time_ms < ?");
        if (r.ok() && h.ok() && j.ok()) {
            r.Int(1, cut_ms);
            h.Int(1, cut_ms / 1000);
            j.Int(1, cut_ms);
            if (!r.Run() || !h.Run() || !j.Run()) SetError(sqlite3_errmsg(db));
        }
    }
    if (settings_.max_size_mb > 0) {
        // The bound is on what it can cut: the file also holds the journal and the alarm
        // state, and the uplink's spool (which bounds itself, and keeps alarms past its
        // bound). Were they counted, once they alone passed the bound every reading and
        // history record would be deleted, again every minute. They are not cut here, so
        // they are measured once.
        const double aside = UncutBytes(db);
        // Pages in use times page size, less what is set aside. With 30000 pages, 2000 of them
        // free, 4096 bytes each and 1 MB aside, that is 113639424 bytes, above a limit of 100 MB
        // (104857600). Free pages must be left out: a delete moves pages to the free list without
        // shrinking the file, so a measure by file size would not fall. A failed query gives 0,
        // which ends the loop.
        auto used = [db, aside] {
            Statement pages(db,
                            "SELECT (SELECT page_count FROM pragma_page_count) - "
                            "(SELECT freelist_count FROM pragma_freelist_count), "
                            "(SELECT page_size FROM pragma_page_size)");
            if (!pages.ok() || !pages.Step()) return 0.0;
            return static_cast<double>(pages.ColInt(0)) * static_cast<double>(pages.ColInt(1)) -
                   aside;
        };
        const double limit = settings_.max_size_mb * 1024.0 * 1024.0;
        // The oldest tenth of readings and history at a time, until the data fits.
        for (int round = 0; round < 40 && used() > limit; ++round) {
            // The count is an integer division, so the added 100 and 1 keep small tables moving:
            // 5000 readings lose 600, and 5 history records lose 1 where a tenth would round to 0.
            // Forty rounds leave less than 1.5 percent of a large table, so the bound on rounds
            // still allows a deep cut.
            Statement r(db,
                        "DELETE FROM readings WHERE rowid IN (SELECT rowid FROM readings "
                        "ORDER BY time_ms LIMIT (SELECT count(*) / 10 + 100 FROM readings))");
            Statement h(db,
                        "DELETE FROM history WHERE id IN (SELECT id FROM history "
                        "ORDER BY time_s LIMIT (SELECT count(*) / 10 + 1 FROM history))");
            if (!r.ok() || !h.ok() || !r.Run()) {
                SetError(sqlite3_errmsg(db));
                break;
            }
            // sqlite3_changes tells about the latest completed delete, so it has to be read before
            // the history delete runs.
            int deleted = sqlite3_changes(db);
            if (!h.Run()) {
                SetError(sqlite3_errmsg(db));
                break;
            }
            deleted += sqlite3_changes(db);
            if (deleted == 0) break;  // what is left is the journal and the active alarms
        }
    }
    // Gives back pages on the free list in a file with incremental auto-vacuum; without it the
    // space would just be reused by later rows. A failure here costs no data and is not recorded.
    Exec(db, "PRAGMA incremental_vacuum", nullptr);
}

// --- observer -------------------------------------------------------------------------------

void SiteStore::OnBatch(unsigned int data_id, const std::vector<rule_value>& rules) {
    std::int64_t now = NowMs();
    for (const rule_value& r : rules) {
        if (r.kind != 0 && r.kind != 1) continue;
        StoredReading reading;
        reading.time_ms = now;
        reading.data_id = data_id;
        reading.signal_id = r.signal_id;
        reading.value = r.value;
        reading.kind = r.kind == 0 ? ReadingKind::kReading : ReadingKind::kState;
        Enqueue(Write{0, std::move(reading)});
    }
}

void SiteStore::OnReport(const WebReport& report) {
    StoredReading reading;
    reading.time_ms = NowMs();
    reading.data_id = report.data_id;
    reading.signal_id = report.signal_id;
    // A digital report has no measured value, so 1.0 is stored; its kind tells it from an analog
    // report that happens to be 1.
    reading.value = report.analog ? report.value : 1.0;
    reading.kind = report.analog ? ReadingKind::kReport : ReadingKind::kDigitalReport;
    Enqueue(Write{0, std::move(reading)});
}

// Blocks the calling thread until the writer has handled the entry, unlike the other observer
// calls, which just queue. The result is not used here; a failed commit stays visible in
// last_error().
void SiteStore::OnAlarm(const AlarmEvent& event) { Journal(event, NowMs()); }

// The bytes are copied before the call returns, so the caller may reuse its buffer. A null pointer
// gives an empty payload whatever length says.
void SiteStore::OnHistory(unsigned int data_id, const std::string& device_type,
                          const unsigned char* data, unsigned int length) {
    HistoryRecord record;
    record.unix_time = static_cast<std::uint64_t>(NowMs() / 1000);
    record.data_id = data_id;
    record.device_type = device_type;
    if (data) record.payload.assign(data, data + length);
    Enqueue(Write{0, std::move(record)});
}

// Queued without waiting, so a kill may lose the latest change of a pending delay. A raise or a
// clear does not depend on this path: Commit writes the state together with the journal entry.
void SiteStore::AlarmStateChanged(const SavedAlarm& state) { Enqueue(Write{0, state}); }

// --- queries --------------------------------------------------------------------------------

std::vector<StoredReading> SiteStore::Readings(const ReadingFilter& f) const {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    std::vector<StoredReading> out;
    std::string where =
        " WHERE (?1 IS NULL OR data_id = ?1) AND (?2 IS NULL OR signal_id = ?2)"
        " AND (?3 IS NULL OR time_ms >= ?3) AND (?4 IS NULL OR time_ms <= ?4)";
    // A filter that is not set leaves its parameter unbound, which SQLite reads as NULL, and the
    // IS NULL test then lets each row pass. Numbered parameters are needed since each one appears
    // twice.
    auto bind = [&](Statement& s) {
        if (f.data_id) s.Int(1, *f.data_id);
        if (f.signal_id) s.Text(2, *f.signal_id);
        if (f.from_ms) s.Int(3, *f.from_ms);
        if (f.to_ms) s.Int(4, *f.to_ms);
    };
    std::int64_t span = 0, first = 0;
    if (f.max_points > 0) {
        Statement range(
            reader_db_,
            ("SELECT count(*), min(time_ms), max(time_ms) FROM readings" + where).c_str());
        if (!range.ok()) return out;
        bind(range);
        if (!range.Step()) return out;
        std::uint64_t count = static_cast<std::uint64_t>(range.ColInt(0));
        if (count > f.max_points) {
            first = range.ColInt(1);
            // The width counts both ends and the division rounds up, so the spans cover the whole
            // range. From 1000 to 10999 with 100 points the width is 10000 and the span 100 ms:
            // the last reading falls into (10999 - 1000) / 100 = 99, the hundredth span. Spans are
            // formed per device and signal, so a query over several signals can return up to
            // max_points for each.
            std::int64_t width = range.ColInt(2) - first + 1;
            span = std::max<std::int64_t>(1, (width + static_cast<std::int64_t>(f.max_points) - 1) /
                                                 static_cast<std::int64_t>(f.max_points));
        }
    }
    std::string sql;
    if (span > 0) {
        // SQLite takes the bare columns from the row that holds max(time_ms) of each span.
        sql = "SELECT max(time_ms), data_id, signal_id, value, kind FROM readings" + where +
              " GROUP BY data_id, signal_id, (time_ms - ?5) / ?6 ORDER BY 1, rowid";
    } else {
        sql = "SELECT time_ms, data_id, signal_id, value, kind FROM readings" + where +
              " ORDER BY time_ms, rowid";
    }
    Statement rows(reader_db_, sql.c_str());
    if (!rows.ok()) return out;
    bind(rows);
    if (span > 0) {
        rows.Int(5, first);
        rows.Int(6, span);
    }
    while (rows.Step()) {
        out.push_back(ReadingOfRow(rows));
    }
    return out;
}

std::vector<HistoryRecord> SiteStore::History(std::optional<unsigned int> data_id,
                                              std::optional<std::int64_t> from_s,
                                              std::optional<std::int64_t> to_s,
                                              std::size_t limit) const {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    std::vector<HistoryRecord> out;
    Statement rows(reader_db_,
                   "SELECT time_s, data_id, device_type, payload FROM history"
                   " WHERE (?1 IS NULL OR data_id = ?1) AND (?2 IS NULL OR time_s >= ?2)"
                   " AND (?3 IS NULL OR time_s <= ?3) ORDER BY time_s, id LIMIT ?4");
    if (!rows.ok()) return out;
    if (data_id) rows.Int(1, *data_id);
    if (from_s) rows.Int(2, *from_s);
    if (to_s) rows.Int(3, *to_s);
    // A negative LIMIT means no limit in SQLite, so a limit of 0 from the caller is turned into
    // -1; passed on as 0 it would return nothing.
    rows.Int(4, limit ? static_cast<std::int64_t>(limit) : -1);
    while (rows.Step()) {
        HistoryRecord r;
        r.unix_time = static_cast<std::uint64_t>(rows.ColInt(0));
        r.data_id = static_cast<std::uint32_t>(rows.ColInt(1));
        r.device_type = rows.ColText(2);
        r.payload = rows.ColBlob(3);
        out.push_back(std::move(r));
    }
    return out;
}

// Newest first by id, that is by order of insertion and not by time_ms, so a system clock set back
// does not reorder the entries. With a limit the result is the tail of the journal.
std::vector<JournalEntry> SiteStore::JournalEntries(const JournalFilter& f) const {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    std::vector<JournalEntry> out;
    Statement rows(reader_db_,
                   "SELECT id, time_ms, raised, data_id, signal_id, alarm_id, level, value,"
                   " meaning, info, idx FROM alarm_journal"
                   " WHERE (?1 IS NULL OR data_id = ?1) AND (?2 IS NULL OR level = ?2)"
                   " AND (?3 IS NULL OR time_ms >= ?3) AND (?4 IS NULL OR time_ms <= ?4)"
                   " ORDER BY id DESC LIMIT ?5");
    if (!rows.ok()) return out;
    if (f.data_id) rows.Int(1, *f.data_id);
    if (f.level) rows.Int(2, *f.level);
    if (f.from_ms) rows.Int(3, *f.from_ms);
    if (f.to_ms) rows.Int(4, *f.to_ms);
    rows.Int(5, f.limit ? static_cast<std::int64_t>(f.limit) : -1);
    while (rows.Step()) {
        JournalEntry j;
        j.id = rows.ColInt(0);
        j.time_ms = rows.ColInt(1);
        j.event.raised = rows.ColInt(2) != 0;
        j.event.data_id = static_cast<unsigned int>(rows.ColInt(3));
        j.event.signal_id = rows.ColText(4);
        j.event.alarm_id = rows.ColText(5);
        j.event.level = static_cast<int>(rows.ColInt(6));
        j.event.value = static_cast<float>(rows.ColReal(7));
        j.event.meaning = rows.ColText(8);
        j.event.info = rows.ColText(9);
        j.event.index = static_cast<int>(rows.ColInt(10));
        out.push_back(std::move(j));
    }
    return out;
}

// Rebuilds what the alarm evaluation needs to carry on after a restart: the active and pending
// alarms, how long each pending one had held, and when each active one was raised.
std::vector<SavedAlarm> SiteStore::LoadAlarmState() const {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    std::vector<SavedAlarm> out;
    // Delays are measured up to the last alive mark and not up to now, so the time the site was
    // down does not count as held. The mark is capped at the present for a clock that was set
    // back, and a missing or unreadable one falls back to now.
    std::int64_t alive_ms = NowMs();
    {
        Statement alive(reader_db_, "SELECT value FROM meta WHERE key='alive_ms'");
        if (alive.ok() && alive.Step()) {
            long long saved = std::strtoll(alive.ColText(0).c_str(), nullptr, 10);
            if (saved > 0) alive_ms = std::min<std::int64_t>(alive_ms, saved);
        }
    }
    Statement rows(reader_db_,
                   "SELECT data_id, signal_id, alarm_id, idx, active, pending, pending_since_ms,"
                   " level, value, meaning, info FROM alarm_state"
                   " ORDER BY data_id, signal_id, alarm_id, idx");
    if (!rows.ok()) return out;
    while (rows.Step()) {
        SavedAlarm s;
        s.event.data_id = static_cast<unsigned int>(rows.ColInt(0));
        s.event.signal_id = rows.ColText(1);
        s.event.alarm_id = rows.ColText(2);
        s.event.index = static_cast<int>(rows.ColInt(3));
        s.active = rows.ColInt(4) != 0;
        s.pending = rows.ColInt(5) != 0;
        if (s.pending)
            // In double: a damaged row must not overflow the subtraction.
            s.held_seconds = std::clamp(
                (static_cast<double>(alive_ms) - static_cast<double>(rows.ColInt(6))) / 1000.0, 0.0,
                kMaxHeldSeconds);
        s.event.level = static_cast<int>(rows.ColInt(7));
        s.event.value = static_cast<float>(rows.ColReal(8));
        s.event.meaning = rows.ColText(9);
        s.event.info = rows.ColText(10);
        s.event.raised = s.active;
        out.push_back(std::move(s));
    }
    // The raise of each active alarm, newest first: the journal's tail holds it as a rule.
    Statement raised(reader_db_,
                     "SELECT time_ms FROM alarm_journal WHERE raised = 1 AND data_id = ?1"
                     " AND signal_id = ?2 AND alarm_id = ?3 AND idx = ?4 ORDER BY id DESC LIMIT 1");
    // The alarms are already complete apart from their raise time, so a failure here returns them
    // without it.
    if (!raised.ok()) return out;
    for (SavedAlarm& s : out) {
        if (!s.active) continue;
        raised.Reset();
        raised.Int(1, s.event.data_id);
        raised.Text(2, s.event.signal_id);
        raised.Text(3, s.event.alarm_id);
        raised.Int(4, s.event.index);
        // An active alarm whose raise was cut from the journal by age finds no row and keeps the
        // default since_ms.
        if (raised.Step()) s.since_ms = raised.ColInt(0);
    }
    return out;
}

std::vector<AlarmEvent> SiteStore::ActiveAlarms() const {
    std::vector<AlarmEvent> out;
    // Must not take reader_mutex_ itself: LoadAlarmState locks it, and a second lock by the same
    // thread would hang.
    for (const SavedAlarm& s : LoadAlarmState())
        if (s.active) out.push_back(s.event);
    return out;
}

StoreCounts SiteStore::Counts() const {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    StoreCounts counts;
    // One statement reads the four counts, so they describe the same moment even while the writer
    // commits. The last one counts the rows of alarm_state, pending delays included. If it fails,
    // the counts keep their defaults.
    Statement c(reader_db_,
                "SELECT (SELECT count(*) FROM readings), (SELECT count(*) FROM history),"
                " (SELECT count(*) FROM alarm_journal), (SELECT count(*) FROM alarm_state)");
    if (c.ok() && c.Step()) {
        counts.readings = static_cast<std::uint64_t>(c.ColInt(0));
        counts.history = static_cast<std::uint64_t>(c.ColInt(1));
        counts.journal = static_cast<std::uint64_t>(c.ColInt(2));
        counts.active_alarms = static_cast<std::uint64_t>(c.ColInt(3));
    }
    return counts;
}

// Hands over one row at a time, so a large export need not fit in memory. reader_mutex_ is held
// throughout, so the callback must not query the same store. True means the rows ended or the
// callback stopped the walk by returning false; false means SQLite failed, possibly after some
// rows were delivered.
bool SiteStore::ForEachReading(const ReadingFilter& f,
                               const std::function<bool(const StoredReading&)>& each,
                               std::string* error) const {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    Statement rows(reader_db_,
                   "SELECT time_ms, data_id, signal_id, value, kind FROM readings"
                   " WHERE (?1 IS NULL OR data_id = ?1) AND (?2 IS NULL OR signal_id = ?2)"
                   " AND (?3 IS NULL OR time_ms >= ?3) AND (?4 IS NULL OR time_ms <= ?4)"
                   " ORDER BY time_ms, rowid");
    if (!rows.ok()) {
        if (error) *error = sqlite3_errmsg(reader_db_);
        return false;
    }
    if (f.data_id) rows.Int(1, *f.data_id);
    if (f.signal_id) rows.Text(2, *f.signal_id);
    if (f.from_ms) rows.Int(3, *f.from_ms);
    if (f.to_ms) rows.Int(4, *f.to_ms);
    while (true) {
        int rc = sqlite3_step(rows.get());
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) {
            if (error) *error = sqlite3_errmsg(reader_db_);
            return false;
        }
        if (!each(ReadingOfRow(rows))) return true;
    }
}

// Adds the records that are not stored yet and returns how many were added, or -1 with nothing
// added. A second import of the same file therefore adds 0.
long long SiteStore::ImportHistory(const std::vector<HistoryRecord>& records, std::string* error) {
    if (read_only_) {
        if (error) *error = "store opened for reading only";
        return -1;
    }
    // Writes still queued are committed first, so that the duplicate check can see them.
    Flush();
    std::lock_guard<std::mutex> lock(reader_mutex_);
    sqlite3* db = reader_db_;
    // Runs on the reader's connection, since writer_db_ belongs to the writer thread. The two take
    // turns through SQLite's write lock and the busy timeout, and holding reader_mutex_ keeps
    // queries out of this transaction.
    if (!Exec(db, "BEGIN IMMEDIATE", error)) return -1;
    Statement seen(db,
                   "SELECT 1 FROM history WHERE time_s = ? AND data_id = ? AND "
                   "device_type = ? AND payload = ? LIMIT 1");
    Statement add(db,
                  "INSERT INTO history(time_s, data_id, device_type, payload) "
                  "VALUES(?, ?, ?, ?)");
    long long added = 0;
    bool ok = seen.ok() && add.ok();
    for (std::size_t i = 0; ok && i < records.size(); ++i) {
        const HistoryRecord& h = records[i];
        auto time_s = static_cast<std::int64_t>(
            std::min<std::uint64_t>(h.unix_time, std::numeric_limits<std::int64_t>::max()));
        // Both statements take the same four values in the same order. The time was capped exactly
        // as Commit caps it; otherwise a record with a very large time would not match its stored
        // row and would be added again.
        for (Statement* s : {&seen, &add}) {
            s->Int(1, time_s);
            s->Int(2, h.data_id);
            s->Text(3, h.device_type);
            s->Blob(4, h.payload);
        }
        int rc = sqlite3_step(seen.get());
        sqlite3_reset(seen.get());
        sqlite3_clear_bindings(seen.get());
        // A match in all four columns is a duplicate. The query also sees rows added earlier in
        // this transaction, so a record repeated within the input is stored once.
        if (rc == SQLITE_ROW) {
            sqlite3_clear_bindings(add.get());
            continue;
        }
        ok = rc == SQLITE_DONE && add.Run();
        if (ok) ++added;
    }
    if (!ok) {
        if (error) *error = sqlite3_errmsg(db);
        Exec(db, "ROLLBACK", nullptr);
        return -1;
    }
    if (!Exec(db, "COMMIT", error)) {
        Exec(db, "ROLLBACK", nullptr);
        return -1;
    }
    return added;
}

// --- the history commands ----------------------------------------------------------------------

bool StoreSettingsOfSiteFile(const std::string& site_file, StoreSettings* out, std::string* error,
                             std::string* history_file) {
    std::string text;
    if (!ReadTextFile(site_file, &text, error)) return false;
    // "site.json" gives ".", "/srv/a/site.json" gives "/srv/a", and "/site.json" gives an empty
    // string that the next line turns into "/".
    std::string dir =
        site_file.find('/') == std::string::npos ? "." : site_file.substr(0, site_file.rfind('/'));
    if (dir.empty()) dir = "/";
    SiteConfig config;
    std::string why;
    if (!ParseSiteFile(text, SiteFilePaths{dir, dir}, &config, &why)) {
        if (error) *error = site_file + ": " + why;
        return false;
    }
    ConfigErrors errors;
    if (!ParseStoreSettings(config.store, config.site_dir, out, &errors)) {
        if (error) *error = site_file + ": " + errors.front().Line();
        return false;
    }
    if (history_file) *history_file = config.history_file;
    return true;
}

namespace {

constexpr std::int64_t kMsPerDay = 86400000;

// Days from 1970-01-01 to a proleptic Gregorian date (no time zone database involved).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4
    // * 146097 + 135080 - 719468 is 0, the first day.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // In unsigned arithmetic adding -3 wraps around and comes out right: March becomes 0, while
    // January and February become 10 and 11. The factor 153 / 5 reproduces the pattern of 31 and
    // 30 day months.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Turns a time typed by the user into UTC milliseconds. With end_of_range a date or clock time
// means its last millisecond, so that a range includes the whole day, minute or second named:
// 1970-01-02 gives 86400000 as a start and 172799999 as an end. *ms is written on success only.
bool ParseHistoryTime(const std::string& text, bool end_of_range, std::int64_t* ms,
                      std::string* error) {
    auto fail = [&] {
        if (error)
            *error = "'" + text +
                     "' is not a time (Unix seconds, or a UTC date or date and "
                     "time such as 2026-12-23 or 2026-12-23T18:40:05Z)";
        return false;
    };
    if (AllDigits(text)) {
        if (text.size() > 12) return fail();  // beyond the year 33658: a typo, not a time
        *ms = std::stoll(text) * 1000;
        return true;
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    // The trailing Z is optional and dropped before parsing; times are read as UTC with or without
    // it.
    std::string rest = text;
    if (!rest.empty() && (rest.back() == 'Z' || rest.back() == 'z')) rest.pop_back();
    enum { kDay, kMinute, kSecond } precision = kDay;
    // %n stores how many characters were read, and requiring 10 refuses short forms: 2026-1-23
    // matches the three numbers but stops at 9.
    if (std::sscanf(rest.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10)
        return fail();
    if (rest.size() > 10) {
        if (rest[10] != 'T' && rest[10] != ' ') return fail();
        std::string clock = rest.substr(11);
        int n = 0;
        if (std::sscanf(clock.c_str(), "%2d:%2d%n", &h, &mi, &n) != 2 || n != 5) return fail();
        if (clock.size() > 5) {
            int n2 = 0;
            // The total length is checked too, so anything after the seconds, such as a fraction
            // or an offset, is refused and not silently dropped.
            if (clock[5] != ':' || std::sscanf(clock.c_str() + 6, "%2d%n", &s, &n2) != 1 ||
                n2 != 2 || clock.size() != 8)
                return fail();
            precision = kSecond;
        } else {
            precision = kMinute;
        }
    }
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it is used as an index, which the order of the || terms ensures.
    // February has 29 days in the table, and the leap year test below takes the 29th away again
    // where it does not exist.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 59)
        return fail();
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return fail();
    std::int64_t day = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    *ms = day * kMsPerDay + (h * 3600 + mi * 60 + s) * 1000LL;
    if (end_of_range)
        *ms += precision == kSecond ? 999 : precision == kMinute ? 59999 : kMsPerDay - 1;
    return true;
}

// Writes UTC with milliseconds, in a form that sorts as text for four-digit years.
std::string FormatHistoryTime(std::int64_t ms) {
    // Rounds down for times before 1970 too, so the milliseconds stay between 0 and 999: -1 gives
    // second -1 and 999 ms, shown as 1969-12-31T23:59:59.999Z. Plain division would give second 0
    // and -1 ms.
    std::int64_t s = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    auto t = static_cast<std::time_t>(s);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms - s * 1000));
    return text;
}

namespace {

// These words appear in the kind column of the exported CSV, so a change here changes the export
// format.
const char* KindName(ReadingKind kind) {
    switch (kind) {
        case ReadingKind::kReading:
            return "reading";
        case ReadingKind::kState:
            return "state";
        case ReadingKind::kReport:
            return "report";
        case ReadingKind::kDigitalReport:
            return "digital_report";
    }
    return "unknown";
}

// A text field: quoted when it holds a separator, a quote or a line break; a leading
// character a spreadsheet takes for a formula is escaped with a quote mark.
std::string CsvText(const std::string& text) {
    std::string value = text;
    // The mark goes in before the test for quoting, so both can apply: =A1,"x" is written as
    // "'=A1,""x""" with its inner quotes doubled.
    if (!value.empty() && std::strchr("=+-@\t\r", value[0])) value.insert(0, "'");
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

// Writes the saved records or the readings as CSV with a header line. Returns 0 on success, 1 when
// the store or the output fails and 2 when the options contradict each other. *rows is set on
// success only and leaves out the header; lines written before a failure stay in the output.
int ExportHistoryCsv(const std::string& store_path, const HistoryExportOptions& options,
                     std::FILE* out, std::string* error, std::uint64_t* rows) {
    if (options.records && options.signal_id) {
        if (error) *error = "--signal selects readings; the saved records have no signal";
        return 2;
    }
    std::unique_ptr<SiteStore> store = SiteStore::OpenReadOnly(store_path, error);
    if (!store) return 1;
    std::uint64_t count = 0;
    bool written = true;
    // Remembers the first failed write: after it nothing more is written, and the check at the end
    // sees it even where a single result was ignored, as for the header.
    auto put = [&](const std::string& line) {
        written = written && std::fwrite(line.data(), 1, line.size(), out) == line.size();
        return written;
    };
    std::string why;
    bool queried = true;
    if (options.records) {
        put("time,data_id,device_type,payload_hex\n");
        std::optional<std::int64_t> from_s, to_s;
        // Records are stored in whole seconds, so the start is rounded up and the end down to stay
        // inside the range asked for: from 1500 ms starts at second 2, and to 1500 ms ends at
        // second 1.
        if (options.from_ms) from_s = (*options.from_ms + 999) / 1000;
        if (options.to_ms) to_s = *options.to_ms / 1000;
        static const char kHex[] = "0123456789abcdef";
        for (const HistoryRecord& r : store->History(options.data_id, from_s, to_s)) {
            std::string line = FormatHistoryTime(static_cast<std::int64_t>(r.unix_time) * 1000) +
                               "," + std::to_string(r.data_id) + "," + CsvText(r.device_type) + ",";
            for (unsigned char b : r.payload) {
                line += kHex[b >> 4];
                line += kHex[b & 15];
            }
            line += '\n';
            if (!put(line)) break;
            ++count;
        }
    } else {
        put("time,data_id,signal_id,value,kind\n");
        ReadingFilter filter;
        filter.data_id = options.data_id;
        filter.signal_id = options.signal_id;
        filter.from_ms = options.from_ms;
        filter.to_ms = options.to_ms;
        queried = store->ForEachReading(
            filter,
            [&](const StoredReading& r) {
                // Readings are floats: shown as the float they were, not its double widening.
                std::string line = FormatHistoryTime(r.time_ms) + "," + std::to_string(r.data_id) +
                                   "," + CsvText(r.signal_id) + "," +
                                   FormatNumber(static_cast<float>(r.value)) + "," +
                                   KindName(r.kind) + "\n";
                // Returning false ends the walk, which ForEachReading reports as success; the
                // failed write is found through written.
                if (!put(line)) return false;
                ++count;
                return true;
            },
            &why);
    }
    // Output is buffered, so a full disk may show up only when the buffer is flushed. This has to
    // happen before success is reported.
    if (written && std::fflush(out) != 0) written = false;
    if (!written) {
        if (error) *error = std::string("cannot write the CSV: ") + std::strerror(errno);
        return 1;
    }
    if (!queried) {
        if (error) *error = "store " + store_path + ": " + why;
        return 1;
    }
    if (rows) *rows = count;
    return 0;
}

// Copies the records of a history file into the store. Returns 0 when the file was read whole, 1
// when nothing could be imported and 3 when the file could be read just in part: the records
// before the break are imported and the reason is given in result->torn.
int ImportHistoryFile(const std::string& history_path, const StoreSettings& settings,
                      HistoryImportResult* result, std::string* error) {
    std::vector<HistoryRecord> records;
    std::string why;
    bool whole = HistoryFile::ReadAll(history_path, &records, &why);
    // Nothing to import at all: a file that cannot be read or is not a history file.
    if (!whole && records.empty() &&
        (why.find(" at byte ") == std::string::npos ||
         why.find(" at byte 0") != std::string::npos)) {
        if (error) *error = why;
        return 1;
    }
    // Opened for writing, so a store that does not exist yet is created, and the retention
    // settings apply from the first pass in Open on. The import itself then goes through
    // ImportHistory in one transaction.
    std::unique_ptr<SiteStore> store = SiteStore::Open(settings, error);
    if (!store) return 1;
    long long added = store->ImportHistory(records, &why);
    if (added < 0) {
        if (error) *error = "store " + settings.path + ": " + why;
        return 1;
    }
    HistoryImportResult r;
    r.read = records.size();
    r.added = added;
    if (!whole) r.torn = why;
    if (result) *result = r;
    return whole ? 0 : 3;
}

}  // namespace qxr::site
