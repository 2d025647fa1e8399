/*
 * Keeps outgoing messages in an SQLite table until they are reported delivered. Open prepares the
 * statements and restores the counters from the file, Write adds and removes messages in one
 * transaction, and ReadAfter lists what is waiting in order of seq. The counters in memory mirror
 * the file and change only after a commit. Before a successful Open, Write fails and ReadAfter
 * returns nothing. There is no locking here and the connection is opened without SQLite's own, so
 * calls must not overlap between threads.
 */
#include "uplink_spool.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace qxr::site {

UplinkSpool::~UplinkSpool() { Close(); }

// Statements are finalized before the connection, because sqlite3_close refuses to close while any
// remain. Finalizing null does nothing and all pointers are cleared, so Close may run twice or
// clean up after a half-finished Open.
void UplinkSpool::Close() {
    for (sqlite3_stmt* s : {insert_, remove_, supersede_, drop_oldest_, read_, meta_})
        sqlite3_finalize(s);
    insert_ = remove_ = supersede_ = drop_oldest_ = read_ = meta_ = nullptr;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

// error may be null when the caller does not need the text. SQLite allocates the message, so it is
// copied and then freed here.
bool UplinkSpool::Exec(const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    if (error) *error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

// Returns null on failure and leaves the reason in sqlite3_errmsg. The persistent flag tells
// SQLite that the statement will be kept and reused for long.
sqlite3_stmt* UplinkSpool::Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK)
        return nullptr;
    return statement;
}

bool UplinkSpool::Open(const std::string& path, std::uint64_t max_bytes, std::string* error) {
    // SQLite's memory statistics take one process-wide lock on every allocation, which the
    // spools of many connections then queue on. Only possible before SQLite's first use: a
    // process that used it already keeps its setting.
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    Close();
    max_bytes_ = max_bytes;
    // SQLite usually hands back a connection even when opening fails. It holds the error text and
    // must still be closed.
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        *error = "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        Close();
        return false;
    }
    // Waits up to five seconds for a lock held by another connection, such as the store's, before
    // a call fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // WAL keeps a committed message through a crash of the process, and lets the store's
    // own connection write the same file meanwhile. A file the spool creates first gets the
    // store's incremental vacuum, which only a new file can take.
    std::string why;
    // Mirrors the synchronous=NORMAL set below; Write compares against it to decide whether the
    // mode must change.
    full_sync_ = false;
    if (!Exec("PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
              "CREATE TABLE IF NOT EXISTS uplink_spool(seq INTEGER PRIMARY KEY, kind INTEGER "
              "NOT NULL, qos INTEGER NOT NULL, retain INTEGER NOT NULL, topic TEXT NOT NULL, "
              "payload BLOB NOT NULL, size INTEGER NOT NULL);"
              "CREATE INDEX IF NOT EXISTS uplink_spool_kind ON uplink_spool(kind, seq);"
              "CREATE TABLE IF NOT EXISTS uplink_meta(key TEXT PRIMARY KEY, value INTEGER NOT "
              "NULL);",
              &why)) {
        *error = path + ": " + why;
        Close();
        return false;
    }
    insert_ = Prepare(
        "INSERT OR REPLACE INTO uplink_spool(seq, kind, qos, retain, topic, payload, size) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)");
    remove_ = Prepare("DELETE FROM uplink_spool WHERE seq = ? RETURNING size");
    // The numbers compared with kind here and below are stored SpoolClass values. Renumbering the
    // enum would break these statements and misread the rows of existing files.
    supersede_ = Prepare("DELETE FROM uplink_spool WHERE kind = 2 AND topic = ? RETURNING size");
    drop_oldest_ = Prepare(
        "DELETE FROM uplink_spool WHERE seq IN (SELECT seq FROM uplink_spool WHERE kind = 0 "
        "ORDER BY seq LIMIT ?) RETURNING size");
    read_ = Prepare(
        "SELECT seq, kind, qos, retain, topic, payload FROM uplink_spool WHERE seq > ? "
        "ORDER BY seq LIMIT ?");
    meta_ = Prepare("INSERT OR REPLACE INTO uplink_meta(key, value) VALUES(?, ?)");
    if (!insert_ || !remove_ || !supersede_ || !drop_oldest_ || !read_ || !meta_) {
        *error = path + ": " + sqlite3_errmsg(db_);
        Close();
        return false;
    }
    sqlite3_stmt* q = Prepare(
        "SELECT (SELECT count(*) FROM uplink_spool), (SELECT coalesce(sum(size), 0) FROM "
        "uplink_spool), (SELECT coalesce(max(seq), 0) FROM uplink_spool), (SELECT "
        "coalesce(max(value), 0) FROM uplink_meta WHERE key = 'next_seq'), (SELECT "
        "coalesce(max(value), 0) FROM uplink_meta WHERE key = 'dropped')");
    if (!q || sqlite3_step(q) != SQLITE_ROW) {
        *error = path + ": " + sqlite3_errmsg(db_);
        sqlite3_finalize(q);
        Close();
        return false;
    }
    pending_ = static_cast<std::uint64_t>(sqlite3_column_int64(q, 0));
    bytes_ = static_cast<std::uint64_t>(sqlite3_column_int64(q, 1));
    std::uint64_t max_seq = static_cast<std::uint64_t>(sqlite3_column_int64(q, 2));
    std::uint64_t stored_next = static_cast<std::uint64_t>(sqlite3_column_int64(q, 3));
    dropped_ = static_cast<std::uint64_t>(sqlite3_column_int64(q, 4));
    sqlite3_finalize(q);
    // The stored value matters when the table is empty. If messages up to 41 were all delivered,
    // max_seq is 0 but next_seq is 42, so numbering goes on at 42. Starting again at 1 would make
    // consumers take new messages for duplicates.
    next_seq_ = std::max<std::uint64_t>({1, max_seq + 1, stored_next});
    return true;
}

