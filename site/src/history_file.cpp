/*
 * Reads and appends a binary history file: a magic, then records that each carry their length in
 * front. ScanRecords is the single parser, fed from a file or from memory, and its Scan tells how
 * the data ended and how far the whole records reach. OpenLocked uses that offset to cut a torn
 * tail, or moves a damaged file aside, before anything is appended; ReadAll and Parse let Report
 * turn it into an error. Append opens the file when needed and holds the mutex over opening and
 * writing, so records from several threads do not mix.
 */
#include "history_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qxr::site {
namespace {

// Eight characters without a terminator, so sizeof is exactly the length in the file.
constexpr char kMagic[8] = {'Q', 'X', 'R', 'H', 'I', 'S', 'T', '1'};
// The body with an empty type and payload: 8 bytes of time, 4 of data id, 2 of type length and 4
// of payload length make 18.
constexpr std::uint32_t kMinBody = 8 + 4 + 2 + 4;

// Writes the lowest byte first whatever the host's byte order: 26 in 4 bytes becomes 1A 00 00 00.
void PutLe(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

std::uint64_t GetLe(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    // Starts at the highest byte, so that in[0] ends up lowest: 1A 00 00 00 gives 26 again.
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

/// How a scan of a history file ended.
struct Scan {
    enum End { kClean, kNotHistory, kTorn, kDamaged } end = kClean;
    std::uint64_t whole = 0;  ///< bytes up to the end of the last whole record (or the magic)
    const char* what = "";    ///< the cause, for kTorn and kDamaged
};

/// Bytes of an open file, read as they are needed.
class FileReader {
  public:
    explicit FileReader(std::FILE* file) : file_(file) {}
    std::size_t Read(unsigned char* to, std::size_t n) { return std::fread(to, 1, n, file_); }
    bool Holds(std::size_t) const { return true; }  // unknown until read

  private:
    std::FILE* file_;
};

/// Bytes already in memory.
class BufferReader {
  public:
    BufferReader(const unsigned char* data, std::size_t size) : data_(data), left_(size) {}
    std::size_t Read(unsigned char* to, std::size_t n) {
        // A request past the end is shortened like fread does, which is how the scan notices the
        // end of the data.
        n = std::min(n, left_);
        // An empty buffer may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (n > 0) std::memcpy(to, data_, n);
        data_ += n;
        left_ -= n;
        return n;
    }
    bool Holds(std::size_t n) const { return n <= left_; }

  private:
    const unsigned char* data_;
    std::size_t left_;
};

/// Reads records one by one, so that a large file is never held in memory at once. A torn
/// tail is a record (or its length, or the magic) cut short by the end of the file; any
/// other inconsistency is damage, after which nothing can be trusted to be a record.
template <typename Reader>
Scan ScanRecords(Reader& reader, std::vector<HistoryRecord>* out) {
    Scan scan;
    unsigned char magic[sizeof kMagic];
    std::size_t got = reader.Read(magic, sizeof magic);
    if (got == 0) return scan;  // empty: the magic is written before the first record
    // Compares only the bytes that were read, so a file holding just "QXR" counts as a torn magic
    // and not as a foreign file.
    if (std::memcmp(magic, kMagic, got) != 0) {
        scan.end = Scan::kNotHistory;
        return scan;
    }
    if (got < sizeof magic) {
        scan.end = Scan::kTorn;
        scan.what = "magic cut short";
        return scan;
    }
    scan.whole = sizeof kMagic;
    std::vector<unsigned char> body;
    while (true) {
        unsigned char length[4];
        got = reader.Read(length, sizeof length);
        // Nothing left at a record boundary is the regular end, and scan.end is still kClean.
        if (got == 0) return scan;
        if (got < sizeof length) {
            scan.end = Scan::kTorn;
            scan.what = "record length cut short";
            return scan;
        }
        std::uint64_t size = GetLe(length, 4);
        // Tested before the body is allocated, so a wild length cannot ask for a huge buffer. The
        // lower bound also guarantees that the fixed fields read below lie inside the body.
        if (size > HistoryFile::kMaxBody || size < kMinBody) {
            scan.end = Scan::kDamaged;
            scan.what = "record length out of range";
            return scan;
        }
        // Data in memory can refuse a length that exceeds it before allocating; for a file the
        // short read below finds the same fault.
        if (!reader.Holds(size)) {
            scan.end = Scan::kTorn;
            scan.what = "record cut short";
            return scan;
        }
        body.resize(size);
        if (reader.Read(body.data(), size) != size) {
            scan.end = Scan::kTorn;
            scan.what = "record cut short";
            return scan;
        }
        const unsigned char* p = body.data();
        std::size_t type_length = GetLe(p + 12, 2);
        // Must hold before the payload length is read, since its position depends on type_length.
        if (14 + type_length + 4 > size) {
            scan.end = Scan::kDamaged;
            scan.what = "device type longer than its record";
            return scan;
        }
        std::size_t payload_length = GetLe(p + 14 + type_length, 4);
        // The parts must fill the body exactly: a type of 3 bytes and a payload of 5 need a size
        // of 14 + 3 + 4 + 5 = 26.
        if (14 + type_length + 4 + payload_length != size) {
            scan.end = Scan::kDamaged;
            scan.what = "payload length does not match the record length";
            return scan;
        }
        // Without out the scan only checks. With it, the records before a fault stay in the
        // vector.
        if (out) {
            HistoryRecord record;
            record.unix_time = GetLe(p, 8);
            record.data_id = static_cast<std::uint32_t>(GetLe(p + 8, 4));
            record.device_type.assign(reinterpret_cast<const char*>(p + 14), type_length);
            const unsigned char* payload = p + 18 + type_length;
            record.payload.assign(payload, payload + payload_length);
            out->push_back(std::move(record));
        }
        // The length field is not part of size: a first record with a body of 26 moves whole from
        // 8 to 38.
        scan.whole += 4 + size;
    }
}

}  // namespace

HistoryFile::~HistoryFile() {
    if (file_) std::fclose(file_);
}

bool HistoryFile::Open(std::string* notice, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    return OpenLocked(notice, error);
}

// Expects mutex_ to be held, so that Append can open the file under the lock it already has.
bool HistoryFile::OpenLocked(std::string* notice, std::string* error) {
    if (file_) return true;
    auto fail = [&](const std::string& what) {
        if (error) *error = what + " " + path_ + ": " + std::strerror(errno);
        return false;
    };
    // A file that does not exist yet skips the scan and is created by the append mode below.
    if (std::FILE* existing = std::fopen(path_.c_str(), "rb")) {
        FileReader reader(existing);
        Scan scan = ScanRecords(reader, nullptr);
        bool read_error = std::ferror(existing) != 0;
        std::fclose(existing);
        // Must come before scan.end is looked at: a failed read looks like a short one, and whole
        // records after it would be cut off as a torn tail.
        if (read_error) return fail("cannot read");
        if (scan.end == Scan::kNotHistory) {
            if (error)
                *error = path_ +
                         " is not a history file (it does not start with QXRHIST1): "
                         "nothing is appended to it";
            return false;
        }
        // For a torn magic whole is 0, so the file is emptied and gets a new magic below.
        if (scan.end == Scan::kTorn) {
            // Only the record being written when the power went is lost; what follows it
            // must start where a reader expects a record.
            if (truncate(path_.c_str(), static_cast<off_t>(scan.whole)) != 0)
                return fail("cannot cut the torn tail of");
            if (notice)
                *notice = "history file " + path_ + ": " + scan.what + " at byte " +
                          std::to_string(scan.whole) + ", cut off; new records follow the " +
                          "last whole one";
        } else if (scan.end == Scan::kDamaged) {
            // Records may follow the damage, but nothing tells where: keep the file for a
            // person to look at rather than cut them away.
            std::string aside = path_ + ".damaged-" + std::to_string(std::time(nullptr));
            if (std::rename(path_.c_str(), aside.c_str()) != 0) return fail("cannot move aside");
            if (notice)
                *notice = "history file " + path_ + ": " + scan.what + " at byte " +
                          std::to_string(scan.whole) + "; moved to " + aside +
                          ", a new file started";
        }
    }
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) return fail("cannot open");
    // The position of a stream just opened for appending may be the start until the first write;
    // after the seek ftell gives the file's size, and 0 means that the magic is due.
    std::fseek(file_, 0, SEEK_END);
    if (std::ftell(file_) <= 0 && (std::fwrite(kMagic, 1, sizeof kMagic, file_) != sizeof kMagic ||
                                   std::fflush(file_) != 0)) {
        // Called before fclose, which could change the errno that the message reports.
        fail("cannot write");
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

bool HistoryFile::Encode(const HistoryRecord& record, std::vector<unsigned char>* bytes,
                         std::string* error) {
    // The type length has only two bytes in the record.
    if (record.device_type.size() > 0xFFFF) {
        if (error) *error = "device type longer than 65535 bytes";
        return false;
    }
    std::uint64_t body = kMinBody + record.device_type.size() + record.payload.size();
    if (body > kMaxBody) {
        if (error) *error = "record longer than 16 MiB";
        return false;
    }
    bytes->clear();
    bytes->reserve(4 + body);
    PutLe(*bytes, body, 4);
    PutLe(*bytes, record.unix_time, 8);
    PutLe(*bytes, record.data_id, 4);
    PutLe(*bytes, record.device_type.size(), 2);
    bytes->insert(bytes->end(), record.device_type.begin(), record.device_type.end());
    PutLe(*bytes, record.payload.size(), 4);
    bytes->insert(bytes->end(), record.payload.begin(), record.payload.end());
    return true;
}

bool HistoryFile::Append(const HistoryRecord& record, std::string* error) {
    std::vector<unsigned char> bytes;
    // Encoded before the lock is taken, so a record that is too long fails without opening the
    // file or holding up other threads.
    if (!Encode(record, &bytes, error)) return false;

    std::lock_guard<std::mutex> lock(mutex_);
    if (!OpenLocked(nullptr, error)) return false;
    // The end of the last whole record, to which a failed write is rolled back.
    long before = std::ftell(file_);
    // The flush hands the bytes to the system at once, so a full disk can be reported for this
    // record and not for a later one.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() ||
        std::fflush(file_) != 0) {
        if (error) *error = "cannot write " + path_ + ": " + std::strerror(errno);
        // Cut a partly written record away so that the file stays readable.
        if (before >= 0 && ftruncate(fileno(file_), before) == 0)
            std::fseek(file_, before, SEEK_SET);
        std::clearerr(file_);
        return false;
    }
    return true;
}

namespace {

bool Report(const Scan& scan, const std::string& name, std::string* error) {
    switch (scan.end) {
        case Scan::kClean:
            // An empty file leaves whole at 0, while a file with only the magic has 8 and is a
            // valid history without records.
            if (scan.whole > 0) return true;
            [[fallthrough]];  // an empty file has no magic either
        case Scan::kNotHistory:
            if (error) *error = name + ": not a history file (magic missing) at byte 0";
            return false;
        default:
            if (error) *error = name + ": " + scan.what + " at byte " + std::to_string(scan.whole);
            return false;
    }
}

}  // namespace

bool HistoryFile::ReadAll(const std::string& path, std::vector<HistoryRecord>* out,
                          std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    FileReader reader(file);
    Scan scan = ScanRecords(reader, out);
    bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    // Checked before Report, which would take the short read for a torn record.
    if (read_error) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    return Report(scan, path, error);
}

bool HistoryFile::Parse(const unsigned char* data, std::size_t size, const std::string& name,
                        std::vector<HistoryRecord>* out, std::string* error) {
    BufferReader reader(data, size);
    // The name serves only the error text, in the place where ReadAll has its path.
    return Report(ScanRecords(reader, out), name, error);
}

}  // namespace qxr::site
