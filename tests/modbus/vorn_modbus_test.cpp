/*
 * Exercises the Modbus RTU helper layer without a serial port: context handling, CRC, request
 * building, length prediction, reply checking and data conversion. Each test gets a fresh context
 * from NewContext, so no context state passes between tests. Frames are written as plain byte
 * lists and closed by WithCrc, which uses the library's own append_crc; the CRC tests therefore
 * support the others by comparing crc16 with fixed values and with a bitwise calculation. Reply
 * checking is table driven: a ConfirmCase supplies request and reply, and one parameterised test
 * compares result, error code and errno. Since errno keeps its old value after a successful call,
 * it is cleared before the calls whose errno is compared.
 */
#include "qxrdevice/vorn_modbus.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "data/modbus_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace frames = qxr::test::modbus_frames;

struct ContextDeleter {
    void operator()(vorn_modbus_context* ctx) const { vorn_modbus_free(ctx); }
};
using Context = std::unique_ptr<vorn_modbus_context, ContextDeleter>;

// A negative slave skips the setter, so the context keeps the address it was created with. The
// setter's result is ignored here, so pass only 0 to 247 when the address matters; the accepted
// range has its own test below.
Context NewContext(int slave) {
    Context ctx(vorn_modbus_new_rtu());
    if (slave >= 0) vorn_modbus_set_slave(ctx.get(), slave);
    return ctx;
}

// The frame grows by two bytes first, because append_crc writes behind the length it is given and
// needs room there. That length is the original size: {1, 0x83, 11} becomes 5 bytes and the CRC is
// taken over the first 3. The parameter is a copy, so shared constants such as kReadOne stay
// without a CRC.
Bytes WithCrc(Bytes frame) {
    frame.resize(frame.size() + 2);
    _vorn_modbus_rtu_backend.append_crc(frame.data(), static_cast<int>(frame.size() - 2));
    return frame;
}

TEST(VornModbusContext, NewContextHasInitialValues) {
    Context ctx = NewContext(-1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->slave, -1);
    EXPECT_EQ(ctx->fd, -1);
    EXPECT_EQ(ctx->debug, 0);
    EXPECT_EQ(ctx->response_timeout.tv_usec, 500000);
    EXPECT_EQ(ctx->byte_timeout.tv_usec, 500000);
    EXPECT_EQ(ctx->backend, &_vorn_modbus_rtu_backend);
    EXPECT_EQ(_vorn_modbus_rtu_get_rts(ctx.get()), VORN_MODBUS_RTU_RTS_NONE);
    // The three parts are packed into one decimal number, so 3, 1 and 2 give 3 * 100 + 1 * 10 + 2
    // = 312.
    EXPECT_EQ(libmodbus_vorn_version_major * 100 + libmodbus_vorn_version_minor * 10 +
                  libmodbus_vorn_version_micro,
              312);
}

