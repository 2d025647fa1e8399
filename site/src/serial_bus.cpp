#include "serial_bus.h"

#include <algorithm>
#include <cctype>

namespace qxr::site {
namespace {
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxReplyBytes = 8192;  // what one exchange keeps for its frame check
// A line that never falls silent (noise, a chattering slave) still hands the turn on.
constexpr auto kMaxQuietWait = std::chrono::milliseconds(500);

// The length of a Modbus RTU answer from its first bytes (address, function, byte count),
// or 0 while it cannot be told: exceptions 5 bytes, reads 5 + the byte count, writes 8.
std::size_t RtuReplyLength(const std::uint8_t* head, std::size_t known) {
    if (known < 2) return 0;
    std::uint8_t function = head[1];
    if (function & 0x80) return 5;
    if (function >= 1 && function <= 4) return known < 3 ? 0 : 5u + head[2];
    if (function == 5 || function == 6 || function == 15 || function == 16) return 8;
    return 0;  // a function this check does not size: everything passes
}

Clock::duration Milliseconds(double ms) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(ms));
}
}  // namespace

double InterFrameGapMs(int baud_rate, int char_size, int stop_bits, int parity) {
    if (baud_rate <= 0) return 0.0;
    int bits =
        1 + (char_size > 0 ? char_size : 8) + (parity > 0 ? 1 : 0) + (stop_bits == 2 ? 2 : 1);
    return 3.5 * bits * 1000.0 / baud_rate;
}

SerialBus::SerialBus(DeviceRunner& runner, std::string path, BusSettings settings)
    : runner_(runner),
      settings_(settings),
      port_(runner.executor(), std::move(path),
            [this](const unsigned char* data, std::size_t length) { OnChunk(data, length); }),
      gap_timer_(runner.executor()) {}

SerialBus::~SerialBus() {
    *alive_ = false;
    boost::system::error_code ignored;
    gap_timer_.cancel(ignored);
    port_.Close();
}

void SerialBus::AddMember(unsigned int id, Sink sink, FrameKind kind) {
    Member& member = members_[id];
    member.sink = std::move(sink);
    member.kind = kind;
}

void SerialBus::RemoveMember(unsigned int id) {
    EndTurn(id);
    if (writer_ == id) writer_.reset();
    members_.erase(id);
    if (members_.empty()) port_.Close();
}

bool SerialBus::Open(const LineSettings& asked, std::string* error) {
    LineSettings line = asked;
    if (settings_.baud_rate > 0) line.baud_rate = settings_.baud_rate;
    if (settings_.char_size > 0) line.char_size = settings_.char_size;
    if (settings_.stop_bit > 0) line.stop_bits = settings_.stop_bit;
    return port_.Open(line, error);
}

void SerialBus::Close(unsigned int id) {
    (void)id;
    // Others still use the line: closing it would drop their settings and their bytes.
    if (members_.size() <= 1) port_.Close();
}

int SerialBus::Write(unsigned int id, const unsigned char* data, std::size_t length, int parity,
                     std::string* error) {
    if (holder_ && *holder_ != id) {
        if (error) *error = "wrote while another device on " + path() + " had the line; not sent";
        return -1;
    }
    auto it = members_.find(id);
    if (it != members_.end()) {
        Member& member = it->second;
        CountReply(member);
        member.last_request = Clock::now();
        member.dropping = false;
        member.ascii_state = 0;
        member.ascii_head.clear();
        member.addressed.clear();
        if (member.kind == FrameKind::kModbusRtu && length > 0 && data[0] != 0)
            member.addressed.assign(1, static_cast<char>(data[0]));
        if (member.kind == FrameKind::kAsciiHex && length >= 5 && data[0] == '~')
            member.addressed.assign(reinterpret_cast<const char*>(data) + 3, 2);
    }
    // Whatever is on the line now answers no request of this exchange.
    port_.DiscardInput();
    if (!holder_) writer_ = id;
    accepting_ = true;
    if (settings_.parity >= 0) parity = settings_.parity;
    int written = port_.Write(data, length, parity, error);
    // The request is on the line until its last character has gone out at the baud rate.
    Clock::time_point now = Clock::now();
    if (written > 0) last_byte_ = std::max(last_byte_, now + Milliseconds(char_ms() * written));
    return written;
}

