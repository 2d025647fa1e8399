/*
 * Plays a power rectifier that talks in text frames, from "~" to a carriage return, with each byte
 * between them written as two hex digits. Feed gathers characters into a command, Answer checks it
 * and builds the reply with EncodeFrame, and Deliver applies the chosen faults and cuts the reply
 * into chunks. A frame may arrive in pieces, since the unfinished part is kept between calls to
 * Feed. Finished commands are logged with the return code they were given, also when the reply is
 * suppressed.
 */
#include "qxrdevice/testkit/PowerRectifierSimulator.h"

#include <algorithm>
#include <cctype>

namespace qxr::testkit {
namespace {

// Written independently of the library's encoder so that a test of one checks the other.
void AppendHex(std::string& out, unsigned value, int digits) {
    // Writes exactly that many digits, highest first, and drops higher bits: 0x2F with 4 digits
    // gives "002F".
    static const char kDigits[] = "0123456789ABCDEF";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kDigits[(value >> shift) & 0xF];
}

// Negated sum of the character codes, not of the bytes they spell, so that sum and checksum add up
// to 0 modulo 65536. The text "20" sums to 0x32 + 0x30 = 0x62 and gives 0xFF9E.
unsigned TextChecksum(const std::string& text, std::size_t from, std::size_t to) {
    unsigned sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<unsigned char>(text[i]);
    return (0x10000u - (sum & 0xFFFFu)) & 0xFFFFu;
}

// Puts a check nibble above the 12-bit length, so that all four nibbles add up to 0 modulo 16. For
// 0x012 the sum is 3, the check nibble 13, and the result 0xD012.
unsigned LengthWithChecksum(unsigned lenid) {
    const unsigned nibbles = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF);
    return ((((~nibbles) + 1) & 0xF) << 12) | (lenid & 0xFFF);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Byte at pair index of the text after "~"; -1 when the pair is not two hex digits.
int PairAt(const std::string& body, std::size_t pair) {
    // Tests the second digit's position, so a text ending in the middle of a pair gives -1 as
    // well.
    if (2 * pair + 1 >= body.size()) return -1;
    const int high = HexValue(body[2 * pair]);
    const int low = HexValue(body[2 * pair + 1]);
    return (high < 0 || low < 0) ? -1 : high * 16 + low;
}

// A reply carries one of these codes in the place where a command has its CID2.
constexpr std::uint8_t kRtnNormal = 0x00;
constexpr std::uint8_t kRtnVersionError = 0x01;
constexpr std::uint8_t kRtnChecksumError = 0x02;
constexpr std::uint8_t kRtnLengthChecksumError = 0x03;
constexpr std::uint8_t kRtnInvalidCid2 = 0x04;
constexpr std::uint8_t kRtnFormatError = 0x05;

}  // namespace

PowerRectifierSimulator::PowerRectifierSimulator(std::uint8_t address, std::uint8_t version)
    : address_(address),
      version_(version),
      analog_values_{5350, 120, 118, 0},  // 53.50 V, 12.0 A, 11.8 A, 0 A
      alarm_states_{0x00, 0x00, 0x00, 0x00} {}

std::string PowerRectifierSimulator::EncodeFrame(std::uint8_t version, std::uint8_t address,
                                                 std::uint8_t cid1, std::uint8_t cid2,
                                                 const Bytes& info) {
    // 2047 bytes make 4094 characters, the largest even number that fits the 12-bit length;
    // further bytes are cut off.
    const std::size_t count = std::min<std::size_t>(info.size(), 2047);
    std::string text = "~";
    AppendHex(text, version, 2);
    AppendHex(text, address, 2);
    AppendHex(text, cid1, 2);
    AppendHex(text, cid2, 2);
    // The length counts characters, not bytes: 10 info bytes give 20, which is 0x014 and is
    // written as "B014".
    AppendHex(text, LengthWithChecksum(static_cast<unsigned>(2 * count)), 4);
    for (std::size_t i = 0; i < count; ++i) AppendHex(text, info[i], 2);
    // Starts at 1 because "~" is not part of the sum. The sum is taken before its own digits are
    // appended.
    AppendHex(text, TextChecksum(text, 1, text.size()), 4);
    text += '\r';
    return text;
}

std::vector<PowerRectifierSimulator::Bytes> PowerRectifierSimulator::Feed(
    const std::string& bytes) {
    return Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::vector<PowerRectifierSimulator::Bytes> PowerRectifierSimulator::Feed(const unsigned char* data,
                                                                          std::size_t length) {
    std::vector<Bytes> chunks;
    if (data == nullptr) return chunks;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(data[i]);
        // Between frames everything but "~" is skipped, so stray line ends or noise do no harm.
        if (!in_frame_) {
            if (c == '~') {
                in_frame_ = true;
                pending_.assign(1, c);
            }
            continue;
        }
        if (c == '~') {  // a new start before the end: the earlier text was noise
            pending_.assign(1, c);
            continue;
        }
        pending_ += c;
        if (c != '\r') {
            // Text that runs past the limit without a carriage return is given up unlogged, and
            // what follows is skipped up to the next "~".
            if (pending_.size() > kMaxCommandText) {
                pending_.clear();
                in_frame_ = false;
            }
            continue;
        }
        Command command;
        command.text = pending_;
        pending_.clear();
        in_frame_ = false;
        // Must run before the command is stored, since Answer fills in its address, codes, info
        // and return code.
        const std::string answer = Answer(command);
        commands_.push_back(command);
        for (Bytes& chunk : Deliver(answer)) chunks.push_back(std::move(chunk));
    }
    return chunks;
}

std::string PowerRectifierSimulator::Answer(Command& command) const {
    // Body: the characters between "~" and the carriage return.
    const std::string body = command.text.substr(1, command.text.size() - 2);
    // A pair that cannot be read gives -1 and leaves its field in the command as it was.
    const int version = PairAt(body, 0);
    const int address = PairAt(body, 1);
    const int cid1 = PairAt(body, 2);
    const int cid2 = PairAt(body, 3);
    if (version >= 0) command.version = static_cast<std::uint8_t>(version);
    if (address >= 0) command.address = static_cast<std::uint8_t>(address);
    if (cid1 >= 0) command.cid1 = static_cast<std::uint8_t>(cid1);
    if (cid2 >= 0) command.cid2 = static_cast<std::uint8_t>(cid2);
    // Without a readable address a device cannot know the command is its own: it stays quiet.
    if (address != address_) return {};

    const std::uint8_t reply_cid1 = cid1 >= 0 ? static_cast<std::uint8_t>(cid1) : 0;
    // Each reply is built here, so answered_rtn agrees with the code in the frame. For a foreign
    // address it is not touched.
    auto reply = [&](std::uint8_t rtn, const Bytes& info) {
        command.answered_rtn = rtn;
        return EncodeFrame(version_, address_, reply_cid1, rtn, info);
    };

    // The shortest body has 12 characters up to the length field and 4 of checksum. Once this test
    // has passed, the PairAt and HexValue calls below cannot give -1.
    bool hex_pairs = body.size() >= 16 && body.size() % 2 == 0;
    for (std::size_t pair = 0; hex_pairs && pair < body.size() / 2; ++pair)
        hex_pairs = PairAt(body, pair) >= 0;
    if (!hex_pairs) return reply(kRtnFormatError, {});

    const std::size_t checksum_at = body.size() - 4;
    unsigned received_checksum = 0;
    for (std::size_t i = checksum_at; i < body.size(); ++i)
        received_checksum = received_checksum * 16 + static_cast<unsigned>(HexValue(body[i]));
    // The checks run from the outer form inwards and the first failure decides: a bad checksum
    // with an unknown CID2 is answered with 0x02, not 0x04.
    if (received_checksum != TextChecksum(body, 0, checksum_at))
        return reply(kRtnChecksumError, {});

    const unsigned length_field = static_cast<unsigned>(PairAt(body, 4) * 256 + PairAt(body, 5));
    const unsigned lenid = length_field & 0xFFF;
    if (LengthWithChecksum(lenid) != length_field) return reply(kRtnLengthChecksumError, {});
    // The info starts at character 12. In a body of 24 characters the checksum starts at 20, so
    // the length must be 8, which is 4 info bytes.
    if (lenid != checksum_at - 12 || lenid % 2 != 0) return reply(kRtnFormatError, {});
    for (std::size_t pair = 6; pair < 6 + lenid / 2; ++pair)
        command.info.push_back(static_cast<unsigned char>(PairAt(body, pair)));

    // The preset error comes after the form checks, so a damaged command still gets its own code;
    // a negative value turns it off.
    if (faults.error_rtn >= 0) return reply(static_cast<std::uint8_t>(faults.error_rtn & 0xFF), {});
    // Answered ahead of the version check, so these two work with any version in the command; the
    // reply carries version_.
    if (cid2 == 0x4F || cid2 == 0x50) return reply(kRtnNormal, {});
    if (version != version_) return reply(kRtnVersionError, {});

    Bytes info;
    if (cid2 == 0x42) {
        info.push_back(0x00);
        // Capped at 255 like the loop below, so the count always matches the number of values that
        // follow.
        info.push_back(
            static_cast<unsigned char>(std::min<std::size_t>(analog_values_.size(), 255)));
        for (std::size_t i = 0; i < analog_values_.size() && i < 255; ++i) {
            // Two bytes each, high byte first: 5350 is 0x14E6 and goes out as 14 E6.
            const auto value = static_cast<std::uint16_t>(analog_values_[i]);
            info.push_back(static_cast<unsigned char>(value >> 8));
            info.push_back(static_cast<unsigned char>(value & 0xFF));
        }
        return reply(kRtnNormal, info);
    }
    if (cid2 == 0x44) {
        info.push_back(0x00);
        info.push_back(
            static_cast<unsigned char>(std::min<std::size_t>(alarm_states_.size(), 255)));
        for (std::size_t i = 0; i < alarm_states_.size() && i < 255; ++i)
            info.push_back(alarm_states_[i]);
        return reply(kRtnNormal, info);
    }
    return reply(kRtnInvalidCid2, {});
}

std::vector<PowerRectifierSimulator::Bytes> PowerRectifierSimulator::Deliver(
    const std::string& answer) const {
    std::vector<Bytes> chunks;
    if (answer.empty() || faults.silent) return chunks;
    std::string text = answer;
    // The text ends in four checksum digits and the carriage return.
    const std::size_t checksum_at = text.size() - 5;
    if (faults.wrong_checksum) {
        unsigned checksum = 0;
        for (std::size_t i = checksum_at; i < checksum_at + 4; ++i)
            checksum = checksum * 16 + static_cast<unsigned>(HexValue(text[i]));
        std::string digits;
        // Adding one always gives a different checksum; the mask turns 0xFFFF into 0000 and keeps
        // four digits.
        AppendHex(digits, (checksum + 1) & 0xFFFF, 4);
        text.replace(checksum_at, 4, digits);
    }
    // Runs after the wrong checksum is put in, so both faults can be combined. A checksum made of
    // decimal digits alone looks the same afterwards.
    if (faults.lower_case_checksum)
        for (std::size_t i = checksum_at; i < checksum_at + 4; ++i)
            text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    Bytes wire(faults.leading_noise);
    wire.insert(wire.end(), text.begin(), text.end());
    wire.insert(wire.end(), static_cast<std::size_t>(std::max(0, faults.extra_carriage_returns)),
                '\r');
    // Cut only after noise and extra carriage returns are added, so a chunk border can fall inside
    // them too. Size 0 sends everything at once.
    const std::size_t size = faults.chunk_size == 0 ? wire.size() : faults.chunk_size;
    for (std::size_t at = 0; at < wire.size(); at += size)
        chunks.emplace_back(
            wire.begin() + static_cast<std::ptrdiff_t>(at),
            wire.begin() + static_cast<std::ptrdiff_t>(std::min(at + size, wire.size())));
    return chunks;
}

}  // namespace qxr::testkit
