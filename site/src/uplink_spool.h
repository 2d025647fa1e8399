#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qxr::site {

/// How the spool treats a message when it is full or superseded.
enum class SpoolClass : int {
    kReading = 0,  ///< the oldest readings are dropped (and counted) beyond the bound
    kKept = 1,     ///< alarms, states, replies: never dropped
    kLatest = 2,   ///< retained state: a newer message of the same topic replaces it
};

/// One message waiting for the broker's acknowledgement, in sequence order.
struct SpoolMessage {
    std::uint64_t seq = 0;
    SpoolClass kind = SpoolClass::kReading;
    int qos = 1;
    bool retain = false;
    std::string topic;
    std::string payload;
};

/// The uplink's write-ahead spool: every message is written here before it is published and
/// removed once the broker has acknowledged it, so an outage or a restart loses nothing.
/// A table of its own in the store's database file, on a connection of its own (WAL, so the
/// store's connection is not blocked). The per-unit sequence number lives here too, so it
/// keeps rising across restarts. Not thread-safe: one owner thread.
class UplinkSpool {
  public:
    UplinkSpool() = default;
    ~UplinkSpool();
    UplinkSpool(const UplinkSpool&) = delete;
    UplinkSpool& operator=(const UplinkSpool&) = delete;

    /// Opens or creates the spool in the file at path, bounded to max_bytes of topics and
    /// payloads. false with *error when the file cannot be opened or is not a database.
    bool Open(const std::string& path, std::uint64_t max_bytes, std::string* error);

    /// The sequence number the next appended message gets (1 on a new spool).
    std::uint64_t next_seq() const { return next_seq_; }
    /// Takes the next sequence number; it is kept by the next Write.
    std::uint64_t TakeSeq() { return next_seq_++; }

    /// In one transaction: removes the delivered sequence numbers, appends added (whose seq
    /// came from TakeSeq), replaces older kLatest messages of the same topics, then drops the
    /// oldest readings while over the bound. false with *error (nothing changed) when the
    /// database refuses; the caller keeps its messages and tries again.
    bool Write(const std::vector<SpoolMessage>& added, const std::vector<std::uint64_t>& delivered,
               std::string* error);

    /// Up to limit messages with seq > after, in sequence order.
    std::vector<SpoolMessage> ReadAfter(std::uint64_t after, std::size_t limit);

    std::uint64_t pending() const { return pending_; }  ///< messages in the spool
    std::uint64_t bytes() const { return bytes_; }      ///< their topics and payloads
    std::uint64_t dropped() const { return dropped_; }  ///< readings dropped, ever

  private:
    bool Exec(const char* sql, std::string* error);
    sqlite3_stmt* Prepare(const char* sql);
    void Close();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    sqlite3_stmt* supersede_ = nullptr;
    sqlite3_stmt* drop_oldest_ = nullptr;
    sqlite3_stmt* read_ = nullptr;
    sqlite3_stmt* meta_ = nullptr;
    std::uint64_t max_bytes_ = 0;
    std::uint64_t next_seq_ = 1;
    std::uint64_t pending_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
    bool full_sync_ = false;  // PRAGMA synchronous is FULL (else NORMAL)
};

}  // namespace qxr::site
