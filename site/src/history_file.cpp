#include "history_file.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qxr::site {
namespace {

constexpr char kMagic[8] = {'Q', 'X', 'R', 'H', 'I', 'S', 'T', '1'};

void PutLe(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

std::uint64_t GetLe(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

}  // namespace

HistoryFile::~HistoryFile() {
    if (file_) std::fclose(file_);
}

bool HistoryFile::Open(std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ || OpenLocked(error);
}

bool HistoryFile::OpenLocked(std::string* error) {
    // Read and append: the magic of a file that is there is checked before a byte is added.
    file_ = std::fopen(path_.c_str(), "a+b");
    if (!file_) {
        if (error) *error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        std::fclose(file_);
        file_ = nullptr;
        return false;
    };
    std::fseek(file_, 0, SEEK_END);
    if (std::ftell(file_) == 0) {
        if (std::fwrite(kMagic, 1, sizeof kMagic, file_) != sizeof kMagic || std::fflush(file_) != 0)
            return fail("cannot write " + path_ + ": " + std::strerror(errno));
        return true;
    }
    char head[sizeof kMagic] = {};
    std::fseek(file_, 0, SEEK_SET);
    if (std::fread(head, 1, sizeof head, file_) != sizeof head ||
        std::memcmp(head, kMagic, sizeof kMagic) != 0)
        return fail(path_ + " is not a history file (it does not start with QXRHIST1): nothing "
                            "is appended to it");
    std::fseek(file_, 0, SEEK_END);
    return true;
}

bool HistoryFile::Encode(const HistoryRecord& record, std::vector<unsigned char>* bytes,
                         std::string* error) {
    if (record.device_type.size() > 0xFFFF) {
        if (error) *error = "device type longer than 65535 bytes";
        return false;
    }
    std::uint64_t body = 8 + 4 + 2 + record.device_type.size() + 4 + record.payload.size();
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
    if (!Encode(record, &bytes, error)) return false;

    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_ && !OpenLocked(error)) return false;
    long before = std::ftell(file_);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() ||
        std::fflush(file_) != 0) {
        if (error) *error = "cannot write " + path_ + ": " + std::strerror(errno);
        // Cut a partly written record away so that the file stays readable.
        if (before >= 0 && ftruncate(fileno(file_), before) == 0) std::fseek(file_, before, SEEK_SET);
        std::clearerr(file_);
        return false;
    }
    return true;
}

bool HistoryFile::ReadAll(const std::string& path, std::vector<HistoryRecord>* out,
                          std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        data.insert(data.end(), chunk, chunk + got);
    std::fclose(file);

    return Parse(data.data(), data.size(), path, out, error);
}

bool HistoryFile::Parse(const unsigned char* data, std::size_t size, const std::string& name,
                        std::vector<HistoryRecord>* out, std::string* error) {
    auto fail = [&](std::size_t offset, const char* what) {
        if (error) *error = name + ": " + what + " at byte " + std::to_string(offset);
        return false;
    };
    if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return fail(0, "not a history file (magic missing)");
    std::size_t at = sizeof kMagic;
    while (at < size) {
        std::size_t left = size - at;
        if (left < 4) return fail(at, "record length cut short");
        std::uint64_t body = GetLe(&data[at], 4);
        if (body > kMaxBody || body < 18) return fail(at, "record length out of range");
        if (left - 4 < body) return fail(at, "record cut short");
        const unsigned char* p = &data[at + 4];
        HistoryRecord record;
        record.unix_time = GetLe(p, 8);
        record.data_id = static_cast<std::uint32_t>(GetLe(p + 8, 4));
        std::size_t type_length = GetLe(p + 12, 2);
        if (14 + type_length + 4 > body) return fail(at, "device type longer than its record");
        record.device_type.assign(reinterpret_cast<const char*>(p + 14), type_length);
        std::size_t payload_length = GetLe(p + 14 + type_length, 4);
        if (14 + type_length + 4 + payload_length != body)
            return fail(at, "payload length does not match the record length");
        const unsigned char* payload = p + 18 + type_length;
        record.payload.assign(payload, payload + payload_length);
        if (out) out->push_back(std::move(record));
        at += 4 + body;
    }
    return true;
}

}  // namespace qxr::site