// Applies the whole batch or none of it: on false the rows and counters are as before, and the
// same batch can be passed again. Removals go first, so the space they free counts before the
// bound is applied. Each added seq must be new to the table, since a replaced row would be counted
// twice.
bool UplinkSpool::Write(const std::vector<SpoolMessage>& added,
                        const std::vector<std::uint64_t>& delivered, std::string* error) {
    if (!db_) {
        *error = "the spool is not open";
        return false;
    }
    if (added.empty() && delivered.empty()) return true;
    // Work is done on copies, so a rollback leaves no counters to undo.
    std::uint64_t pending = pending_, bytes = bytes_, dropped = dropped_;
    // Each removal reports the size it freed, so the bound is kept without a scan.
    auto removed = [&](sqlite3_stmt* statement) {
        int rc;
        // A seq that is no longer in the table returns no row, so reporting it delivered again
        // changes no counter.
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            --pending;
            bytes -= static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
        }
        sqlite3_reset(statement);
        return rc == SQLITE_DONE;
    };
    // The error text is copied before the rollback, which would replace it.
    auto fail = [&] {
        *error = sqlite3_errmsg(db_);
        Exec("ROLLBACK", nullptr);
        return false;
    };
    // A process crash loses no commit in either mode; a power cut could lose the last
    // commits of NORMAL. Alarms, states and replies are synced as the store syncs its
    // journal; readings alone are not worth a sync each.
    bool durable = std::any_of(added.begin(), added.end(), [](const SpoolMessage& m) {
        return m.kind != SpoolClass::kReading;
    });
    // SQLite does not allow this mode to change inside a transaction, so it is set before BEGIN. A
    // batch with removals only counts as not durable.
    if (durable != full_sync_) {
        if (!Exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", error))
            return false;
        full_sync_ = durable;
    }
    // Takes the write lock at once, so any wait for another writer happens here and not halfway
    // through the batch.
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    for (std::uint64_t seq : delivered) {
        sqlite3_bind_int64(remove_, 1, static_cast<sqlite3_int64>(seq));
        if (!removed(remove_)) return fail();
    }
    for (const SpoolMessage& m : added) {
        // Only the newest message of a topic is kept for this class, also when one batch holds
        // several. The delete has to come before the insert, or it would remove the new row as
        // well.
        if (m.kind == SpoolClass::kLatest) {
            sqlite3_bind_text(supersede_, 1, m.topic.data(), static_cast<int>(m.topic.size()),
                              SQLITE_STATIC);
            if (!removed(supersede_)) return fail();
        }
        // Only topic and payload bytes count towards the bound, so the database file itself can
        // grow larger.
        std::uint64_t size = m.topic.size() + m.payload.size();
        sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(m.seq));
        sqlite3_bind_int(insert_, 2, static_cast<int>(m.kind));
        sqlite3_bind_int(insert_, 3, m.qos);
        sqlite3_bind_int(insert_, 4, m.retain ? 1 : 0);
        sqlite3_bind_text(insert_, 5, m.topic.data(), static_cast<int>(m.topic.size()),
                          SQLITE_STATIC);
        sqlite3_bind_blob(insert_, 6, m.payload.data(), static_cast<int>(m.payload.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(insert_, 7, static_cast<sqlite3_int64>(size));
        int rc = sqlite3_step(insert_);
        sqlite3_reset(insert_);
        if (rc != SQLITE_DONE) return fail();
        ++pending;
        bytes += size;
    }
    // Runs after the inserts, so readings of this very batch can be dropped too. With a bound of
    // 1000 and 13 messages of 1300 bytes in total, the average is 100 and the 3 oldest readings
    // go. If those freed only 150 bytes, 1150 remain in 10 messages, and the next pass drops one
    // more.
    while (bytes > max_bytes_) {
        std::uint64_t before = pending;
        // As many of the oldest readings as the excess needs at the average size, at least
        // one: the bound is kept without dropping more than it takes.
        std::uint64_t average = pending ? std::max<std::uint64_t>(1, bytes / pending) : 1;
        std::uint64_t count = std::max<std::uint64_t>(1, (bytes - max_bytes_) / average);
        sqlite3_bind_int64(drop_oldest_, 1, static_cast<sqlite3_int64>(count));
        if (!removed(drop_oldest_)) return fail();
        if (pending == before) break;  // only kept messages left: they stay, over the bound
        dropped += before - pending;
    }
    // Saved in the same transaction as the messages, so the file never holds a seq at or above its
    // own next_seq.
    std::uint64_t next = next_seq_;
    for (const SpoolMessage& m : added) next = std::max(next, m.seq + 1);
    for (auto [key, value] :
         {std::pair<const char*, std::uint64_t>{"next_seq", next}, {"dropped", dropped}}) {
        sqlite3_bind_text(meta_, 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_int64(meta_, 2, static_cast<sqlite3_int64>(value));
        int rc = sqlite3_step(meta_);
        sqlite3_reset(meta_);
        if (rc != SQLITE_DONE) return fail();
    }
    // A failed commit can leave the transaction open, and the next BEGIN would then fail; the
    // rollback ends it.
    if (!Exec("COMMIT", error)) {
        Exec("ROLLBACK", nullptr);
        return false;
    }
    pending_ = pending;
    bytes_ = bytes;
    dropped_ = dropped;
    next_seq_ = next;
    return true;
}

// Returns at most limit messages with a seq above after, lowest first, so passing the last seq
// received continues the list. Nothing is removed. A failing step ends the list just as the last
// row does.
std::vector<SpoolMessage> UplinkSpool::ReadAfter(std::uint64_t after, std::size_t limit) {
    std::vector<SpoolMessage> out;
    if (!db_ || limit == 0) return out;
    sqlite3_bind_int64(read_, 1, static_cast<sqlite3_int64>(after));
    sqlite3_bind_int64(read_, 2, static_cast<sqlite3_int64>(limit));
    while (sqlite3_step(read_) == SQLITE_ROW) {
        SpoolMessage m;
        m.seq = static_cast<std::uint64_t>(sqlite3_column_int64(read_, 0));
        m.kind = static_cast<SpoolClass>(sqlite3_column_int(read_, 1));
        m.qos = sqlite3_column_int(read_, 2);
        m.retain = sqlite3_column_int(read_, 3) != 0;
        m.topic.assign(reinterpret_cast<const char*>(sqlite3_column_text(read_, 4)),
                       static_cast<std::size_t>(sqlite3_column_bytes(read_, 4)));
        const void* blob = sqlite3_column_blob(read_, 5);
        int length = sqlite3_column_bytes(read_, 5);
        // SQLite returns a null pointer for an empty blob, so an empty payload is left as the
        // empty string.
        if (blob && length > 0) m.payload.assign(static_cast<const char*>(blob), length);
        out.push_back(std::move(m));
    }
    // Ends the read transaction; left open, it would keep the WAL from being fully checkpointed
    // and reset.
    sqlite3_reset(read_);
    return out;
}

}  // namespace qxr::site