void SerialBus::OnChunk(const unsigned char* data, std::size_t length) {
    Clock::time_point previous = last_byte_;
    last_byte_ = Clock::now();
    std::optional<unsigned int> target = holder_ ? holder_ : writer_;
    if (!target || !accepting_) {
        dropped_bytes_ += length;
        return;
    }
    auto it = members_.find(*target);
    if (it == members_.end()) {
        dropped_bytes_ += length;
        return;
    }
    Member& member = it->second;
    std::vector<std::uint8_t>& passed = scratch_;
    Filter(member, data, length, previous, &passed);
    dropped_bytes_ += length - passed.size();
    if (passed.empty()) return;
    std::size_t keep =
        std::min(passed.size(), kMaxReplyBytes - std::min(kMaxReplyBytes, member.reply.size()));
    member.reply.insert(member.reply.end(), passed.begin(),
                        passed.begin() + static_cast<std::ptrdiff_t>(keep));
    if (member.sink) member.sink(passed.data(), passed.size());
}

void SerialBus::Filter(Member& member, const unsigned char* data, std::size_t length,
                       Clock::time_point previous_byte, std::vector<std::uint8_t>* out) {
    out->clear();
    if (member.addressed.empty()) {
        out->assign(data, data + length);
        return;
    }
    if (member.kind == FrameKind::kModbusRtu) {
        // An RTU frame ends with a silence: bytes that follow a dropped frame closer than
        // the gap belong to it.
        if (member.dropping && last_byte_ - previous_byte < Milliseconds(std::max(gap_ms(), 1.0)))
            return;
        member.dropping = false;
        if (member.reply.empty() && data[0] != static_cast<unsigned char>(member.addressed[0])) {
            member.dropping = true;  // another slave's (late) answer
            return;
        }
        // Once the answer is whole, what follows on the line answers nothing of ours.
        std::uint8_t head[3] = {};
        std::size_t known = 0;
        for (; known < 3 && known < member.reply.size(); ++known) head[known] = member.reply[known];
        for (std::size_t i = 0; known < 3 && i < length; ++i) head[known++] = data[i];
        std::size_t whole = RtuReplyLength(head, known);
        std::size_t take = length;
        if (whole > 0)
            take = whole > member.reply.size() ? std::min(length, whole - member.reply.size()) : 0;
        out->assign(data, data + take);
        return;
    }
    // ASCII-hex: a frame passes once its ADR is the one asked. Bytes between frames (noise,
    // another protocol's answer) reach no driver; the frame check still counts them.
    auto same_address = [&member] {
        for (int i = 0; i < 2; ++i) {
            char a = member.ascii_head[3 + static_cast<std::size_t>(i)];
            char b = member.addressed[static_cast<std::size_t>(i)];
            if (std::toupper(static_cast<unsigned char>(a)) !=
                std::toupper(static_cast<unsigned char>(b)))
                return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = data[i];
        if (c == '~' && member.ascii_state != 1) {
            member.ascii_state = 1;
            member.ascii_head.assign(1, '~');
            continue;
        }
        switch (member.ascii_state) {
            case 1:
                member.ascii_head.push_back(static_cast<char>(c));
                if (c == '\r') {  // too short to tell: it goes to the device as it is
                    out->insert(out->end(), member.ascii_head.begin(), member.ascii_head.end());
                    member.ascii_state = 0;
                } else if (member.ascii_head.size() == 5) {
                    member.ascii_state = same_address() ? 2 : 3;
                    if (member.ascii_state == 2)
                        out->insert(out->end(), member.ascii_head.begin(), member.ascii_head.end());
                }
                break;
            case 2:
                out->push_back(c);
                if (c == '\r') member.ascii_state = 0;
                break;
            case 3:
                if (c == '\r') member.ascii_state = 0;
                break;
            default:
                if (member.reply.size() < kMaxReplyBytes) member.reply.push_back(c);
        }
    }
}

void SerialBus::CountReply(Member& member) {
    ReplyCount count = CountReplies(member.kind, member.reply);
    member.reply.clear();
    member.counts.valid += count.valid;
    member.counts.checksum_errors += count.checksum_errors;
    member.counts.format_errors += count.format_errors;
    member.counts.error_answers += count.error_answers;
}

void SerialBus::RequestTurn(unsigned int id, std::function<void()> granted) {
    waiting_.emplace_back(id, std::move(granted));
    if (!holder_ && !in_gap_) GrantNext();
}

void SerialBus::EndTurn(unsigned int id) {
    if (!Holds(id)) {
        waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                      [id](const auto& w) { return w.first == id; }),
                       waiting_.end());
        return;
    }
    auto it = members_.find(id);
    if (it != members_.end()) CountReply(it->second);
    holder_.reset();
    accepting_ = false;
    in_gap_ = true;
    AfterGap(Clock::now() + kMaxQuietWait);
}

