#pragma once
#include <json/value.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alarm_evaluator.h"
#include "config_error.h"
#include "history_file.h"
#include "site_observer.h"

struct sqlite3;

namespace qxr::site {

/// The "store" section of a site file.
struct StoreSettings {
    /// The database file; "qxr-site.db" beside the site file unless "path" says otherwise
    /// (a relative "path" is resolved beside the site file too).
    std::string path;
    /// Rows older than this many days are deleted (0: kept whatever their age). Active
    /// alarms are never deleted. A year by default: a unit must not fill its disk unasked.
    double retention_days = 365;
    /// Oldest readings and history records are deleted while they exceed this many MiB (0: no
    /// cap). The alarm journal, the alarm state and the uplink's spool in the same file are
    /// neither counted nor cut for size.
    double max_size_mb = 256;
};

/// Checks a "store" section (an object, or null for the defaults): known keys (with a
/// did-you-mean), types and ranges. Fills *out with the defaults for what is absent; false
/// when an error was appended to *errors (paths like "store.retention_days").
bool ParseStoreSettings(const Json::Value& section, const std::string& site_dir, StoreSettings* out,
                        ConfigErrors* errors);

/// What a reading row came from.
enum class ReadingKind : int {
    kReading = 0,        ///< an analog record of a device's batch
    kState = 1,          ///< an alarm-state record of a device's batch (value 1 or 0)
    kReport = 2,         ///< an analog report the web service received
    kDigitalReport = 3,  ///< a digital report (no value: stored as 1)
};

struct StoredReading {
    std::int64_t time_ms = 0;  ///< Unix time in milliseconds
    unsigned int data_id = 0;
    std::string signal_id;
    double value = 0.0;
    ReadingKind kind = ReadingKind::kReading;
};

/// One entry of the alarm journal: a raise or a clear, as it happened.
struct JournalEntry {
    std::int64_t id = 0;       ///< ascending in the order the transitions were journalled
    std::int64_t time_ms = 0;  ///< Unix time in milliseconds
    AlarmEvent event;
};

/// A filter of the alarm journal; every member optional.
struct JournalFilter {
    std::optional<unsigned int> data_id;
    std::optional<int> level;
    std::optional<std::int64_t> from_ms;  ///< inclusive
    std::optional<std::int64_t> to_ms;    ///< inclusive
    std::size_t limit = 1000;             ///< newest first, at most this many
};

/// A filter of the readings; every member optional.
struct ReadingFilter {
    std::optional<unsigned int> data_id;
    std::optional<std::string> signal_id;
    std::optional<std::int64_t> from_ms;  ///< inclusive
    std::optional<std::int64_t> to_ms;    ///< inclusive
    /// 0: every row. Otherwise, when more rows match, the time range is cut into this many
    /// equal spans and the latest row of each span is kept (a real sample, not a mean).
    std::size_t max_points = 0;
};

struct StoreCounts {
    std::uint64_t readings = 0;
    std::uint64_t history = 0;
    std::uint64_t journal = 0;
    std::uint64_t active_alarms = 0;  ///< rows of active or pending alarms
};

/// The site's store: one SQLite database in WAL mode holding
///  - readings: every checked record of the devices' batches and every web report;
///  - history: the records devices save through SaveDeviceHistory (their bytes as given);
///  - alarm_journal: every raise and clear with device, signal, alarm id, level, value, time
///    and meaning;
///  - alarm_state: the alarms active or pending (with how long their delay has held), so a
///    restarted site carries on where it stopped;
///  - meta: the schema version and the last time the site was known alive.
///
/// Writes are queued to a writer thread that commits them in batched transactions (at least
/// every 200 ms while there is work). What a SIGKILL can lose: readings and history records
/// queued in the last 200 ms. An alarm transition is never lost: OnAlarm / Journal return
/// only once it is committed, and its journal entry and the alarm's new state are one
/// transaction. Pending-delay changes are committed with the next batch (at most 200 ms)
/// and always before the journal entry of the transition they lead to.
/// Power loss can lose no committed transaction either: commits are synchronous (fsync).
///
/// Thread-safe. Queries run on their own connection and see what is committed.
class SiteStore : public SiteObserver, public AlarmStateSink {
  public:
    /// Opens or creates the database. nullptr with *error (one line naming the path and
    /// the cause) when it cannot be opened or created, is not a database of this store
    /// (for example a site file), or fails its quick integrity check.
    static std::unique_ptr<SiteStore> Open(const StoreSettings& settings, std::string* error);
    /// Opens an existing database for queries only (history export). Same errors, plus a
    /// missing file; nothing is created or written.
    static std::unique_ptr<SiteStore> OpenReadOnly(const std::string& path, std::string* error);