TEST(VornModbusContext, SetSlaveAcceptsOnlyBroadcastToLastSlave) {
    struct Case {
        int address;
        int result;
        int slave_after;  // starts at 5
    };
    // 0 and 247 are the inclusive ends of the range, and -1 and 248 lie just outside. A refused
    // address must leave the earlier value in place, which is why those rows expect the starting
    // 5.
    const Case cases[] = {{0, 0, 0}, {247, 0, 247}, {-1, -1, 5}, {248, -1, 5}};
    for (const Case& c : cases) {
        Context ctx = NewContext(5);
        errno = 0;
        EXPECT_EQ(vorn_modbus_set_slave(ctx.get(), c.address), c.result) << c.address;
        EXPECT_EQ(ctx->slave, c.slave_after) << c.address;
        EXPECT_EQ(errno, c.result == 0 ? 0 : EINVAL) << c.address;
    }
    errno = 0;
    EXPECT_EQ(vorn_modbus_set_slave(nullptr, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    vorn_modbus_free(nullptr);  // must do nothing
}

TEST(VornModbusContext, RtuOnlyOperationsReportUnsupported) {
    Context ctx = NewContext(1);
    struct Case {
        const char* name;
        int (*call)(vorn_modbus_context*);
        int rtu_errno;  // 0: errno untouched
    };
    // A lambda without captures converts to a plain function pointer, so calls that need a second
    // argument fit the one-argument signature, with that argument fixed at 1.
    const Case cases[] = {
        {"get_serial_mode", _vorn_modbus_rtu_get_serial_mode, ENOTSUP},
        {"set_rts", [](vorn_modbus_context* c) { return _vorn_modbus_rtu_set_rts(c, 1); }, ENOTSUP},
        {"set_serial_mode",
         [](vorn_modbus_context* c) { return _vorn_modbus_rtu_set_serial_mode(c, 1); }, 0},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(ctx.get()), -1) << c.name;
        EXPECT_EQ(errno, c.rtu_errno) << c.name;
        errno = 0;
        EXPECT_EQ(c.call(nullptr), -1) << c.name;
        // With a null context the ENOTSUP operations switch to EINVAL, so the pointer is checked
        // before the mode. The row with 0 leaves errno alone in both situations.
        EXPECT_EQ(errno, c.rtu_errno == 0 ? 0 : EINVAL) << c.name;
    }
    errno = 0;
    // Kept out of the table because it succeeds on a valid context, where it returns
    // VORN_MODBUS_RTU_RTS_NONE; only the null call fails.
    EXPECT_EQ(_vorn_modbus_rtu_get_rts(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A new context has fd -1, so waiting must end with EBADF instead of handing that descriptor to
// the set. The zero timeout keeps the test from blocking.
TEST(VornModbusContext, WaitReadableWithoutPortFailsCleanly) {
    Context ctx = NewContext(1);
    fd_set set;
    FD_ZERO(&set);
    timeval tv{0, 0};
    errno = 0;
    EXPECT_EQ(ctx->backend->wait_readable(ctx.get(), &set, &tv, 1), -1);
    EXPECT_EQ(errno, EBADF);
    ctx->backend->close(ctx.get());  // no port: nothing to do
    EXPECT_EQ(ctx->fd, -1);
}

TEST(VornModbusCrc, KnownValues) {
    struct Case {
        Bytes input;
        unsigned short expected;
    };
    // crc16 returns the two bytes in the order they are sent. The usual CRC-16/MODBUS check value
    // for "123456789" is 0x4B37, which appears here as 0x374B. Empty input returns the start value
    // 0xFFFF, which reads the same either way round.
    const Case cases[] = {
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x374B},
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x840A},
        {{}, 0xFFFF},
    };
    for (const Case& c : cases) {
        Bytes copy = c.input;
        EXPECT_EQ(crc16(copy.data(), static_cast<unsigned short>(copy.size())), c.expected);
    }
}

// Compares crc16 with a bit-by-bit calculation at eight start offsets. Lengths rise in steps of 7,
// which has no common factor with 8, so each remainder modulo 8 occurs at each offset and both
// whole groups of eight and leftover bytes are covered.
TEST(VornModbusCrc, SlicedMatchesBitwiseOverEveryLengthAndAlignment) {
    Bytes data(300);
    // The cast keeps the low eight bits, so index 7 gives 270 - 256 = 14. As 37 is odd, the
    // sequence runs through 256 different values before it repeats, and a byte taken from the
    // wrong position changes the result.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t n = 0; n + offset <= data.size(); n += 7) {
            unsigned crc = 0xFFFF;
            for (std::size_t i = 0; i < n; ++i) {
                crc ^= data[offset + i];
                // Lowest bit first, with 0xA001 as the bit-reversed form of the polynomial 0x8005.
                for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
            }
            // Swaps the bytes to match crc16's return order. The mask is needed because unsigned
            // is wider than 16 bits and the left shift would leave the old high byte above them.
            const unsigned swapped = ((crc << 8) | (crc >> 8)) & 0xFFFF;
            ASSERT_EQ(crc16(data.data() + offset, static_cast<unsigned short>(n)), swapped)
                << "offset " << offset << " length " << n;
        }
    }
}

TEST(VornModbusRequest, ReadOneRegisterRequestBytes) {
    Context ctx = NewContext(1);
    std::uint8_t req[8] = {};
    // Function 3, address 0 and count 1 make six bytes: slave, function, then address and count
    // with the high byte first. append_crc then returns the full length, 8.
    ASSERT_EQ(ctx->backend->build_request_basis(ctx.get(), 3, 0, 1, req), 6);
    ASSERT_EQ(ctx->backend->append_crc(req, 6), 8);
    EXPECT_EQ(Bytes(req, req + 8), Bytes(std::begin(frames::kReadOneRegisterRequest),
                                         std::end(frames::kReadOneRegisterRequest)));

    int length = 8;
    // The checksum is removed by lowering the length through the pointer, from 8 to 6.
    EXPECT_EQ(ctx->backend->strip_checksum(req, &length), 0);
    EXPECT_EQ(length, 6);
    vorn_modbus_request_info info{9, 4};
    std::uint8_t rsp[2] = {};
    EXPECT_EQ(ctx->backend->build_response_header(&info, rsp), 2);
    EXPECT_EQ(Bytes(rsp, rsp + 2), (Bytes{9, 4}));
}

