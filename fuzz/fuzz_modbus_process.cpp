// Requests of every function followed by arbitrary reply chunks into the Modbus master.
// Input: a sequence of items; an item byte below 0x10 issues a request (kind = byte % 10,
// then 2 bytes address, 2 bytes count, and for the multiple writes the values from the
// following bytes), any other byte b delivers the next b - 0x10 bytes as one chunk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qxrdevice/testkit/ModbusMasterProbe.h"

namespace {

struct FuzzDevice : qxr::testkit::ModbusMasterProbe {
    FuzzDevice() {
        data_result = 2;
        error_result = 3;
        print_errors = false;
    }
    int on_data(int kind, int count) override {
        // The handler's view must stay inside the tables it is pointed at.
        if (kind == 0 && (count < 0 || count > 2000)) __builtin_trap();
        if (kind == 1 && (count < 0 || count > 125)) __builtin_trap();
        ClearCalls();
        return ModbusMasterProbe::on_data(kind, count);
    }
};

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::size_t Left() const { return size - at; }
    int Next() { return at < size ? data[at++] : 0; }
    int Word() { return (Next() << 8) | Next(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzDevice device;
    Reader in{data, size};
    std::vector<unsigned char> states(2001);
    std::vector<unsigned short> values(124);
    while (in.Left() > 0) {
        const int item = in.Next();
        if (item < 0x10) {
            const int address = in.Word();
            const int count = in.Word() % 2100;
            switch (item % 10) {
                case 0:
                    device.modbus_read_bits(address, count);
                    break;
                case 1:
                    device.modbus_read_input_bits(address, count);
                    break;
                case 2:
                    device.modbus_read_registers(address, count);
                    break;
                case 3:
                    device.modbus_read_input_registers(address, count);
                    break;
                case 4:
                    device.modbus_write_bit(address, count & 1);
                    break;
                case 5:
                    device.modbus_write_register(address, count);
                    break;
                case 6:
                    for (int i = 0; i < count && i < 2001; ++i)
                        states[i] = static_cast<unsigned char>(in.Next() & 1);
                    device.modbus_write_bits(address, count, states.data());
                    break;
                case 7:
                    for (int i = 0; i < count && i < 124; ++i)
                        values[i] = static_cast<unsigned short>(in.Word());
                    device.modbus_write_registers(address, count, values.data());
                    break;
                case 8:
                    device.read_registers(in.Next(), address, in.Word());
                    break;
                default:
                    device.set_peer_addr(address % 256);
                    break;
            }
        } else {
            std::size_t n = static_cast<std::size_t>(item - 0x10);
            if (n > in.Left()) n = in.Left();
            // An exact-size copy, so that reading past the chunk is caught.
            std::vector<unsigned char> chunk(data + in.at, data + in.at + n);
            in.at += n;
            device.process(chunk.empty() ? nullptr : chunk.data(), static_cast<unsigned int>(n));
        }
    }
    return 0;
}
