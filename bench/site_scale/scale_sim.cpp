// The scale benchmark's equipment, in a process of its own: Modbus RTU slaves on
// pseudo-terminal buses (several slave addresses behind each) and BACnet/IP devices on
// 127.0.0.1, all answered from one epoll loop.
//
//   qxr_scale_sim --layout FILE [--buses N] [--per-bus N] [--registers N]
//                 [--bacnet N] [--properties N]
//
// Writes FILE (JSON) once everything listens: the bus paths with their slave addresses,
// and the BACnet devices' ports. Every answer carries fresh values, so that every reading
// is a change that travels to the host: register i of a slave answering its n-th request
// holds n + i; analog input k of a BACnet device answering its n-th read of k holds n + k.
// On SIGUSR1 it writes FILE.counts (JSON: answers sent per slave and per BACnet input, and
// requests it could not answer); on SIGTERM or SIGINT it writes them and exits 0.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxrdevice/testkit/BacnetDeviceSimulator.h"
#include "qxrdevice/testkit/ModbusSlaveSimulator.h"

namespace {

using qxr::testkit::BacnetDeviceSimulator;
using qxr::testkit::BacnetValue;
using qxr::testkit::ModbusSlaveSimulator;
using Clock = std::chrono::steady_clock;

// One simulated slave on a bus. AnswerFrame alone advances answers, and the values a slave serves
// derive from that counter, so changing when it moves also changes the readings the host sees.
struct Slave {
    int address = 0;
    std::unique_ptr<ModbusSlaveSimulator> sim;
    long answers = 0;
};

// One pseudo-terminal with the slaves that share it. The struct has no destructor, so its two
// descriptors stay open when it is moved into the vector in main and are released only when the
// process ends. It can be moved but not copied, because each Slave holds a unique_ptr.
struct Bus {
    int master = -1;
    int held = -1;  // the simulator's own open of the terminal side: no hang-up between opens
    std::string path;
    std::vector<Slave> slaves;
    // Bytes received that do not yet make a whole request. They survive from one ReadBus call to
    // the next.
    std::vector<std::uint8_t> pending;
    // Starts at the clock's epoch, so the first read normally sees a long gap and clears a buffer
    // that is still empty.
    Clock::time_point last_byte;
    long unanswered = 0;  // whole frames for no slave here, or with a bad CRC
};

// One UDP socket standing for one device. The device_id is only reported in the layout; ReadBacnet
// answers without looking at it.
struct BacnetDevice {
    int fd = -1;
    std::uint16_t port = 0;
    std::uint32_t device_id = 0;
    std::vector<long> answers;  // per instance, 1-based in the protocol
    long unanswered = 0;
};

// How many registers AnswerFrame refreshes before each answer. main sets it while reading the
// options, before any bus is opened.
int registers = 30;

// Reports errno, so it must be called straight after the failing call, before anything else can
// overwrite it. Exit status 1 marks a system failure; bad options end with 2.
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "qxr_scale_sim: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Creates the terminal pair and gives its slaves consecutive addresses from first_address: 1 and
// 10 slaves give addresses 1 to 10.
Bus OpenBus(int slaves_per_bus, int first_address) {
    Bus bus;
    // Non-blocking mode is what lets ReadBus read until nothing is left without stalling the other
    // buses. O_NOCTTY keeps the terminal from becoming the process's controlling terminal.
    bus.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (bus.master < 0 || grantpt(bus.master) != 0 || unlockpt(bus.master) != 0)
        Die("pseudo-terminal");
    char name[128];
    if (ptsname_r(bus.master, name, sizeof name) != 0) Die("ptsname");
    bus.path = name;
    bus.held = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (bus.held < 0) Die("open " + bus.path);
    // A new terminal echoes input, translates line ends and acts on control characters, all of
    // which would corrupt binary frames. Raw mode turns this off; the setting belongs to the
    // terminal, not to this descriptor.
    termios raw{};
    tcgetattr(bus.held, &raw);
    cfmakeraw(&raw);
    tcsetattr(bus.held, TCSANOW, &raw);
    for (int i = 0; i < slaves_per_bus; ++i) {
        Slave slave;
        slave.address = first_address + i;
        slave.sim = std::make_unique<ModbusSlaveSimulator>(slave.address);
        bus.slaves.push_back(std::move(slave));
    }
    return bus;
}

// Gives one complete frame to the slave it addresses, or counts it as unanswered. The frame must
// hold at least its address byte, which ReadBus ensures by passing on only lengths above zero.
void AnswerFrame(Bus& bus, const std::vector<std::uint8_t>& frame) {
    for (Slave& slave : bus.slaves) {
        if (slave.address != frame[0]) continue;
        // The registers are loaded before the request is handled, so the answer already carries
        // the new values. After 4 answers n is 5: register 0 holds 5 and register 29 holds 34. The
        // cast to 16 bits wraps, so a sum of 65536 is served as 0.
        const long n = slave.answers + 1;
        for (int i = 0; i < registers; ++i)
            slave.sim->SetHoldingRegister(static_cast<std::uint16_t>(i),
                                          static_cast<std::uint16_t>(n + i));
        const std::vector<ModbusSlaveSimulator::Chunk> chunks =
            slave.sim->Handle(frame.data(), frame.size());
        // With no reply the counter stays as it was, so the next request to this slave uses the
        // same n again.
        if (chunks.empty()) break;
        slave.answers = n;
        for (const auto& chunk : chunks)
            if (write(bus.master, chunk.bytes.data(), chunk.bytes.size()) < 0) ++bus.unanswered;
        return;
    }
    ++bus.unanswered;
}

// Drains the bus and cuts the byte stream into requests. A terminal keeps no message borders, so
// one read can bring part of a request or several at once.
void ReadBus(Bus& bus) {
    std::uint8_t data[512];
    while (true) {
        const ssize_t got = read(bus.master, data, sizeof data);
        if (got <= 0) return;
        const Clock::time_point now = Clock::now();
        // A silent interval ends whatever was half received, as on a real line.
        if (now - bus.last_byte > std::chrono::milliseconds(50)) bus.pending.clear();
        bus.last_byte = now;
        bus.pending.insert(bus.pending.end(), data, data + got);
        // Answers each whole request in the buffer and leaves the rest for a later read. With 11
        // bytes pending and a needed length of 8, the first 8 are answered and 3 remain.
        while (true) {
            const std::size_t need =
                ModbusSlaveSimulator::RequestLength(bus.pending.data(), bus.pending.size());
            if (need == 0 || bus.pending.size() < need) break;
            std::vector<std::uint8_t> frame(bus.pending.begin(), bus.pending.begin() + need);
            bus.pending.erase(bus.pending.begin(), bus.pending.begin() + need);
            AnswerFrame(bus, frame);
        }
    }
}

// A confirmed ReadProperty of an analog input's present value: invoke id and instance.
bool ParseReadProperty(const std::uint8_t* b, std::size_t size, std::uint8_t* invoke,
                       std::uint32_t* instance) {
    // The first four bytes are the BACnet/IP link header: type 0x81, function 0x0A (original
    // unicast) and a two-byte length. Other functions, broadcasts among them, are refused.
    if (size < 4 || b[0] != 0x81 || b[1] != 0x0A) return false;
    std::size_t pos = 4;
    if (pos + 2 > size) return false;
    const std::uint8_t control = b[pos + 1];
    pos += 2;
    // Bit 7 of the network control byte marks a network-layer message, which carries no
    // application request.
    if (control & 0x80) return false;
    // Bit 5 announces a destination: two bytes of network number, one of address length, then the
    // address. A 6-byte address therefore skips 9 bytes. Each later step checks pos against size
    // again, so a large length byte ends in a refusal rather than a read past the data.
    if (control & 0x20) {
        if (pos + 3 > size) return false;
        pos += 3 + b[pos + 2];
    }
    // Bit 3 announces a source address, laid out in the same way.
    if (control & 0x08) {
        if (pos + 3 > size) return false;
        pos += 3 + b[pos + 2];
    }
    // The hop count is present only with a destination, but it stands after the source address, so
    // it cannot be skipped together with the destination above.
    if (control & 0x20) ++pos;
    // The nine bytes are the PDU type (0 in the high half: confirmed request), the accepted sizes,
    // the invoke id, the service (12: ReadProperty), the tag 0x0C (context 0, four bytes) and the
    // object identifier.
    if (pos + 9 > size || (b[pos] >> 4) != 0 || b[pos + 3] != 12 || b[pos + 4] != 0x0C)
        return false;
    *invoke = b[pos + 2];
    // The identifier is big-endian, with the object type in the upper 10 bits and the instance in
    // the lower 22. Analog input is type 0, so instance 7 arrives as 00 00 00 07.
    const std::uint32_t id = (std::uint32_t{b[pos + 5]} << 24) | (std::uint32_t{b[pos + 6]} << 16) |
                             (std::uint32_t{b[pos + 7]} << 8) | b[pos + 8];
    if ((id >> 22) != OBJECT_ANALOG_INPUT) return false;
    *instance = id & 0x3FFFFF;
    return true;
}

// Answers the waiting datagrams until the socket has no more. Each datagram is one whole request,
// so nothing is buffered between calls, and the reply goes back to the sender's address.
void ReadBacnet(BacnetDevice& device) {
    std::uint8_t data[1500];
    while (true) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t got = recvfrom(device.fd, data, sizeof data, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got <= 0) return;
        std::uint8_t invoke = 0;
        std::uint32_t instance = 0;
        if (!ParseReadProperty(data, static_cast<std::size_t>(got), &invoke, &instance) ||
            instance < 1 || instance > device.answers.size()) {
            // Such a request gets no reply, not even an error, so the client sees silence.
            ++device.unanswered;
            continue;
        }
        // Counted before sending because the value needs the new n: the first read of instance 3
        // returns 1 + 3 = 4.
        const long n = ++device.answers[instance - 1];
        const std::vector<unsigned char> answer =
            BacnetDeviceSimulator::WrapOriginalUnicast(BacnetDeviceSimulator::EncodeReadPropertyAck(
                invoke, OBJECT_ANALOG_INPUT, instance, PROP_PRESENT_VALUE, 0xFFFFFFFFu,
                {BacnetValue::Real(static_cast<float>(n + instance))}));
        if (sendto(device.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_length) < 0) {
            // Takes the count back, so answers holds only replies handed to the socket and the
            // next read of this instance uses the same n.
            --device.answers[instance - 1];
            ++device.unanswered;
        }
    }
}