TEST(VornModbusLengths, ResponseLengthFromRequest) {
    Context ctx = NewContext(1);
    struct Case {
        int function;
        int count;
        int expected;
    };
    // Reads expect slave and function (2), the data, then a byte count and the CRC (3). Ten coils
    // round up to 2 data bytes, giving 7; 125 registers take 250, giving 255. Function 16 with 3
    // registers gives 15, as long as the request that writes them. Function 17 has no length that
    // can be known beforehand, hence -1, and a function without a rule of its own, such as 43,
    // gets 8.
    const Case cases[] = {
        {1, 10, 2 + 2 + 3}, {2, 8, 2 + 1 + 3},  {2, 0, 2 + 3}, {3, 10, 2 + 20 + 3},
        {4, 125, 255},      {23, 2, 2 + 4 + 3}, {7, 0, 6},     {16, 3, 6 + 6 + 3},
        {17, 0, -1},        {22, 0, 10},        {5, 1, 8},     {6, 1, 8},
        {15, 2000, 8},      {43, 0, 8},
    };
    for (const Case& c : cases) {
        std::uint8_t req[8];
        ctx->backend->build_request_basis(ctx.get(), c.function, 0, c.count, req);
        EXPECT_EQ(vorn_compute_response_length_from_request(ctx.get(), req), c.expected)
            << "function " << c.function;
    }
}

TEST(VornModbusLengths, MetaAndDataLengthTables) {
    struct MetaCase {
        int function;
        int indication;
        int confirmation;
    };
    // Meta bytes are those between the function code and the variable data. An indication is a
    // request and a confirmation is a reply. A request for 16 has address, count and byte count, 2
    // + 2 + 1 = 5; one for 23 has two address and count pairs plus a byte count, 9. Replies to
    // reads have only the byte count.
    const MetaCase metas[] = {{1, 4, 1},  {4, 4, 1},  {5, 4, 4},  {6, 4, 4},  {15, 5, 4},
                              {16, 5, 4}, {22, 6, 6}, {23, 9, 1}, {17, 0, 1}, {0, 0, 1}};
    for (const MetaCase& c : metas) {
        EXPECT_EQ(vorn_compute_meta_length_after_function(c.function, VORN_MODBUS_MSG_INDICATION),
                  c.indication)
            << c.function;
        EXPECT_EQ(vorn_compute_meta_length_after_function(c.function, VORN_MODBUS_MSG_CONFIRMATION),
                  c.confirmation)
            << c.function;
    }

    Context ctx = NewContext(1);
    struct DataCase {
        Bytes message;
        int kind;
        int expected;
    };
    // The result is the message's byte count plus 2 for the CRC, so {1, 3, 20} gives 22. Where the
    // count sits depends on function and direction: index 2 in replies, 6 in a request for 16 and
    // 10 in a request for 23. Messages without such a count, including the exception 0x83, give 2
    // for the CRC alone.
    const DataCase datas[] = {
        {{1, 3, 20}, VORN_MODBUS_MSG_CONFIRMATION, 22},
        {{1, 0, 7}, VORN_MODBUS_MSG_CONFIRMATION, 9},
        {{1, 17, 4}, VORN_MODBUS_MSG_CONFIRMATION, 6},
        {{1, 0x83, 2}, VORN_MODBUS_MSG_CONFIRMATION, 2},
        {{1, 6, 9}, VORN_MODBUS_MSG_CONFIRMATION, 2},
        {{1, 16, 0, 0, 0, 2, 4}, VORN_MODBUS_MSG_INDICATION, 6},
        {{1, 23, 0, 0, 0, 0, 0, 0, 0, 0, 8}, VORN_MODBUS_MSG_INDICATION, 10},
        {{1, 3, 20}, VORN_MODBUS_MSG_INDICATION, 2},
    };
    for (const DataCase& c : datas)
        EXPECT_EQ(vorn_compute_data_length_after_meta(ctx.get(), c.message.data(), c.kind),
                  c.expected);
}

