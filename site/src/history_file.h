#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace qxr::site {

/// One history record as stored.
struct HistoryRecord {
    std::uint64_t unix_time = 0;  ///< seconds since 1970-01-01 00:00:00 UTC
    std::uint32_t data_id = 0;
    std::string device_type;
    std::vector<unsigned char> payload;
};

/// The host's history file: records appended in a length-prefixed binary format, flushed
/// after each record (to the operating system, not synced to the disk) so that a crash of
/// the program loses at most the record being written. A power cut can leave a torn last
/// record: the reader stops before it, and the writer cuts it off before appending.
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

    /// Opens the file for appending, creating it with the magic when it is missing or empty.
    /// An existing file is checked first:
    ///  - not a history file (no magic): false with *error, and the file is not touched;
    ///  - a torn tail (the last record cut short, as a power cut leaves it): the tail is cut
    ///    off, so that new records follow the last whole one; *notice says so;
    ///  - a damaged record before the end (a length or field that cannot be): the file is
    ///    renamed to "<path>.damaged-<unix time>" and a new one started; *notice says so.
    /// false with *error also when the file or its folder cannot be opened or created.
    /// Idempotent; Append calls it when it was not called (its notice is then lost).
    bool Open(std::string* notice, std::string* error);
    /// Open without the notice.
    bool Open(std::string* error) { return Open(nullptr, error); }

    /// Appends one record (opening the file first, see Open). false with *error set when the
    /// file cannot be opened or written, or when the type or payload is too long for the
    /// format; the file is then left as it was before the call when possible.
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
    bool OpenLocked(std::string* notice, std::string* error);

    std::string path_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

}  // namespace qxr::site
