/*
 * Checks an append-only binary file of device records, both as it is written and as it is read
 * back after damage. The file starts with an eight-byte magic, followed by records that each have
 * a length in front of their body. Append opens the file by itself when Open was not called; Open
 * examines what is already there and either cuts off a torn tail, moves a damaged file aside or
 * refuses a file of another kind. ReadAll goes through the records in order and stops at the first
 * bad one. The tests damage files at computed byte offsets, so those sums have to follow the
 * layout.
 */
#include "history_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "test_util.h"

namespace qxr::site {
namespace {

// The time is derived from the identifier, so each record has a time that can be foretold: 1001
// gives 1766401001.
HistoryRecord Record(std::uint32_t id, const std::string& type, std::vector<unsigned char> bytes) {
    HistoryRecord r;
    r.unix_time = 1766400000ull + id;
    r.data_id = id;
    r.device_type = type;
    r.payload = std::move(bytes);
    return r;
}

// Opened in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// vector, which the size checks of the callers then catch.
std::vector<unsigned char> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HistoryFileTest, RecordsReadBackInOrderWithTheDocumentedLayout) {
    test::TempDir dir;
    std::string path = dir.File("history.bin");
    {
        // The inner block ends the writer before the file is read, so that its bytes are no longer
        // held back in a buffer.
        HistoryFile file(path);
        std::string error;
        ASSERT_TRUE(file.Append(Record(1001, "rectifier", {0x01, 0x02, 0x03}), &error)) << error;
        ASSERT_TRUE(file.Append(Record(2002, "", {}), &error)) << error;
    }
    std::vector<unsigned char> bytes = FileBytes(path);
    // magic, then u32 body length 8+4+2+9+4+3 = 30, u64 time, u32 id 1001 (0x3E9), u16 9.
    ASSERT_GE(bytes.size(), 8u + 4 + 30);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "QXRHIST1");
    // Numbers are stored with the lowest byte first: 30 stands in byte 8 and the three higher
    // bytes of the length are zero.
    EXPECT_EQ(bytes[8], 30);
    EXPECT_EQ(bytes[9] | bytes[10] | bytes[11], 0);
    // Offset 20 is the magic (8), the length (4) and the time (8). 0xE9 and 0x03 make 0x3E9, which
    // is 1001; the length of the type follows four bytes later, at 24.
    EXPECT_EQ(bytes[20], 0xE9);
    EXPECT_EQ(bytes[21], 0x03);
    EXPECT_EQ(bytes[24], 9);
    // The length field does not count itself, hence the extra 4 for each record. 18 is the fixed
    // part of a body: 8 for the time, 4 for the identifier, 2 and 4 for the two lengths.
    EXPECT_EQ(bytes.size(), 8u + 4 + 30 + 4 + 18);

    std::vector<HistoryRecord> records;
    std::string error;
    ASSERT_TRUE(HistoryFile::ReadAll(path, &records, &error)) << error;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].data_id, 1001u);
    EXPECT_EQ(records[0].unix_time, 1766401001ull);
    EXPECT_EQ(records[0].device_type, "rectifier");
    EXPECT_EQ(records[0].payload, (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(records[1].data_id, 2002u);
    EXPECT_TRUE(records[1].payload.empty());
}

TEST(HistoryFileTest, AppendingToAnExistingFileKeepsOneMagic) {
    test::TempDir dir;
    std::string path = dir.File("history.bin");
    std::string error;
    { HistoryFile(path).Append(Record(1, "a", {9}), &error); }
    { HistoryFile(path).Append(Record(2, "b", {8}), &error); }
    // Two writers have opened the file in turn. A second magic between the records would be read
    // as a record length and make ReadAll fail.
    std::vector<HistoryRecord> records;
    ASSERT_TRUE(HistoryFile::ReadAll(path, &records, &error)) << error;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].device_type, "b");
}