// Request built for slave 1 (or the given one), reply checked by the confirmation.
struct ConfirmCase {
    // Also becomes the test's suffix, so it must be unique and contain only letters, digits and
    // underscores.
    const char* name;
    Bytes request;  // without CRC
    Bytes reply;    // with CRC unless noted
    // The unit depends on the function. Reading ten coils returns 2, the number of data bytes,
    // whereas reading ten registers returns 10; writing ten coils returns 10, and function 17
    // returns its byte count.
    int result;
    // A valid exception reply gives VORN_MODBUS_ERROR_BASE plus its code. Slave and CRC failures
    // leave the variable alone and are told apart by errno.
    int error_code;  // -7: untouched
    int err_no;      // 0: not checked
};

// Needed because 0 in err_no already means the value is not compared. Outcome translates this
// marker into an expected errno of 0.
constexpr int kErrnoUntouched = -1;

// Test names carry the case's name, not its bytes (which include heap addresses).
void PrintTo(const ConfirmCase& c, std::ostream* out) { *out << c.name; }

class VornModbusConfirmation : public ::testing::TestWithParam<ConfirmCase> {};

// error_code starts at -7, a marker that shows whether the call wrote to it. The request always
// gets a correct CRC, while the reply is passed as the case gives it, so that short and damaged
// replies can be tested.
TEST_P(VornModbusConfirmation, Outcome) {
    const ConfirmCase& c = GetParam();
    Context ctx = NewContext(1);
    Bytes request = WithCrc(c.request);
    int error_code = -7;
    errno = 0;
    const int result = vorn_check_confirmation(ctx.get(), request.data(), c.reply.data(),
                                               static_cast<int>(c.reply.size()), &error_code);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(error_code, c.error_code);
    if (c.err_no != 0) {
        EXPECT_EQ(errno, c.err_no == kErrnoUntouched ? 0 : c.err_no);
    }
}

const Bytes kRead10Coils = {1, 1, 0, 0, 0, 10};
const Bytes kRead10Registers = {1, 3, 0, 0, 0, 10};
const Bytes kReadOne = {1, 3, 0, 0, 0, 1};

// The two parameters are independent so that a reply can contradict itself. (10, 18) has the right
// total of 25 bytes but a wrong byte count; (9, 20) states the right count but is only 23 bytes
// long. The fill value 0x55 has no effect on the outcome.
Bytes RegistersReply(int count, int byte_count) {
    Bytes r = {1, 3, static_cast<std::uint8_t>(byte_count)};
    r.resize(3 + 2 * count, 0x55);
    return WithCrc(r);
}