void SerialBus::AfterGap(Clock::time_point limit) {
    Clock::time_point now = Clock::now();
    // The gap counts from the last byte on the line (sent or received), so a late answer
    // still coming in pushes the next request back, up to limit.
    Clock::time_point quiet_at = std::max(now, last_byte_ + Milliseconds(gap_ms()));
    if (now >= limit) quiet_at = now;
    // Always through the loop: the next turn never starts inside the end of the last one.
    gap_timer_.expires_at(quiet_at);
    std::weak_ptr<bool> alive = alive_;
    gap_timer_.async_wait(runner_.Inside([this, alive, limit](const boost::system::error_code& ec) {
        auto live = alive.lock();
        if (ec || !live || !*live) return;
        Clock::time_point at = Clock::now();
        if (at < limit && at < last_byte_ + Milliseconds(gap_ms())) return AfterGap(limit);
        in_gap_ = false;
        GrantNext();
    }));
}

void SerialBus::GrantNext() {
    while (!holder_ && !in_gap_ && !waiting_.empty()) {
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        if (!members_.count(next.first)) continue;
        holder_ = next.first;
        writer_.reset();
        accepting_ = false;
        port_.DiscardInput();
        next.second();  // may end the turn at once, which starts the next gap
    }
}

std::chrono::steady_clock::time_point SerialBus::last_request(unsigned int id) const {
    auto it = members_.find(id);
    return it == members_.end() ? Clock::time_point{} : it->second.last_request;
}

bool SerialBus::heard_since_request(unsigned int id) const {
    auto it = members_.find(id);
    return it != members_.end() && !it->second.reply.empty();
}

FrameKind SerialBus::frame_kind(unsigned int id) const {
    auto it = members_.find(id);
    return it == members_.end() ? FrameKind::kUnknown : it->second.kind;
}

ReplyCount SerialBus::replies(unsigned int id) const {
    auto it = members_.find(id);
    return it == members_.end() ? ReplyCount{} : it->second.counts;
}

double SerialBus::char_ms() const {
    const LineSettings& line = port_.settings();
    int baud = port_.baud_rate() > 0 ? port_.baud_rate() : line.baud_rate;
    return InterFrameGapMs(baud, line.char_size, line.stop_bits, std::max(0, port_.parity())) / 3.5;
}

double SerialBus::gap_ms() const {
    if (settings_.gap_ms >= 0.0) return settings_.gap_ms;
    return 3.5 * char_ms();
}

}  // namespace qxr::site