TEST(HistoryFileTest, DamagedFilesAreReportedWithTheOffsetAndEarlierRecordsKept) {
    test::TempDir dir;
    std::string path = dir.File("history.bin");
    std::string error;
    {
        HistoryFile file(path);
        file.Append(Record(1, "a", {1, 2, 3, 4}), &error);
        file.Append(Record(2, "b", {5, 6, 7, 8}), &error);
    }
    std::vector<unsigned char> good = FileBytes(path);
    // Where the second record starts: magic 8, length 4, time 8, identifier 4, type length 2, type
    // "a" 1, payload length 4 and payload 4, together 35.
    std::size_t second = 8 + 4 + 8 + 4 + 2 + 1 + 4 + 4;

    struct Case {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> damage;
        const char* message;
    };
    // Each case harms only the second record, whose body is 23 bytes long. Offset second + 3 is
    // the highest byte of its length, so 0x7F makes it about two thousand million. Within the
    // body, byte 15 is the low byte of the payload length (8 + 4 + 2 + 1), changed from 4 to 3,
    // and byte 12 is the low byte of the type length, which becomes 255 and runs past the body.
    const Case cases[] = {
        {"cut inside the second record", [](auto& b) { b.resize(b.size() - 3); }, "cut short"},
        {"cut inside a length", [&](auto& b) { b.resize(second + 2); }, "length cut short"},
        {"length beyond the format", [&](auto& b) { b[second + 3] = 0x7F; }, "out of range"},
        {"payload length disagrees", [&](auto& b) { b[second + 4 + 15] = 3; }, "does not match"},
        {"type longer than record", [&](auto& b) { b[second + 4 + 12] = 0xFF; }, "device type"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that the damage does not add up.
        std::vector<unsigned char> bytes = good;
        c.damage(bytes);
        // The unnamed stream is closed at the end of this statement, so the bytes are in the file
        // before ReadAll opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::vector<HistoryRecord> records;
        EXPECT_FALSE(HistoryFile::ReadAll(path, &records, &error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        // The offset reported is the start of the bad record, 35 in every case, not the position
        // of the altered byte.
        EXPECT_NE(error.find("at byte " + std::to_string(second)), std::string::npos)
            << c.name << ": " << error;
        // ReadAll returns false and still hands over the record before the damage, so a caller can
        // use what was readable.
        EXPECT_EQ(records.size(), 1u) << c.name;
    }

    // As long as the magic, so it is the content and not the length that gets it refused.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "NOTHIST!";
    EXPECT_FALSE(HistoryFile::ReadAll(path, nullptr, &error));
    EXPECT_NE(error.find("magic"), std::string::npos);
}

// A power cut leaves the last record torn: the writer cuts the tail off and says so, so
// that the records it appends stay readable and the reader reports the right count.
TEST(HistoryFileTest, WriterNeverAppendsAfterATornTail) {
    test::TempDir dir;
    std::string path = dir.File("history.bin");
    std::string error;
    {
        HistoryFile file(path);
        ASSERT_TRUE(file.Append(Record(1, "a", {1, 2, 3, 4}), &error)) << error;
        ASSERT_TRUE(file.Append(Record(2, "b", {5, 6, 7, 8}), &error)) << error;
    }
    const std::vector<unsigned char> good = FileBytes(path);
    const std::size_t second = 8 + 4 + 8 + 4 + 2 + 1 + 4 + 4;
    // The counts include the record appended after the cut: losing part of "b" leaves "a" and the
    // new "c", while a file cut to five bytes has no record left and holds only "c".
    struct Case {
        const char* name;
        std::size_t keep;           // bytes left by the cut
        std::size_t records_after;  // whole records once one more is appended
    } cases[] = {
        {"inside the last record", good.size() - 3, 2},
        {"inside a record length", second + 2, 2},
        {"inside the magic", 5, 1},
    };
    // Each round writes the whole image again, cut at another place, and uses a new writer, since
    // the repair takes place in Open.
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(good.data()),
                   static_cast<std::streamsize>(c.keep));
        HistoryFile file(path);
        std::string notice;
        ASSERT_TRUE(file.Open(&notice, &error)) << c.name << ": " << error;
        // The repair counts as success, so the notice is the only sign that data was lost.
        EXPECT_NE(notice.find("cut off"), std::string::npos) << c.name << ": " << notice;
        ASSERT_TRUE(file.Append(Record(3, "c", {9}), &error)) << error;
        std::vector<HistoryRecord> records;
        // Reading succeeds only if the torn bytes are gone; left in place, they would run into the
        // new record and spoil its length.
        ASSERT_TRUE(HistoryFile::ReadAll(path, &records, &error)) << c.name << ": " << error;
        ASSERT_EQ(records.size(), c.records_after) << c.name;
        EXPECT_EQ(records.back().device_type, "c") << c.name;
    }

    // A whole file opens without a word.
    std::string notice;
    // The file left by the last round ends with a complete record, so there is nothing to cut and
    // nothing to tell.
    HistoryFile whole(path);
    EXPECT_TRUE(whole.Open(&notice, &error)) << error;
    EXPECT_EQ(notice, "");
}

TEST(HistoryFileTest, DamageBeforeTheEndMovesTheFileAsideAndOtherFilesAreRefused) {
    test::TempDir dir;
    std::string path = dir.File("history.bin");
    std::string error;
    {
        HistoryFile file(path);
        ASSERT_TRUE(file.Append(Record(1, "a", {1}), &error)) << error;
        ASSERT_TRUE(file.Append(Record(2, "b", {2}), &error)) << error;
    }
    std::vector<unsigned char> damaged = FileBytes(path);
    // Byte 11 is the highest byte of the first length. The second record still follows, and Open
    // does not treat this as a torn tail: cutting at byte 8 would throw away both records.
    damaged[8 + 3] = 0x7F;  // the first record's length beyond the format
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(damaged.data()),
               static_cast<std::streamsize>(damaged.size()));
    {
        HistoryFile file(path);
        std::string notice;
        ASSERT_TRUE(file.Open(&notice, &error)) << error;
        EXPECT_NE(notice.find("out of range at byte 8; moved to " + path + ".damaged-"),
                  std::string::npos)
            << notice;
        ASSERT_TRUE(file.Append(Record(3, "c", {3}), &error)) << error;
        // "moved to " is nine characters long; the new name runs from there to the next comma of
        // the notice.
        std::string aside = notice.substr(notice.find("moved to ") + 9);
        aside = aside.substr(0, aside.find(','));
        EXPECT_EQ(FileBytes(aside), damaged) << "the damaged file was not kept as it was";
    }
    std::vector<HistoryRecord> records;
    ASSERT_TRUE(HistoryFile::ReadAll(path, &records, &error)) << error;
    // The new record went into a fresh file at the old path, so neither "a" nor "b" is read back.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].device_type, "c");

    // A site file named as the history file gets nothing appended.
    std::string site = dir.File("site.json");
    std::ofstream(site) << R"({"devices": []})";
    HistoryFile wrong(site);
    std::string notice;
    EXPECT_FALSE(wrong.Open(&notice, &error));
    EXPECT_NE(error.find("is not a history file"), std::string::npos) << error;
    // Append has to refuse as well, since a caller may go on after a failed Open; the content is
    // compared below to show that no byte was added.
    EXPECT_FALSE(wrong.Append(Record(1, "a", {1}), &error));
    std::ifstream in(site);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"devices": []})");
}

