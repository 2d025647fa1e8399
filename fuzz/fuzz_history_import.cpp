// Old history files as a power cut or a wrong path may leave them: any bytes. The reader
// keeps every whole record before the first damaged one, and those records, written again,
// give back exactly the bytes they were read from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "history_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qxr::site::HistoryFile;
    using qxr::site::HistoryRecord;
    std::vector<HistoryRecord> records;
    std::string error;
    const bool whole = HistoryFile::Parse(data, size, "history.bin", &records, &error);
    if (whole != error.empty()) __builtin_trap();
    if (size < 8 || std::memcmp(data, "QXRHIST1", 8) != 0) {
        if (whole || !records.empty()) __builtin_trap();
        return 0;
    }
    std::size_t at = 8;
    std::vector<unsigned char> bytes;
    for (const HistoryRecord& record : records) {
        std::string why;
        if (!HistoryFile::Encode(record, &bytes, &why)) __builtin_trap();
        if (bytes.size() > size - at || std::memcmp(bytes.data(), data + at, bytes.size()) != 0)
            __builtin_trap();
        at += bytes.size();
    }
    if (whole && at != size) __builtin_trap();
    // A damaged file names the offset where the kept records end.
    const std::string offset = " at byte " + std::to_string(at);
    if (!whole && (error.size() < offset.size() ||
                   error.compare(error.size() - offset.size(), offset.size(), offset) != 0))
        __builtin_trap();
    return 0;
}