// Opens a device on a loopback port chosen by the system, since the address is bound with port 0.
// getsockname then tells which port it was, and the layout passes it on.
BacnetDevice OpenBacnet(std::uint32_t device_id, int properties) {
    BacnetDevice device;
    device.device_id = device_id;
    device.answers.assign(static_cast<std::size_t>(properties), 0);
    device.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (device.fd < 0) Die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(device.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("bind");
    socklen_t length = sizeof address;
    getsockname(device.fd, reinterpret_cast<sockaddr*>(&address), &length);
    device.port = ntohs(address.sin_port);
    // Asks for 1 MiB so that bursts can queue while the single loop serves others. The system may
    // grant less, which is not treated as an error.
    int buffer = 1 << 20;
    setsockopt(device.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return device;
}

// Writes beside the target and renames over it, so a program waiting for the file never sees it
// half written.
bool WriteFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Lists the counts in the order of the layout file, one inner array per bus or device, so the two
// files can be matched by position. Two buses of two slaves could give [[5, 5], [4, 4]]. The
// unanswered figure is one sum over all buses and devices.
std::string Counts(const std::vector<Bus>& buses, const std::vector<BacnetDevice>& devices) {
    std::string out = "{\"modbus\": [";
    long unanswered = 0;
    for (std::size_t b = 0; b < buses.size(); ++b) {
        out += b ? ", [" : "[";
        for (std::size_t s = 0; s < buses[b].slaves.size(); ++s)
            out += (s ? ", " : "") + std::to_string(buses[b].slaves[s].answers);
        out += "]";
        unanswered += buses[b].unanswered;
    }
    out += "],\n \"bacnet\": [";
    for (std::size_t d = 0; d < devices.size(); ++d) {
        out += d ? ", [" : "[";
        for (std::size_t k = 0; k < devices[d].answers.size(); ++k)
            out += (k ? ", " : "") + std::to_string(devices[d].answers[k]);
        out += "]";
        unanswered += devices[d].unanswered;
    }
    out += "],\n \"unanswered\": " + std::to_string(unanswered) + "}\n";
    return out;
}

// Accepts a decimal number from 0 to most, otherwise ends the process with status 2. "12x" is
// refused because parsing stops at the x; a number too large for long is clamped by strtol and
// then fails the upper limit.
int Number(const char* text, int most) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end || value < 0 || value > most) {
        std::fprintf(stderr, "qxr_scale_sim: bad number %s (0 to %d)\n", text, most);
        std::exit(2);
    }
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    std::string layout;
    int buses_wanted = 40, per_bus = 10, bacnet_wanted = 100, properties = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so an option in last place is refused before its name is
        // looked at.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qxr_scale_sim: %s needs a value\n", arg.c_str());
            return 2;
        }
        const char* value = argv[++i];
        if (arg == "--layout")
            layout = value;
        else if (arg == "--buses")
            buses_wanted = Number(value, 1000);
        else if (arg == "--per-bus")
            per_bus = Number(value, 247);
        else if (arg == "--registers")
            registers = Number(value, 99);
        else if (arg == "--bacnet")
            bacnet_wanted = Number(value, 1000);
        else if (arg == "--properties")
            properties = Number(value, 99);
        else {
            std::fprintf(stderr, "qxr_scale_sim: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (layout.empty()) {
        std::fprintf(stderr,
                     "usage: qxr_scale_sim --layout FILE [--buses N] [--per-bus N] "
                     "[--registers N] [--bacnet N] [--properties N]\n");
        return 2;
    }
    // The signals must be blocked before signalfd can deliver them; otherwise their default action
    // would end the process without writing counts. Blocking them ahead of the setup keeps an
    // early signal pending until the loop reads it.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGUSR1, SIGTERM, SIGINT}) sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK);

    std::vector<Bus> buses;
    // Every bus numbers its slaves from 1, so an address is unique only together with its bus
    // path.
    for (int b = 0; b < buses_wanted; ++b) buses.push_back(OpenBus(per_bus, 1));
    std::vector<BacnetDevice> devices;
    for (int d = 0; d < bacnet_wanted; ++d)
        devices.push_back(OpenBacnet(static_cast<std::uint32_t>(100 + d), properties));

    const int poll = epoll_create1(0);
    auto watch = [poll](int fd, std::uint64_t tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        if (epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event) != 0) Die("epoll");
    };
    // A tag holds the kind of source in its upper half and a vector index in its lower half. Bus 5
    // is 5, BACnet device 5 is 0x100000005. The signal tag uses bit 33, so it never passes the
    // test for the BACnet bit.
    constexpr std::uint64_t kBacnetTag = 1ull << 32, kSignalTag = 2ull << 32;
    for (std::size_t b = 0; b < buses.size(); ++b) watch(buses[b].master, b);
    for (std::size_t d = 0; d < devices.size(); ++d) watch(devices[d].fd, kBacnetTag | d);
    watch(signal_fd, kSignalTag);

    std::string text = "{\"registers\": " + std::to_string(registers) +
                       ", \"properties\": " + std::to_string(properties) + ",\n \"buses\": [";
    for (std::size_t b = 0; b < buses.size(); ++b) {
        text += (b ? ",\n  " : "\n  ") + std::string("{\"path\": \"") + buses[b].path +
                "\", \"slaves\": [";
        for (std::size_t s = 0; s < buses[b].slaves.size(); ++s)
            text += (s ? ", " : "") + std::to_string(buses[b].slaves[s].address);
        text += "]}";
    }
    text += "],\n \"bacnet\": [";
    for (std::size_t d = 0; d < devices.size(); ++d)
        text += (d ? ",\n  " : "\n  ") + std::string("{\"port\": ") +
                std::to_string(devices[d].port) +
                ", \"device_id\": " + std::to_string(devices[d].device_id) + "}";
    text += "]}\n";
    // Comes after all sockets and buses are open and watched, so the file's appearance can serve
    // as the ready sign. Requests sent before the loop starts wait in the kernel's buffers.
    if (!WriteFile(layout, text)) Die("write " + layout);

    epoll_event events[64];
    while (true) {
        // Waits without a time limit and takes up to 64 sources at a time. The watches are
        // level-triggered, so sources beyond those, or data left unread, are reported again by the
        // next call.
        const int ready = epoll_wait(poll, events, 64, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) Die("epoll_wait");
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kSignalTag) {
                signalfd_siginfo info{};
                // The counts are written between requests, as everything runs on this one thread.
                // SIGUSR1 lets the loop go on; the other two signals return at once, leaving any
                // remaining events of this batch unserved.
                while (read(signal_fd, &info, sizeof info) == sizeof info) {
                    WriteFile(layout + ".counts", Counts(buses, devices));
                    if (info.ssi_signo != SIGUSR1) return 0;
                }
            } else if (tag & kBacnetTag) {
                ReadBacnet(devices[tag & 0xFFFFFFFFu]);
            } else {
                ReadBus(buses[tag]);
            }
        }
    }
}