    /// Commits what is queued, records the time, closes. Never throws.
    ~SiteStore() override;
    SiteStore(const SiteStore&) = delete;
    SiteStore& operator=(const SiteStore&) = delete;

    const std::string& path() const { return settings_.path; }

    // --- writes (queued; a read-only store ignores them and counts them as refused) -------
    void AddReading(const StoredReading& reading);
    void AddReadings(const std::vector<StoredReading>& readings);
    /// Queues one history record; its time is record.unix_time (seconds).
    void AddHistory(const HistoryRecord& record);
    /// Journals one transition, with the alarm's state (raised: active, its delay done;
    /// cleared: gone) in the same transaction, and returns once it is committed (true), or
    /// false with *error when the database refused it.
    bool Journal(const AlarmEvent& event, std::int64_t time_ms, std::string* error = nullptr);
    /// Waits until everything queued before the call is committed. false when a write
    /// failed since the store was opened (last_error() says which).
    bool Flush();
    /// Deletes by age and by size now (the writer also does this every minute).
    void EnforceRetention();

    // --- queries ----------------------------------------------------------------------------
    /// Readings matching filter, oldest first.
    std::vector<StoredReading> Readings(const ReadingFilter& filter) const;
    /// Calls each with every reading matching filter (max_points is ignored), oldest first,
    /// without holding them all in memory; stops early when each returns false. false when
    /// the query failed (*error says why).
    bool ForEachReading(const ReadingFilter& filter,
                        const std::function<bool(const StoredReading&)>& each,
                        std::string* error = nullptr) const;
    /// History records of a device (all devices when data_id is empty) between the times
    /// (seconds, inclusive), oldest first, at most limit (0: all).
    std::vector<HistoryRecord> History(std::optional<unsigned int> data_id,
                                       std::optional<std::int64_t> from_s,
                                       std::optional<std::int64_t> to_s,
                                       std::size_t limit = 0) const;
    std::vector<JournalEntry> JournalEntries(const JournalFilter& filter) const;
    /// The alarms active at the last committed change, in key order.
    std::vector<AlarmEvent> ActiveAlarms() const;
    /// The saved alarm state for AlarmEvaluator::Restore: active and pending alarms, a
    /// pending one with the time its delay had held when the site was last known alive
    /// (time the site was down does not count: nobody saw the condition then).
    std::vector<SavedAlarm> LoadAlarmState() const;
    StoreCounts Counts() const;
    /// Adds history records of another source (the old history file) in one transaction,
    /// after what is queued. A record already stored (same time, device, type and bytes)
    /// is skipped, so an import can be run again. The number added, or -1 with *error.
    long long ImportHistory(const std::vector<HistoryRecord>& records, std::string* error);
    /// The first write error since the store was opened ("" when none).
    std::string last_error() const;

    // --- SiteObserver -----------------------------------------------------------------------
    void OnBatch(unsigned int data_id, const std::vector<rule_value>& rules) override;
    void OnReport(const WebReport& report) override;
    void OnAlarm(const AlarmEvent& event) override;
    void OnHistory(unsigned int data_id, const std::string& device_type, const unsigned char* data,
                   unsigned int length) override;

    // --- AlarmStateSink: queued, called under the evaluator's lock --------------------------
    void AlarmStateChanged(const SavedAlarm& state) override;

