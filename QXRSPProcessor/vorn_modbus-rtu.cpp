// Modbus RTU context, operations table, lengths, confirmation and CRC.
#include <errno.h>
#include <stdio.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log_internal.h"
#include "qxrdevice/vorn_modbus.h"

namespace {

// Private data of one context: allocated with it by vorn_modbus_new_rtu and released by RtuFree.
struct RtuData {
    struct termios saved_tios;
    int tios_saved;  // nothing here opens a port, so there is normally nothing to restore
    int rts;
};

// Slicing-by-8: table k gives the effect of a byte followed by k zero bytes, so eight input
// bytes are folded with eight independent lookups instead of a chain of eight.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;

// Table 0 is the usual byte table, made by shifting each byte out bit by bit, lowest bit first.
constexpr CrcTables MakeCrcTables() {
    CrcTables t{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint16_t crc = static_cast<std::uint16_t>(b);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
        t[0][b] = crc;
    }
    // Table k takes an entry of table k - 1 through one more zero byte, so the tables must be
    // filled in ascending order.
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned b = 0; b < 256; ++b)
            t[k][b] = static_cast<std::uint16_t>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
    return t;
}

// Computed at compile time, so the tables are ready before any code runs and need no locking.
constexpr CrcTables kCrc = MakeCrcTables();