// An exception reply has the requested function plus 0x80, so 0x83 answers function 3; codes up to
// 11 pass through and 12 counts as malformed. The slave is compared before the CRC: the single
// byte {2} is dropped with errno untouched, while {1} reports a bad CRC. A request to slave 0
// accepts a reply from slave 1, but a reply from slave 0 to a request for slave 1 is a bad slave.
INSTANTIATE_TEST_SUITE_P(
    Cases, VornModbusConfirmation,
    ::testing::Values(
        ConfirmCase{"one_register", kReadOne,
                    Bytes(std::begin(frames::kReadOneRegisterReply),
                          std::end(frames::kReadOneRegisterReply)),
                    1, -7, 0},
        ConfirmCase{"exception_2", kReadOne,
                    Bytes(std::begin(frames::kReadRegistersException2),
                          std::end(frames::kReadRegistersException2)),
                    -1, VORN_MODBUS_ERROR_BASE + 2, 0},
        ConfirmCase{"exception_code_11", kReadOne, WithCrc({1, 0x83, 11}), -1,
                    VORN_MODBUS_ERROR_BASE + 11, 0},
        ConfirmCase{"exception_code_12_malformed", kReadOne, WithCrc({1, 0x83, 12}), -1,
                    VORN_MODBUS_ERROR_BAD_EXCEPTION, 0},
        ConfirmCase{"exception_for_other_function", kReadOne, WithCrc({1, 0x84, 2}), -1,
                    VORN_MODBUS_ERROR_BAD_EXCEPTION, 0},
        ConfirmCase{"exception_too_long", kReadOne, WithCrc({1, 0x83, 2, 0}), -1,
                    VORN_MODBUS_ERROR_BAD_EXCEPTION, 0},
        ConfirmCase{"other_slave_error_code_untouched", kReadOne, WithCrc({2, 3, 2, 0x12, 0x34}),
                    -1, -7, kErrnoUntouched},
        ConfirmCase{"bad_crc",
                    kReadOne,
                    {1, 3, 2, 0x12, 0x34, 0xB5, 0x34},
                    -1,
                    -7,
                    VORN_MODBUS_ERROR_BAD_CRC},
        ConfirmCase{"broadcast_request_accepts_any_slave",
                    {0, 3, 0, 0, 0, 1},
                    WithCrc({0, 3, 2, 0, 1}),
                    1,
                    -7,
                    0},
        ConfirmCase{"reply_to_broadcast_from_slave_1_passes",
                    {0, 3, 0, 0, 0, 1},
                    WithCrc({1, 3, 2, 0, 1}),
                    1,
                    -7,
                    0},
        ConfirmCase{"broadcast_reply_to_request_for_slave_1", kReadOne, WithCrc({0, 3, 2, 0, 1}),
                    -1, -7, VORN_MODBUS_ERROR_BAD_SLAVE},
        ConfirmCase{"ten_coils_byte_count_2", kRead10Coils, WithCrc({1, 1, 2, 0xFF, 0x03}), 2, -7,
                    0},
        ConfirmCase{"ten_coils_byte_count_wrong", kRead10Coils, WithCrc({1, 1, 1, 0xFF, 0x03}), -1,
                    VORN_MODBUS_ERROR_BAD_DATA, 0},
        ConfirmCase{"ten_registers_byte_count_20", kRead10Registers, RegistersReply(10, 20), 10, -7,
                    0},
        ConfirmCase{"ten_registers_byte_count_18", kRead10Registers, RegistersReply(10, 18), -1,
                    VORN_MODBUS_ERROR_BAD_DATA, 0},
        ConfirmCase{"wrong_length", kRead10Registers, RegistersReply(9, 20), -1,
                    VORN_MODBUS_ERROR_BAD_DATA, 0},
        ConfirmCase{"wrong_function", kReadOne, WithCrc({1, 4, 2, 0, 1}), -1,
                    VORN_MODBUS_ERROR_BAD_DATA, 0},
        ConfirmCase{"write_multiple_coils_count",
                    {1, 15, 0, 0, 0, 10, 2, 0, 0},
                    WithCrc({1, 15, 0, 0, 0, 10}),
                    10,
                    -7,
                    0},
        ConfirmCase{"write_multiple_coils_wrong_count",
                    {1, 15, 0, 0, 0, 10, 2, 0, 0},
                    WithCrc({1, 15, 0, 0, 0, 9}),
                    -1,
                    VORN_MODBUS_ERROR_BAD_DATA,
                    0},
        // Function 16 expects the request's own data length back, not the standard 8 bytes.
        ConfirmCase{"write_registers_standard_reply_rejected",
                    {1, 16, 0, 0, 0, 1, 2, 0, 7},
                    WithCrc({1, 16, 0, 0, 0, 1}),
                    -1,
                    VORN_MODBUS_ERROR_BAD_DATA,
                    0},
        ConfirmCase{
            "write_single_register", {1, 6, 0, 1, 0, 7}, WithCrc({1, 6, 0, 1, 0, 7}), 1, -7, 0},
        ConfirmCase{"report_slave_id", {1, 17, 0, 0, 0, 0}, WithCrc({1, 17, 3, 1, 2, 3}), 3, -7, 0},
        ConfirmCase{"one_byte_reply", kReadOne, {1}, -1, -7, VORN_MODBUS_ERROR_BAD_CRC},
        ConfirmCase{"one_byte_reply_from_other_slave", kReadOne, {2}, -1, -7, kErrnoUntouched},
        ConfirmCase{"two_byte_reply", kReadOne, {1, 3}, -1, -7, VORN_MODBUS_ERROR_BAD_CRC}),
    [](const ::testing::TestParamInfo<ConfirmCase>& info) { return info.param.name; });