TEST(HistoryFileTest, UnwritablePathAndOversizedTypeAreErrors) {
    std::string error;
    // The constructor reports nothing; a path that cannot be opened shows up in Open or, without
    // it, in Append.
    HistoryFile missing("/nonexistent-dir/history.bin");
    EXPECT_FALSE(missing.Open(&error));
    EXPECT_EQ(error, "cannot open /nonexistent-dir/history.bin: No such file or directory");
    EXPECT_FALSE(missing.Append(Record(1, "a", {}), &error));
    EXPECT_NE(error.find("cannot open /nonexistent-dir/history.bin"), std::string::npos) << error;

    test::TempDir dir;
    HistoryFile file(dir.File("h.bin"));
    // The type length has two bytes, so 65535 is the longest type. Stored unchecked, 70000 would
    // wrap to 4464 and the reader would take the rest of the type for other fields.
    EXPECT_FALSE(file.Append(Record(1, std::string(70000, 't'), {}), &error));
    EXPECT_NE(error.find("65535"), std::string::npos) << error;
}

TEST(HistoryFileTest, AFileOfAnotherKindIsNeverAppendedTo) {
    test::TempDir dir;
    std::string path = dir.File("site.json");
    const std::string site = "{\"devices\": []}\n";
    std::ofstream(path, std::ios::binary) << site;
    std::string error;
    HistoryFile file(path);
    // The form of Open without a notice refuses a foreign file just the same.
    EXPECT_FALSE(file.Open(&error));
    EXPECT_EQ(error, path +
                         " is not a history file (it does not start with QXRHIST1): nothing "
                         "is appended to it");
    EXPECT_FALSE(file.Append(Record(1, "a", {1, 2}), &error));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), site);

    // Shorter than the magic and not its start is another kind of file too; the start of the
    // magic alone is one torn at its creation, started afresh; an empty one becomes a history
    // file.
    std::ofstream(dir.File("short.bin"), std::ios::binary) << "QXZ";
    // Three bytes could be a torn magic, but the third is Z where the magic has R, so the file is
    // refused rather than cut and overwritten.
    HistoryFile short_file(dir.File("short.bin"));
    EXPECT_FALSE(short_file.Open(&error));
    std::ofstream(dir.File("torn.bin"), std::ios::binary) << "QXR";
    HistoryFile torn(dir.File("torn.bin"));
    std::string notice;
    EXPECT_TRUE(torn.Open(&notice, &error)) << error;
    EXPECT_NE(notice.find("magic cut short at byte 0, cut off"), std::string::npos) << notice;
    // Opening for output and closing at once leaves a file of zero bytes.
    std::ofstream(dir.File("empty.bin"), std::ios::binary).close();
    HistoryFile empty(dir.File("empty.bin"));
    // No magic is there yet, and that is no error; it must be in place before the first record, as
    // the ReadAll below could not succeed without it.
    ASSERT_TRUE(empty.Open(&error)) << error;
    ASSERT_TRUE(empty.Append(Record(1, "a", {1}), &error)) << error;
    std::vector<HistoryRecord> records;
    EXPECT_TRUE(HistoryFile::ReadAll(dir.File("empty.bin"), &records, &error)) << error;
    EXPECT_EQ(records.size(), 1u);
}

}  // namespace
}  // namespace qxr::site