std::uint16_t CrcModbus(const unsigned char* p, std::size_t n) {
    // The start value is also the result for an empty input.
    std::uint32_t crc = 0xFFFF;
    while (n >= 8) {
        // The running CRC affects just the first two bytes of a block. Table entries have 16 bits,
        // so crc >> 8 stays below 256 and the index p[1] ^ (crc >> 8) is in range. The first byte
        // has seven bytes behind it and so uses table 7.
        crc = kCrc[7][(p[0] ^ crc) & 0xFF] ^ kCrc[6][p[1] ^ (crc >> 8)] ^ kCrc[5][p[2]] ^
              kCrc[4][p[3]] ^ kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ kCrc[0][(crc ^ *p++) & 0xFF];
    return static_cast<std::uint16_t>(crc);
}

// The tests run from left to right, so a null context or a context without a backend gives false
// before anything is read through it.
bool IsRtu(const vorn_modbus_context* ctx) {
    return ctx != nullptr && ctx->backend != nullptr &&
           ctx->backend->backend_type == VORN_MODBUS_BACKEND_TYPE_RTU;
}

// An address out of range is refused with EINVAL and the previous slave stays in force.
int RtuSetSlave(vorn_modbus_context* ctx, int slave) {
    if (slave < 0 || slave > VORN_MODBUS_MAX_SLAVE_ADDRESS) {
        errno = EINVAL;
        return -1;
    }
    ctx->slave = slave;
    return 0;
}

// Writes the six bytes that the shown requests begin with, high byte first, and returns their
// number. For functions 5 and 6 nb carries the value to write instead of a count; a count of 10
// becomes 0x00 0x0A.
int RtuBuildRequestBasis(vorn_modbus_context* ctx, int function, int addr, int nb, uint8_t* req) {
    req[0] = static_cast<uint8_t>(ctx->slave);
    req[1] = static_cast<uint8_t>(function);
    req[2] = static_cast<uint8_t>(addr >> 8);
    req[3] = static_cast<uint8_t>(addr);
    req[4] = static_cast<uint8_t>(nb >> 8);
    req[5] = static_cast<uint8_t>(nb);
    return 6;
}

// The two bytes a reply starts with; the return value is the offset where the rest is to be
// appended.
int RtuBuildResponseHeader(const vorn_modbus_request_info* info, uint8_t* rsp) {
    rsp[0] = static_cast<uint8_t>(info->slave);
    rsp[1] = static_cast<uint8_t>(info->function);
    return 2;
}

int RtuStripChecksum(uint8_t*, int* req_length) {
    *req_length -= 2;
    return 0;
}

// The caller must have two spare bytes after req_length. crc16 returns its bytes swapped, so
// writing the high byte first puts the CRC's low byte first on the line, as RTU requires: a CRC of
// 0x1234 comes back as 0x3412 and is written as 0x34 0x12.
int RtuAppendCrc(uint8_t* req, int req_length) {
    const unsigned short crc = crc16(req, static_cast<unsigned short>(req_length));
    req[req_length] = static_cast<uint8_t>(crc >> 8);
    req[req_length + 1] = static_cast<uint8_t>(crc & 0xFF);
    return req_length + 2;
}

// These three entries fill the operations table without moving any bytes; they return 0.
ssize_t RtuSend(vorn_modbus_context*, const uint8_t*, int) { return 0; }
int RtuReceive(vorn_modbus_context*, uint8_t*) { return 0; }
ssize_t RtuRead(vorn_modbus_context*, uint8_t*, int) { return 0; }

// Three outcomes: the message length when the checksum matches, 0 when the message is for another
// slave, -1 with errno set when it is damaged. Callers must tell 0 from success.
int RtuCheckCrc(vorn_modbus_context* ctx, const uint8_t* msg, int msg_length) {
    // A message for another slave is ignored whatever its length, as long as byte 0 exists.
    if (msg_length >= 1 && msg[0] != ctx->slave && msg[0] != VORN_MODBUS_BROADCAST_ADDRESS) {
        if (ctx->debug)
            qxr::detail::TraceLineF(qxr::detail::LogStream::kStdout,
                                    "Request for slave %d ignored (not %d)\n", msg[0], ctx->slave);
        return 0;
    }
    if (msg_length < 2) {  // no room for a checksum at all
        errno = VORN_MODBUS_ERROR_BAD_CRC;
        return -1;
    }
    // crc16 takes a pointer to non-const data but just reads it, so the cast changes nothing in
    // the message. The last two bytes are the checksum and are left out.
    const unsigned short calculated =
        crc16(const_cast<uint8_t*>(msg), static_cast<unsigned short>(msg_length - 2));
    // Joined high byte first, which matches the swapped order that crc16 returns and RtuAppendCrc
    // writes.
    const unsigned short received =
        static_cast<unsigned short>((msg[msg_length - 2] << 8) | msg[msg_length - 1]);
    if (calculated != received) {
        if (ctx->debug)
            qxr::detail::TraceLineF(qxr::detail::LogStream::kStderr,
                                    "ERROR CRC received 0x%0X != CRC calculated 0x%0X\n", received,
                                    calculated);
        errno = VORN_MODBUS_ERROR_BAD_CRC;
        return -1;
    }
    return msg_length;
}

int RtuCheckSlave(vorn_modbus_context* ctx, const uint8_t* req, const uint8_t* rsp,
                  int rsp_length) {
    if (rsp_length < 1) {
        errno = EINVAL;
        return -1;
    }
    // A request sent to the broadcast address accepts a reply from any slave; otherwise byte 0 of
    // both messages must be equal.
    if (req[0] != rsp[0] && req[0] != VORN_MODBUS_BROADCAST_ADDRESS) {
        if (ctx->debug)
            qxr::detail::TraceLineF(qxr::detail::LogStream::kStderr,
                                    "The responding slave %d isn't the requested slave %d\n",
                                    rsp[0], req[0]);
        errno = VORN_MODBUS_ERROR_BAD_SLAVE;
        return -1;
    }
    return 0;
}

// There is nothing to open here, so connecting reports success and leaves fd unchanged.
int RtuConnect(vorn_modbus_context*) { return 0; }

void RtuClose(vorn_modbus_context* ctx) {
    // -1 marks a closed descriptor. It is set again at the end, so a second call does nothing and
    // cannot close a descriptor number that has been reused.
    if (ctx->fd == -1) return;
    auto* data = static_cast<RtuData*>(ctx->backend_data);
    // The saved terminal settings must be restored while the descriptor is still open.
    if (data != nullptr && data->tios_saved) tcsetattr(ctx->fd, TCSANOW, &data->saved_tios);
    close(ctx->fd);
    ctx->fd = -1;
}

// Discards input that was received but not read as well as output that was written but not sent.
int RtuFlush(vorn_modbus_context* ctx) { return tcflush(ctx->fd, TCIOFLUSH); }

int RtuWaitReadable(vorn_modbus_context* ctx, fd_set* rset, struct timeval* tv, int) {
    // FD_SET on a descriptor outside the set's range would write outside it.
    if (ctx->fd < 0 || ctx->fd >= FD_SETSIZE || rset == nullptr) {
        errno = EBADF;
        return -1;
    }
    int rc;
    // A wait interrupted by a signal is repeated; any other failure is returned with the errno
    // that select set.
    while ((rc = select(ctx->fd + 1, rset, nullptr, nullptr, tv)) == -1) {
        if (errno != EINTR) return -1;
        if (ctx->debug)
            qxr::detail::TraceLineF(qxr::detail::LogStream::kStderr,
                                    "A non blocked signal was caught\n");
        // After a failed select the contents of the set are not reliable, so it is rebuilt before
        // the next attempt.
        FD_ZERO(rset);
        FD_SET(ctx->fd, rset);
    }
    // select reports a timeout as 0; here it becomes a failure with ETIMEDOUT, so a return value
    // above 0 means data is ready.
    if (rc == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return rc;
}

// The private data is released first, because its pointer is stored in the context. The descriptor
// is not closed here; that is RtuClose's part.
void RtuFree(vorn_modbus_context* ctx) {
    std::free(ctx->backend_data);
    std::free(ctx);
}

// Reads back the count that RtuBuildRequestBasis wrote to bytes 4 and 5.
int RequestCount(const uint8_t* req) { return (req[4] << 8) | req[5]; }

int BytesForBits(int bits) { return bits / 8 + ((bits % 8) ? 1 : 0); }

}  // namespace

extern "C" {

const int libmodbus_vorn_version_major = 3;
const int libmodbus_vorn_version_minor = 1;
const int libmodbus_vorn_version_micro = 2;

// The initialisers are positional, so their order must follow the members of vorn_modbus_backend.
// An entry out of place could still compile if its neighbour has the same signature.
const vorn_modbus_backend _vorn_modbus_rtu_backend = {
    VORN_MODBUS_BACKEND_TYPE_RTU,
    VORN_MODBUS_RTU_HEADER_LENGTH,
    VORN_MODBUS_RTU_CHECKSUM_LENGTH,
    VORN_MODBUS_RTU_MAX_ADU_LENGTH,
    RtuSetSlave,
    RtuBuildRequestBasis,
    RtuBuildResponseHeader,
    RtuStripChecksum,
    RtuAppendCrc,
    RtuSend,
    RtuReceive,
    RtuRead,
    RtuCheckCrc,
    RtuCheckSlave,
    RtuConnect,
    RtuClose,
    RtuFlush,
    RtuWaitReadable,
    RtuFree,
};

QXR_API void _vorn_modbus_init_common(vorn_modbus_context* ctx) {
    if (ctx == nullptr) return;
    // -1 means that no slave has been chosen and no descriptor is open; 0 could not serve, being a
    // valid value for both.
    ctx->slave = -1;
    ctx->fd = -1;
    ctx->debug = 0;
    ctx->error_recovery = 0;
    ctx->response_timeout.tv_sec = 0;
    // Both timeouts are half a second, written as microseconds.
    ctx->response_timeout.tv_usec = 500000;
    ctx->byte_timeout.tv_sec = 0;
    ctx->byte_timeout.tv_usec = 500000;
}

// Returns a context that the caller owns and releases with vorn_modbus_free, or null when memory
// runs out, in which case a half-built context has been freed.
QXR_API vorn_modbus_context* vorn_modbus_new_rtu(void) {
    auto* ctx = static_cast<vorn_modbus_context*>(std::calloc(1, sizeof(vorn_modbus_context)));
    if (ctx == nullptr) return nullptr;
    auto* data = static_cast<RtuData*>(std::calloc(1, sizeof(RtuData)));
    if (data == nullptr) {
        std::free(ctx);
        return nullptr;
    }
    data->rts = VORN_MODBUS_RTU_RTS_NONE;
    _vorn_modbus_init_common(ctx);
    // The backend must be set before the context is used, since the public functions call through
    // it. The initialiser above does not set it.
    ctx->backend = &_vorn_modbus_rtu_backend;
    ctx->backend_data = data;
    return ctx;
}

// Returns 0 on success and -1 with EINVAL for a null context or a refused address.
QXR_API int vorn_modbus_set_slave(vorn_modbus_context* ctx, int slave) {
    if (ctx == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ctx->backend->set_slave(ctx, slave);
}

QXR_API void vorn_modbus_free(vorn_modbus_context* ctx) {
    // A null context is accepted, as with free().
    if (ctx == nullptr) return;
    ctx->backend->free(ctx);
}

// Works out the whole reply length from the request alone. The cases count from the function code
// onward; the address and checksum are added at the end.
QXR_API int vorn_compute_response_length_from_request(vorn_modbus_context* ctx,
                                                      const uint8_t* req) {
    if (ctx == nullptr || req == nullptr) return -1;
    int length;
    switch (req[1]) {
        case 1:
        case 2:
            // The 2 stands for function code and byte count: reading 10 bits gives 2 + 2, and with
            // one address byte and two CRC bytes the reply has 7 bytes.
            length = 2 + BytesForBits(RequestCount(req));
            break;
        case 3:
        case 4:
        case 23:
            // Two bytes per register, so three registers give 2 + 6, and 11 bytes with address and
            // CRC.
            length = 2 + 2 * RequestCount(req);
            break;
        case 7:
            length = 3;
            break;
        case 16:
            // The request's own data length, not the 5 bytes of the standard reply.
            length = 2 * RequestCount(req) + 6;
            break;
        case 17:
            // The reply to function 17 states its own length, which the request does not reveal;
            // vorn_check_confirmation skips its length test for -1.
            return -1;
        case 22:
            // Function code, register address and two masks: 1 + 2 + 2 + 2.
            length = 7;
            break;
        default:
            // Function code and two 16-bit fields, the form in which functions 5, 6 and 15 are
            // answered.
            length = 5;
    }
    return length + static_cast<int>(ctx->backend->header_length + ctx->backend->checksum_length);
}

// Tells how many bytes after the function code must be there before the rest can be sized. In a
// request, 4 covers address and count, 5 adds a byte count, and 9 is four words and a byte count
// for function 23.
QXR_API int vorn_compute_meta_length_after_function(int function, int msg_type) {
    if (msg_type == VORN_MODBUS_MSG_INDICATION) {
        if (function >= 1 && function <= 6) return 4;
        if (function == 15 || function == 16) return 5;
        if (function == 22) return 6;
        if (function == 23) return 9;
        return 0;
    }
    if (function == 5 || function == 6 || function == 15 || function == 16) return 4;
    if (function == 22) return 6;
    // The other replies are taken to start with a single byte count.
    return 1;
}

// Call this once the meta bytes are in msg, since it reads the byte count among them. The result
// includes the checksum, so it is the number of bytes still to come.
QXR_API int vorn_compute_data_length_after_meta(vorn_modbus_context* ctx, const uint8_t* msg,
                                                int msg_type) {
    if (ctx == nullptr || msg == nullptr) return -1;
    const int function = msg[1];
    int length = 0;
    if (msg_type == VORN_MODBUS_MSG_INDICATION) {
        // The byte count follows address, function and two words, at index 6; function 23 has four
        // words ahead of it, hence index 10.
        if (function == 15 || function == 16)
            length = msg[6];
        else if (function == 23)
            length = msg[10];
    } else if (function <= 4 || function == 17 || function == 23) {
        length = msg[2];
    }
    return length + static_cast<int>(ctx->backend->checksum_length);
}

// Returns the quantity the reply confirms, or -1. The order matters: checksum and sender come
// first, so that the later steps interpret bytes known to be intact and from the right slave; then
// exception, length, function code and quantity.
QXR_API int vorn_check_confirmation(vorn_modbus_context* ctx, const uint8_t* req,
                                    const uint8_t* rsp, int rsp_length, int* error_code) {
    if (ctx == nullptr || req == nullptr || rsp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Failures from here on store their reason in *error_code if the caller wants it. The
    // argument, CRC and slave failures return -1 directly and leave *error_code as it was.
    const auto fail = [error_code](int code) {
        if (error_code != nullptr) *error_code = code;
        return -1;
    };

    // -1 must fail even for a (negative) length of -1.
    const int checked = ctx->backend->check_crc(ctx, rsp, rsp_length);
    // A result of 0, a message from another slave, differs from the length and fails here too.
    if (checked == -1 || checked != rsp_length) return -1;
    if (ctx->backend->check_slave(ctx, req, rsp, rsp_length) == -1) return -1;

    // The length is computed from the request, so a reply cannot influence what it is measured
    // against.
    const int expected = vorn_compute_response_length_from_request(ctx, req);
    const int function = rsp[1];

    // An exception reply carries the request's function with the top bit set: 0x83 answers
    // function 3. With code 2 the error is VORN_MODBUS_ERROR_BASE + 2. Another length or function,
    // or a code at or over the limit, gives BAD_EXCEPTION.
    if (function >= 0x80) {
        if (rsp_length == 5 && req[1] == function - 0x80) {
            const int code = rsp[2];
            return fail(code < VORN_MODBUS_EXCEPTION_LIMIT ? VORN_MODBUS_ERROR_BASE + code
                                                           : VORN_MODBUS_ERROR_BAD_EXCEPTION);
        }
        return fail(VORN_MODBUS_ERROR_BAD_EXCEPTION);
    }

    if (expected != -1 && rsp_length != expected) {
        if (ctx->debug)
            qxr::detail::TraceLineF(
                qxr::detail::LogStream::kStderr,
                "Message length not corresponding to the computed length (%d != %d)\n", rsp_length,
                expected);
        return fail(VORN_MODBUS_ERROR_BAD_DATA);
    }

    // Replies to different functions can have the same length, so the function code needs its own
    // test.
    if (function != req[1]) {
        if (ctx->debug)
            qxr::detail::TraceLineF(
                qxr::detail::LogStream::kStderr,
                "Received function not corresponding to the request (0x%X != 0x%X)\n", function,
                req[1]);
        return fail(VORN_MODBUS_ERROR_BAD_DATA);
    }

    int found;
    int wanted;
    switch (function) {
        case 1:
        case 2:
            // Bit replies are compared, and reported, in bytes: a request for 10 bits returns 2,
            // not 10.
            wanted = BytesForBits(RequestCount(req));
            found = rsp[2];
            break;
        case 3:
        case 4:
        case 23:
            // Registers are compared in words, so a byte count of 6 confirms three registers.
            wanted = RequestCount(req);
            found = rsp[2] / 2;
            break;
        case 15:
        case 16:
            wanted = RequestCount(req);
            // The reply repeats the count in bytes 4 and 5, the same place as in the request.
            found = (rsp[4] << 8) | rsp[5];
            break;
        case 17:
            // Its length is not checked above; a reply that passed the CRC check with
            // function 17 in byte 1 holds at least 3 bytes.
            wanted = found = rsp[2];
            break;
        default:
            // Nothing is counted for the remaining functions; once length and function code have
            // matched, 1 is returned.
            wanted = found = 1;
    }
    if (found != wanted) {
        if (ctx->debug)
            qxr::detail::TraceLineF(qxr::detail::LogStream::kStderr,
                                    "Quantity not corresponding to the request (%d != %d)\n", found,
                                    wanted);
        return fail(VORN_MODBUS_ERROR_BAD_DATA);
    }
    return found;
}

// Prints nothing, so errors reach the caller through return values and error codes.
QXR_API void _vorn_error_print(vorn_modbus_context*, const char*) {}

QXR_API int _vorn_modbus_rtu_set_serial_mode(vorn_modbus_context*, int) { return -1; }

// Ends in -1 either way; errno tells a context that is not RTU (EINVAL) from a mode that is not
// supported (ENOTSUP).
QXR_API int _vorn_modbus_rtu_get_serial_mode(vorn_modbus_context* ctx) {
    if (!IsRtu(ctx)) {
        errno = EINVAL;
        return -1;
    }
    if (ctx->debug)
        qxr::detail::TraceLineF(qxr::detail::LogStream::kStderr,
                                "This function isn't supported on your platform\n");
    errno = ENOTSUP;
    return -1;
}

// The requested mode is not stored, so _vorn_modbus_rtu_get_rts keeps returning the value set when
// the context was created.
QXR_API int _vorn_modbus_rtu_set_rts(vorn_modbus_context* ctx, int) {
    if (!IsRtu(ctx)) {
        errno = EINVAL;
        return -1;
    }
    errno = ENOTSUP;
    return -1;
}

QXR_API int _vorn_modbus_rtu_get_rts(vorn_modbus_context* ctx) {
    // The private data is checked as well, because the cast below reads through it.
    if (!IsRtu(ctx) || ctx->backend_data == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<const RtuData*>(ctx->backend_data)->rts;
}

// Returns the CRC with its two bytes swapped, which RtuAppendCrc and RtuCheckCrc both rely on;
// changing the order here would break both directions.
QXR_API unsigned short crc16(unsigned char* buffer, unsigned short length) {
    // A null buffer is treated as empty, so nothing is read through it and the result is 0xFFFF.
    if (buffer == nullptr) length = 0;
    const std::uint16_t crc = CrcModbus(buffer, length);
    return static_cast<unsigned short>((crc << 8) | (crc >> 8));
}

}  // extern "C"
