// vorn_check_confirmation over an arbitrary request and reply.
// Input: one byte n, then n request bytes (held in a full-size request buffer, as the master
// holds its pending request), then the reply, copied to a buffer of exactly its length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qxrdevice/vorn_modbus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t request_length = data[0];
    if (request_length > size - 1) request_length = size - 1;
    std::uint8_t request[260] = {};
    for (std::size_t i = 0; i < request_length; ++i) request[i] = data[1 + i];
    const std::vector<std::uint8_t> reply(data + 1 + request_length, data + size);

    vorn_modbus_context* ctx = vorn_modbus_new_rtu();
    if (ctx == nullptr) return 0;
    vorn_modbus_set_slave(ctx, request[0]);  // refused above 247: stays unset
    int error_code = 0;
    const int result = vorn_check_confirmation(ctx, request, reply.empty() ? request : reply.data(),
                                               static_cast<int>(reply.size()), &error_code);
    if (result < -1) __builtin_trap();
    vorn_compute_response_length_from_request(ctx, request);
    vorn_modbus_free(ctx);
    return 0;
}
