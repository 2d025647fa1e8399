// The upload path grammar on its own: the text of values and identifiers, the round trip of
// every kind of float and identifier, and what the decoder refuses.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "qxrdevice/ReportPath.h"

namespace {

using qxr::ReportPath;

// Copies the representation with memcpy, which is defined behaviour where a pointer cast would
// break aliasing rules. Comparing bits tells 0 from -0, which the == operator does not.
std::uint32_t Bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// The inverse of Bits; it can build values that no ordinary literal gives, such as a NaN with a
// chosen sign and payload.
float FromBits(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// The same float, or NaN for NaN (its sign and payload do not travel).
::testing::AssertionResult SameFloat(float sent, float received) {
    // NaN never equals itself and may come back with other bits, so it is matched by kind; other
    // values must agree bit for bit.
    if (std::isnan(sent) ? std::isnan(received) : Bits(sent) == Bits(received))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "sent " << sent << " (0x" << std::hex << Bits(sent) << "), received " << received
           << " (0x" << Bits(received) << ")";
}

// The shorter of the plain and the exponent form wins: 0.0001 takes six characters and "1e-04"
// five, while 100 stays "100" because "1e+02" is longer. Minus zero keeps its sign, but a negative
// NaN is written as "nan".
TEST(ReportPathValue, ShortestTextThatReadsBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {23.5f, "23.5"},
        {0.1f, "0.1"},
        {100.0f, "100"},
        {2097159.0f, "2097159"},
        {1234567.0f, "1234567"},
        {16777216.0f, "16777216"},
        {0.0001f, "1e-04"},
        {1e-05f, "1e-05"},
        {1e6f, "1e+06"},
        {-5.0f, "-5"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {FLT_MAX, "3.4028235e+38"},
        {FLT_TRUE_MIN, "1e-45"},
        {FLT_MIN, "1.1754944e-38"},
        {nan, "nan"},
        {-nan, "nan"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(ReportPath::EncodeValue(c.value), c.text) << c.text;
}

// Joins hand-picked edge values (subnormals, limits, infinities, NaNs) with 200000 random bit
// patterns, and sends each through EncodeValue and DecodeValue.
TEST(ReportPathValue, EveryKindOfFloatRoundTrips) {
    std::vector<float> values = {
        0.0f,
        -0.0f,
        FLT_TRUE_MIN,
        -FLT_TRUE_MIN,
        FLT_MIN / 3.0f,
        FLT_MIN,
        std::nextafter(FLT_MIN, 0.0f),
        FLT_MAX,
        -FLT_MAX,
        FLT_EPSILON,
        1.0f / 3.0f,
        2097159.0f,
        16777217.0f,
        0.1f,
        23.5f,
        100.0f,
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::signaling_NaN(),
        FromBits(0xFFC00001u),  // a negative NaN
    };
    // A constant seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 random(20261223);
    for (int i = 0; i < 200000; ++i)
        values.push_back(FromBits(static_cast<std::uint32_t>(random())));
    // The ASSERT macros leave the test at the first mismatch, which keeps a broken encoder from
    // printing thousands of failures.
    for (float sent : values) {
        const std::string text = ReportPath::EncodeValue(sent);
        const std::optional<float> received = ReportPath::DecodeValue(text);
        ASSERT_TRUE(received) << text;
        ASSERT_TRUE(SameFloat(sent, *received)) << text;
        // And inside a whole path, beside an identifier that needs escapes.
        if (Bits(sent) % 64 == 0) {
            // Only bit patterns divisible by 64, roughly one in 64, take this longer route, which
            // keeps the test quick. The identifier holds a slash, a space and a percent sign, so a
            // value that disturbed the escaping would show up here.
            const ReportPath report{true, 4294967295u, "a/b c%", sent};
            const std::optional<ReportPath> back = ReportPath::Decode(report.Encode());
            ASSERT_TRUE(back) << report.Encode();
            ASSERT_TRUE(SameFloat(sent, back->value)) << report.Encode();
            ASSERT_EQ(back->signal_id, "a/b c%");
        }
    }
}

// The whole text must be one number: blanks, a leading plus, hexadecimal and trailing characters
// are refused. So are numbers outside the float range: 1e40 does not turn into infinity, nor 1e-50
// into zero.
TEST(ReportPathValue, DecoderTakesOnlyAWholeFloatInRange) {
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {"1.23457e+06", true},  // the older six-digit form
        {"-1.5E3", true},      {"nan", true},    {"-inf", true},  {".5", true},
        {"+1", false},         {"0x1p3", false}, {"1e40", false}, {"-1e40", false},
        {"1e-50", false},      {"12abc", false}, {"1 ", false},   {" 1", false},
        {"", false},           {"1,5", false},   {"--1", false},  {"1e", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReportPath::DecodeValue(c.text).has_value(), c.accepted) << c.text;
}

// Escaping works byte by byte with upper-case hex digits, so a character of three UTF-8 bytes
// becomes three escapes. Dots are unreserved and stay as they are; "../../admin" is still one
// segment because its slashes are escaped.
TEST(ReportPathSignal, PercentEncodedOutsideTheUnreservedCharacters) {
    struct Case {
        const char* id;
        const char* segment;
    } cases[] = {
        {"120101010010", "120101010010"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a/b", "a%2Fb"},
        {"1?x=2#f", "1%3Fx%3D2%23f"},
        {"../../admin", "..%2F..%2Fadmin"},
        {"a b%", "a%20b%25"},
        {"\r\n", "%0D%0A"},
        {"温", "%E6%B8%A9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReportPath::EncodeSignal(c.id), c.segment);
        EXPECT_EQ(ReportPath::DecodeSignal(c.segment), std::optional<std::string>(c.id));
    }
    // Covers the bytes the table leaves out, among them zero and those above 127; the string is
    // built by push_back because a literal would end at the zero byte.
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    EXPECT_EQ(ReportPath::DecodeSignal(ReportPath::EncodeSignal(every_byte)), every_byte);
    // The encoder writes %2F, but the decoder takes lower-case hex as well.
    EXPECT_EQ(ReportPath::DecodeSignal("a%2fb"), std::optional<std::string>("a/b"));

    // Refused are empty and dot segments, also when the dots arrive escaped, then cut or non-hex
    // escapes, and raw characters that the encoder would have escaped.
    for (const char* refused :
         {"", ".", "..", "%2E", "%2e%2E", "a%2", "a%zz", "a?b", "a+b", "a b", "a/b", "a\x80"})
        EXPECT_FALSE(ReportPath::DecodeSignal(refused)) << refused;
    // Three dots have no special meaning in a path, so only the empty, one-dot and two-dot
    // identifiers need this check before sending.
    EXPECT_FALSE(ReportPath::IsSendable(""));
    EXPECT_FALSE(ReportPath::IsSendable(".."));
    EXPECT_TRUE(ReportPath::IsSendable("..."));
}

// A digital report carries no value: the 5 set in di is absent from its path, and decoding yields
// 0 in its place.
TEST(ReportPathWhole, EncodeAndDecode) {
    const ReportPath ai{true, 7, "120101010010", 23.5f};
    EXPECT_EQ(ai.Encode(), "/welcome/upload_ai/data_id/7/signal_id/120101010010/value/23.5");
    const ReportPath di{false, 0, "a/b", 5.0f};
    EXPECT_EQ(di.Encode(), "/welcome/upload_di/data_id/0/signal_id/a%2Fb");
    const std::optional<ReportPath> back = ReportPath::Decode(di.Encode());
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->analog);
    EXPECT_EQ(back->data_id, 0u);
    EXPECT_EQ(back->signal_id, "a/b");
    EXPECT_EQ(back->value, 0.0f);

    // Each entry breaks one part of the grammar: a missing or extra segment, a trailing slash, a
    // query, a misspelt key, or an identifier with a stray letter. 4294967296 is one more than 32
    // bits can hold.
    for (const char* refused : {
             "/welcome/upload_ai/data_id/7/signal_id/S",
             "/welcome/upload_ai/data_id/7/signal_id/S/value/",
             "/welcome/upload_ai/data_id/7/signal_id/S/value/1/",
             "/welcome/upload_ai/data_id/7/signal_id/S/value/1/extra",
             "/welcome/upload_ai/data_id/7/signal_id/S/value/1?x=1",
             "/welcome/upload_ai/data_id/7/signal_id/S/valu/1",
             "/welcome/upload_ai/data_id/07x/signal_id/S/value/1",
             "/welcome/upload_ai/data_id/4294967296/signal_id/S/value/1",
             "/welcome/upload_ai/data_id//signal_id/S/value/1",
             "/welcome/upload_di/data_id/7/signal_id/S/",
             "/welcome/upload_di/data_id/7/signal_id/S/value/1",
             "/welcome/upload_di/data_id/7//signal_id/S",
             "/welcome/upload_di/data_id/7/signal_id/..",
             "/welcome/upload_di/data_id/7",
             "/welcome/upload_di/data_id/",
             "/welcome/upload_xx/data_id/7/signal_id/S",
             "welcome/upload_di/data_id/7/signal_id/S",
             "",
         })
        EXPECT_FALSE(ReportPath::Decode(refused)) << refused;
    // The upper bound itself must pass, so the range check may not be off by one.
    const std::optional<ReportPath> largest =
        ReportPath::Decode("/welcome/upload_di/data_id/4294967295/signal_id/S");
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->data_id, 4294967295u);
}

}  // namespace