    /// Unix time now in milliseconds.
    static std::int64_t NowMs();

  private:
    struct Write;
    SiteStore(StoreSettings settings, bool read_only);
    bool OpenConnections(std::string* error);
    std::uint64_t Enqueue(Write write);
    void WaitCommitted(std::uint64_t sequence);
    void WriterLoop();
    bool Commit(std::vector<Write>& batch, std::string* error);
    void Retain();
    void SetError(const std::string& error);

    StoreSettings settings_;
    bool read_only_ = false;
    sqlite3* writer_db_ = nullptr;  // the writer thread's connection
    sqlite3* reader_db_ = nullptr;  // queries, behind reader_mutex_
    mutable std::mutex reader_mutex_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;       // the writer: work or stop
    std::condition_variable committed_;  // waiters: a batch committed
    std::condition_variable room_;       // producers: the queue has room again
    std::vector<Write> queue_;
    std::uint64_t queued_sequence_ = 0;     // sequence of the last queued write
    std::uint64_t committed_sequence_ = 0;  // every write up to this one is done
    bool urgent_ = false;
    bool stopping_ = false;
    bool retain_now_ = false;
    std::string error_;
    std::set<std::uint64_t> failed_journal_;  // journal writes of batches that failed
    std::thread writer_;
};

// --- the history commands ----------------------------------------------------------------------

/// The store settings of a site file (its "store" section, paths beside the file), and its
/// history file when history_file is given. false with *error (one line) when the file
/// cannot be read or parsed, or the section is wrong.
bool StoreSettingsOfSiteFile(const std::string& site_file, StoreSettings* out, std::string* error,
                             std::string* history_file = nullptr);

/// A time argument of the history commands, as Unix milliseconds: Unix seconds ("1766500000"),
/// a UTC date ("2026-12-23") or date and time ("2026-12-23T18:40", "2026-12-23 18:40:05",
/// optionally ending in "Z"). A date alone is its first millisecond, or its last when
/// end_of_range. false with *error when the text is none of these.
bool ParseHistoryTime(const std::string& text, bool end_of_range, std::int64_t* ms,
                      std::string* error);

/// "2026-12-23T18:40:05.120Z": Unix milliseconds as UTC.
std::string FormatHistoryTime(std::int64_t ms);

/// What `history export` writes.
struct HistoryExportOptions {
    std::optional<unsigned int> data_id;
    std::optional<std::string> signal_id;  ///< readings only
    std::optional<std::int64_t> from_ms;   ///< inclusive
    std::optional<std::int64_t> to_ms;     ///< inclusive
    /// false: the readings, as "time,data_id,signal_id,value,kind" (kind: reading, state,
    /// report or digital_report). true: the records the devices saved, as
    /// "time,data_id,device_type,payload_hex".
    bool records = false;
};

/// Writes the CSV of the store at store_path (opened for reading only) to out, oldest row
/// first, after a header line. 0 when written (*rows, when given, the number of rows);
/// 1 with *error (one line) when the store cannot be opened or read, or out cannot be
/// written; 2 for options that do not go together (a signal with records).
int ExportHistoryCsv(const std::string& store_path, const HistoryExportOptions& options,
                     std::FILE* out, std::string* error, std::uint64_t* rows = nullptr);

/// What `history import` did.
struct HistoryImportResult {
    std::size_t read = 0;  ///< whole records read from the file
    long long added = 0;   ///< of them, not in the store before
    std::string torn;      ///< non-empty: where reading stopped (the records before it count)
};

/// Imports the old history file at history_path into the store of settings (created when
/// missing). 0 when every record was read; 3 when reading stopped at a torn or damaged
/// record (the records before it are imported; result->torn says where); 1 with *error when
/// the file is not a history file or cannot be read, or the store cannot be opened or written.
int ImportHistoryFile(const std::string& history_path, const StoreSettings& settings,
                      HistoryImportResult* result, std::string* error);

}  // namespace qxr::site
