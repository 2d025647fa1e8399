#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace qxr::site {

/// One history record as stored.
struct HistoryRecord {
    std::uint64_t unix_time = 0;   ///< seconds since 1970-01-01 00:00:00 UTC
    std::uint32_t data_id = 0;
    std::string device_type;
    std::vector<unsigned char> payload;
};

/// The host's history file: records appended in a length-prefixed binary format, flushed
/// after each record so that a crash loses at most the record being written.
///
/// Format (all integers little-endian):
///   file   := magic record*
///   magic  := the 8 bytes "QXRHIST1"
///   record := u32 body_length, body            (body_length = bytes of body, at most 16 MiB)
///   body   := u64 unix_time, u32 data_id,
///             u16 type_length, type bytes,      (the device type text, at most 65535 bytes)
///             u32 payload_length, payload bytes (the bytes the driver handed over)
/// body_length = 8 + 4 + 2 + type_length + 4 + payload_length.
class HistoryFile {
public:
    static constexpr std::uint32_t kMaxBody = 16u * 1024u * 1024u;

    explicit HistoryFile(std::string path) : path_(std::move(path)) {}
    ~HistoryFile();
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    /// Opens the file for appending (done by the first Append otherwise): a new or empty file
    /// gets the magic, a file that is there must start with it. false with *error set when the
    /// folder is missing, the file cannot be opened or written, or holds something else (a
    /// site file given as history file is left untouched).
    bool Open(std::string* error);

    /// Appends one record (opening the file as Open does when it is not open). false with
    /// *error set when the file cannot be opened or written, or when the type or payload is
    /// too long for the format; the file is then left as it was before the call when possible.
    bool Append(const HistoryRecord& record, std::string* error);

    /// Reads every record of a history file. false with *error naming the byte offset of the
    /// first record that is cut short or inconsistent; the records before it are in *out.
    static bool ReadAll(const std::string& path, std::vector<HistoryRecord>* out,
                        std::string* error);
    /// ReadAll on bytes already in memory (a whole file, magic first); name starts *error.
    static bool Parse(const unsigned char* data, std::size_t size, const std::string& name,
                      std::vector<HistoryRecord>* out, std::string* error);
    /// One record as Append writes it (length prefix included). false with *error when the
    /// type or payload is too long for the format.
    static bool Encode(const HistoryRecord& record, std::vector<unsigned char>* bytes,
                       std::string* error);

    const std::string& path() const { return path_; }

private:
    bool OpenLocked(std::string* error);

    std::string path_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

}  // namespace qxr::site