TEST(VornModbusConfirmationArguments, NullArgumentsAndErrorCodeOptional) {
    Context ctx = NewContext(1);
    Bytes request = WithCrc(kReadOne);
    Bytes reply(std::begin(frames::kReadRegistersException2),
                std::end(frames::kReadRegistersException2));
    // An exception reply is used on purpose: it is the kind that stores an error code, so this
    // call shows that a null pointer is allowed there. Its 5 bytes are slave, function, code and
    // CRC.
    EXPECT_EQ(vorn_check_confirmation(ctx.get(), request.data(), reply.data(), 5, nullptr), -1);
    errno = 0;
    EXPECT_EQ(vorn_check_confirmation(nullptr, request.data(), reply.data(), 5, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vorn_check_confirmation(ctx.get(), nullptr, reply.data(), 5, nullptr), -1);
    EXPECT_EQ(vorn_check_confirmation(ctx.get(), request.data(), nullptr, 5, nullptr), -1);
    // A length of zero or less ends as a CRC error although the buffer holds a valid frame, so the
    // length must be tested before any reply byte counts.
    for (int length : {0, -1}) {
        errno = 0;
        EXPECT_EQ(vorn_check_confirmation(ctx.get(), request.data(), reply.data(), length, nullptr),
                  -1);
        EXPECT_EQ(errno, VORN_MODBUS_ERROR_BAD_CRC) << length;
    }
}

TEST(VornModbusData, FloatWordOrders) {
    // 1.0f has the bits 0x3F800000. The plain form stores the low word first, {0x0000, 0x3F80};
    // the dcba form reverses all four bytes, giving {0x803F, 0x0000}. In the same way 123.456f,
    // 0x42F6E979, becomes {0xE979, 0x42F6} or {0xF642, 0x79E9}.
    const std::uint16_t abcd[2] = {0x0000, 0x3F80};
    const std::uint16_t dcba[2] = {0x803F, 0x0000};
    EXPECT_EQ(vorn_modbus_get_float(abcd), 1.0f);
    EXPECT_EQ(vorn_modbus_get_float_dcba(dcba), 1.0f);

    struct Case {
        float value;
        std::uint16_t words[2];
        std::uint16_t words_dcba[2];
    };
    const Case cases[] = {{1.0f, {0x0000, 0x3F80}, {0x803F, 0x0000}},
                          {-2.5f, {0x0000, 0xC020}, {0x20C0, 0x0000}},
                          {123.456f, {0xE979, 0x42F6}, {0xF642, 0x79E9}}};
    for (const Case& c : cases) {
        std::uint16_t out[2] = {};
        vorn_modbus_set_float(c.value, out);
        EXPECT_EQ(out[0], c.words[0]);
        EXPECT_EQ(out[1], c.words[1]);
        // Exact comparison is right here, because the conversion only moves bits and does no
        // arithmetic.
        EXPECT_EQ(vorn_modbus_get_float(out), c.value);
        vorn_modbus_set_float_dcba(c.value, out);
        EXPECT_EQ(out[0], c.words_dcba[0]);
        EXPECT_EQ(out[1], c.words_dcba[1]);
        EXPECT_EQ(vorn_modbus_get_float_dcba(out), c.value);
    }
}

TEST(VornModbusData, BitConversions) {
    std::uint8_t bits[20];
    // 7 is neither 0 nor 1, so an entry written outside the requested range shows up in the
    // comparison.
    std::memset(bits, 7, sizeof bits);
    // Bits are unpacked lowest first, one per entry: 0xA5 fills indexes 1 to 8 with 1, 0, 1, 0, 0,
    // 1, 0, 1.
    vorn_modbus_set_bits_from_byte(bits, 1, 0xA5);
    EXPECT_EQ(Bytes(bits, bits + 10), (Bytes{7, 1, 0, 1, 0, 0, 1, 0, 1, 7}));

    std::memset(bits, 7, sizeof bits);
    const std::uint8_t packed[2] = {0x0F, 0x02};
    // Ten bits use all of 0x0F and just the two lowest bits of 0x02, which land as 0, 1 at indexes
    // 10 and 11. Index 12 must keep its 7.
    vorn_modbus_set_bits_from_bytes(bits, 2, 10, packed);
    EXPECT_EQ(Bytes(bits, bits + 13), (Bytes{7, 7, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 7}));

    // Exactly ten entries on the heap: reading a ninth bit from index 2 would leave them.
    const Bytes source = {9, 1, 0, 1, 1, 0, 0, 0, 1, 1};
    // Packing is also lowest bit first: entries 1 to 8 are 1, 0, 1, 1, 0, 0, 0, 1, so 1 + 4 + 8 +
    // 128 = 0x8D.
    EXPECT_EQ(vorn_modbus_get_byte_from_bits(source.data(), 1, 8), 0x8D);
    EXPECT_EQ(vorn_modbus_get_byte_from_bits(source.data(), 2, 8), 0xC6);
    EXPECT_EQ(vorn_modbus_get_byte_from_bits(source.data(), 2, 9), 0xC6);  // 9 taken as 8
    EXPECT_EQ(vorn_modbus_get_byte_from_bits(source.data(), 1, 3), 0x05);
}

}  // namespace
