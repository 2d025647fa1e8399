// The frame's checksums and the field-pair reader, the latter against the C library's own
// sscanf("%2x") over every combination of the characters a line can bring.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pmbus_codec_internal.h"

namespace {

TEST(PowerCodec, LengthChecksum) {
    struct Case {
        unsigned lenid;
        unsigned lchksum;
    };
    const Case cases[] = {{0x000, 0x0}, {0x002, 0xE}, {0x012, 0xD}, {0x00C, 0x4},
                          {0xFFE, 0x4}, {0xFFF, 0x3}, {0x111, 0xD}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.lchksum, qxr::detail::LengthChecksum(static_cast<std::uint16_t>(c.lenid)))
            << std::hex << c.lenid;
        EXPECT_EQ((c.lchksum << 12) | c.lenid,
                  qxr::detail::LengthField(static_cast<std::uint16_t>(c.lenid)));
    }
}

TEST(PowerCodec, FrameChecksumOfTheWorkedExamples) {
    struct Case {
        std::string fields;
        unsigned checksum;
    };
    const Case cases[] = {{"2001404F0000", 0xFD9F}, {"20014042E00201", 0xFD3B}, {"", 0x0000}};
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.fields.data());
        EXPECT_EQ(c.checksum, qxr::detail::FrameChecksum(p, p + c.fields.size())) << c.fields;
    }
}

// What the protocol base stored before it had its own reader: one sscanf per pair.
std::uint8_t ScanLikeTheCLibrary(const std::string& text) {
    unsigned value = 0;
    return std::sscanf(text.c_str(), "%2x", &value) == 1 ? static_cast<std::uint8_t>(value) : 0;
}

std::uint8_t Decode(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return qxr::detail::DecodeHexPair(p, p + text.size());
}

// Every printable character, the C white space, and a few bytes outside ASCII.
std::vector<char> LineCharacters() {
    std::vector<char> chars;
    for (int c = 0x20; c <= 0x7E; ++c) chars.push_back(static_cast<char>(c));
    for (char c : {'\t', '\n', '\v', '\f', '\r', '\x80', '\xA0', '\xFF'}) chars.push_back(c);
    return chars;
}

bool IsCWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

TEST(PowerCodec, PairReaderMatchesTheCScanOverEveryPair) {
    const std::vector<char> chars = LineCharacters();
    int mismatches = 0;
    auto check = [&](const std::string& text) {
        const std::uint8_t expected = ScanLikeTheCLibrary(text);
        const std::uint8_t got = Decode(text);
        if (expected != got && ++mismatches <= 20)
            ADD_FAILURE() << "text \"" << text << "\": sscanf " << int(expected) << ", decoder "
                          << int(got);
    };
    for (char a : chars) {
        for (char b : chars) {
            if (a == ' ' && b == ' ') continue;  // the protocol's own rule, tested below
            check(std::string{a, b});
            for (char c : chars) {
                check(std::string{a, b, c});
                // Two white-space characters make the scan take both digits from beyond.
                if (IsCWhiteSpace(a) && IsCWhiteSpace(b))
                    for (char d : chars) check(std::string{a, b, c, d});
            }
        }
    }
    EXPECT_EQ(0, mismatches);
}

TEST(PowerCodec, TwoSpacesGiveZeroWhateverFollows) {
    for (const char* text : {"  ", "  12", "  FF", " \r"}) EXPECT_EQ(0, Decode(text)) << text;
    EXPECT_EQ(0x12, ScanLikeTheCLibrary("  12")) << "the C scan alone would read on";
}

TEST(PowerCodec, ScanStopsAtTheGivenEnd) {
    // The text beyond end holds digits the reader must not see.
    const std::string text = " \r\r 4F";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_EQ(0, qxr::detail::DecodeHexPair(p, p + 3));
    EXPECT_EQ(0x04, qxr::detail::DecodeHexPair(p, p + 5));
    EXPECT_EQ(0x4F, qxr::detail::DecodeHexPair(p, p + 6));
}

}  // namespace
