#pragma once
/* Modbus RTU framing for device plug-ins: a context holding the slave address and the RTU
 * operations table, request building with the Modbus CRC, the lengths a reply must have,
 * the confirmation of a reply against its request, and conversions between register words,
 * bits and floats. Nothing here opens, reads or writes a serial port: the host carries all
 * serial traffic, so the transmit and receive operations of the table do nothing.
 *
 * Frames are counted from byte 0 (the slave address); byte 1 is the function code.
 * Errors are reported as -1 with an error number: errno for system errors and for the CRC
 * and slave checks, the caller's error-code variable for the protocol errors of
 * vorn_check_confirmation. No function throws. */
#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>

#include "qxrdevice/qxr_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Modbus error numbers, above every errno of the platform. */
#define VORN_MODBUS_ERROR_BASE 112345678
/* The slave answered with exception code c (1 to 11): VORN_MODBUS_ERROR_BASE + c. */
#define VORN_MODBUS_EXCEPTION_ILLEGAL_FUNCTION 0x01
#define VORN_MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS 0x02
#define VORN_MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE 0x03
#define VORN_MODBUS_EXCEPTION_SLAVE_DEVICE_FAILURE 0x04
#define VORN_MODBUS_EXCEPTION_ACKNOWLEDGE 0x05
#define VORN_MODBUS_EXCEPTION_SLAVE_DEVICE_BUSY 0x06
#define VORN_MODBUS_EXCEPTION_NEGATIVE_ACKNOWLEDGE 0x07
#define VORN_MODBUS_EXCEPTION_MEMORY_PARITY 0x08
#define VORN_MODBUS_EXCEPTION_GATEWAY_PATH 0x0A
#define VORN_MODBUS_EXCEPTION_GATEWAY_TARGET 0x0B
#define VORN_MODBUS_EXCEPTION_LIMIT 12       /* codes from here on make a malformed exception */
#define VORN_MODBUS_ERROR_BAD_CRC 112345690  /* the CRC of a reply is wrong */
#define VORN_MODBUS_ERROR_BAD_DATA 112345691 /* length, function or count mismatch */
#define VORN_MODBUS_ERROR_BAD_EXCEPTION 112345692   /* malformed exception, or code >= 12 */
#define VORN_MODBUS_ERROR_TOO_MANY_VALUES 112345694 /* more values than a request may carry */
#define VORN_MODBUS_ERROR_BAD_SLAVE 112345695       /* the reply comes from another slave */

#define VORN_MODBUS_BACKEND_TYPE_RTU 0
#define VORN_MODBUS_RTU_HEADER_LENGTH 1
#define VORN_MODBUS_RTU_CHECKSUM_LENGTH 2
#define VORN_MODBUS_RTU_MAX_ADU_LENGTH 256
#define VORN_MODBUS_BROADCAST_ADDRESS 0
#define VORN_MODBUS_MAX_SLAVE_ADDRESS 247

/* Message kinds of the length functions. */
#define VORN_MODBUS_MSG_INDICATION 0   /* a request, as a slave receives it */
#define VORN_MODBUS_MSG_CONFIRMATION 1 /* a reply, as a master receives it */

/* Serial modes and RTS states of the RTU data block (RTS starts at NONE). */
#define VORN_MODBUS_RTU_RS232 0
#define VORN_MODBUS_RTU_RS485 1
#define VORN_MODBUS_RTU_RTS_NONE 0
#define VORN_MODBUS_RTU_RTS_UP 1
#define VORN_MODBUS_RTU_RTS_DOWN 2

QXR_API extern const int libmodbus_vorn_version_major; /* 3 */
QXR_API extern const int libmodbus_vorn_version_minor; /* 1 */
QXR_API extern const int libmodbus_vorn_version_micro; /* 2 */

typedef struct vorn_modbus_context vorn_modbus_context;

/* Slave and function of a request, for building the header of its reply. */
typedef struct vorn_modbus_request_info {
    int slave;
    int function;
} vorn_modbus_request_info;

/* The operations table of a context, in this fixed order (plug-ins index it). */
typedef struct vorn_modbus_backend {
    unsigned int backend_type;    /* VORN_MODBUS_BACKEND_TYPE_RTU */
    unsigned int header_length;   /* 1: the slave address before the function code */
    unsigned int checksum_length; /* 2 */
    unsigned int max_adu_length;  /* 256 */
    /* 0 to 247: stored, 0; otherwise errno EINVAL, -1 and the address unchanged. */
    int (*set_slave)(vorn_modbus_context* ctx, int slave);
    /* Writes slave, function, address and count (high byte first) into req (6 bytes);
     * returns 6. The slave address must have been set (a never-set context writes 0xFF). */
    int (*build_request_basis)(vorn_modbus_context* ctx, int function, int addr, int nb,
                               uint8_t* req);
    /* Writes the slave and the function of the described request into rsp; returns 2. */
    int (*build_response_header)(const vorn_modbus_request_info* info, uint8_t* rsp);
    /* Subtracts 2 from *req_length; returns 0. */
    int (*strip_checksum)(uint8_t* req, int* req_length);
    /* Appends the CRC (low-order byte first on the line) at req[req_length]; returns
     * req_length + 2. req must hold req_length + 2 bytes. */
    int (*append_crc)(uint8_t* req, int req_length);
    /* Do nothing: the host transmits and receives. Return 0. */
    ssize_t (*send)(vorn_modbus_context* ctx, const uint8_t* req, int req_length);
    int (*receive)(vorn_modbus_context* ctx, uint8_t* rsp);
    ssize_t (*read)(vorn_modbus_context* ctx, uint8_t* rsp, int rsp_length);
    /* msg[0] neither the context's slave nor 0: returns 0 (ignored), errno untouched.
     * Otherwise the CRC over all bytes but the last two against the last two: equal gives
     * msg_length, different gives errno VORN_MODBUS_ERROR_BAD_CRC and -1; so does a message
     * shorter than 2 bytes (an empty one always). */
    int (*check_crc)(vorn_modbus_context* ctx, const uint8_t* msg, int msg_length);
    /* req[0] not 0 and different from rsp[0]: errno VORN_MODBUS_ERROR_BAD_SLAVE, -1; else 0.
     * Reads byte 0 of each; a message shorter than 1 byte gives errno EINVAL, -1. */
    int (*check_slave)(vorn_modbus_context* ctx, const uint8_t* req, const uint8_t* rsp,
                       int rsp_length);
    int (*connect)(vorn_modbus_context* ctx); /* does nothing; 0 */
    /* fd not -1: restores the line settings if any were saved, closes fd, sets it to -1. */
    void (*close)(vorn_modbus_context* ctx);
    /* Discards the unsent and unread bytes of fd: 0, or -1 with errno (EBADF for no fd). */
    int (*flush)(vorn_modbus_context* ctx);
    /* select() for fd readable within tv, retrying after a signal with a set of fd alone:
     * the number of ready descriptors; errno ETIMEDOUT and -1 on timeout; -1 on another
     * failure; errno EBADF and -1 when fd is not a descriptor select can watch. */
    int (*wait_readable)(vorn_modbus_context* ctx, fd_set* rset, struct timeval* tv,
                         int length_to_read);
    void (*free)(vorn_modbus_context* ctx); /* releases the data block and the context */
} vorn_modbus_backend;

struct vorn_modbus_context {
    int slave;                       /* -1 until set */
    int fd;                          /* -1: no operation of this library opens a port */
    int debug;                       /* non-zero prints diagnostic lines; 0 in every new context */
    int error_recovery;              /* unused */
    struct timeval response_timeout; /* 0 s 500000 us, unused */
    struct timeval byte_timeout;     /* 0 s 500000 us, unused */
    const vorn_modbus_backend* backend;
    void* backend_data; /* the RTU data block */
};

QXR_API extern const vorn_modbus_backend _vorn_modbus_rtu_backend;

/* A new RTU context (slave -1, fd -1, debug 0), or NULL when memory runs out. Release it
 * with vorn_modbus_free. */
QXR_API vorn_modbus_context* vorn_modbus_new_rtu(void);
/* Sets the common members to their initial values; NULL does nothing. */
QXR_API void _vorn_modbus_init_common(vorn_modbus_context* ctx);
/* NULL: errno EINVAL, -1. Otherwise the table's set_slave. */
QXR_API int vorn_modbus_set_slave(vorn_modbus_context* ctx, int slave);
/* NULL does nothing; otherwise the table's free. */
QXR_API void vorn_modbus_free(vorn_modbus_context* ctx);

/* Length of the whole reply (address to CRC) to the request in req (bytes 1, 4 and 5 are
 * read); -1 for function 17, whose length is not known in advance, or for a NULL argument. */
QXR_API int vorn_compute_response_length_from_request(vorn_modbus_context* ctx, const uint8_t* req);
/* Bytes between the function code and the variable data of a message of this kind. */
QXR_API int vorn_compute_meta_length_after_function(int function, int msg_type);
/* Variable data bytes plus the checksum of the message (bytes 1 and, for the functions that
 * carry a count of bytes, 2, 6 or 10 are read: the caller has gathered the meta bytes);
 * -1 for a NULL argument. */
QXR_API int vorn_compute_data_length_after_meta(vorn_modbus_context* ctx, const uint8_t* msg,
                                                int msg_type);
/* Checks rsp (rsp_length bytes) against req, in order: CRC, slave, exception, length,
 * function, count. Returns the number of values confirmed, or -1: the CRC and slave checks
 * set errno and leave *error_code alone; the others store a VORN_MODBUS_ERROR_* value in
 * *error_code when error_code is not NULL. Never reads rsp beyond rsp_length; reads bytes
 * 0, 1, 4 and 5 of req. NULL ctx, req or rsp: errno EINVAL, -1. */
QXR_API int vorn_check_confirmation(vorn_modbus_context* ctx, const uint8_t* req,
                                    const uint8_t* rsp, int rsp_length, int* error_code);
/* Does nothing. */
QXR_API void _vorn_error_print(vorn_modbus_context* ctx, const char* context);

/* Always -1, errno untouched. */
QXR_API int _vorn_modbus_rtu_set_serial_mode(vorn_modbus_context* ctx, int mode);
/* RTU context: errno ENOTSUP, -1. NULL or another context: errno EINVAL, -1. */
QXR_API int _vorn_modbus_rtu_get_serial_mode(vorn_modbus_context* ctx);
/* RTU context: errno ENOTSUP, -1. NULL or another context: errno EINVAL, -1. */
QXR_API int _vorn_modbus_rtu_set_rts(vorn_modbus_context* ctx, int mode);
/* RTU context: the RTS state of the data block (VORN_MODBUS_RTU_RTS_NONE, as nothing sets
 * it). NULL or another context: errno EINVAL, -1. */
QXR_API int _vorn_modbus_rtu_get_rts(vorn_modbus_context* ctx);

/* bits[idx + i] = bit i of value, for i 0 to 7 (each entry 0 or 1). */
QXR_API void vorn_modbus_set_bits_from_byte(uint8_t* bits, int idx, const uint8_t value);
/* bits[idx + k] = bit k % 8 of bytes[k / 8], for k below nb_bits. */
QXR_API void vorn_modbus_set_bits_from_bytes(uint8_t* bits, int idx, unsigned int nb_bits,
                                             const uint8_t* bytes);
/* ORs bits[idx + i] << i for i below nb_bits (above 8 taken as 8) into one byte. */
QXR_API uint8_t vorn_modbus_get_byte_from_bits(const uint8_t* bits, int idx, unsigned int nb_bits);
/* The float whose pattern has src[1] as high and src[0] as low 16 bits. */
QXR_API float vorn_modbus_get_float(const uint16_t* src);
/* As vorn_modbus_get_float, with the four bytes of the pattern in reverse order. */
QXR_API float vorn_modbus_get_float_dcba(const uint16_t* src);
/* dest[0] = low 16 bits of the pattern, dest[1] = high 16 bits. */
QXR_API void vorn_modbus_set_float(float f, uint16_t* dest);
/* Reverses the four bytes of the pattern, then stores as vorn_modbus_set_float. */
QXR_API void vorn_modbus_set_float_dcba(float f, uint16_t* dest);

/* CRC-16/MODBUS (reflected 0xA001, start 0xFFFF, no final inversion) over length bytes,
 * returned with its two bytes exchanged: the high byte is the checksum's low-order byte, the
 * one that goes first on the line. 0xFFFF for no bytes or a NULL buffer; 0x374B for
 * "123456789". */
QXR_API unsigned short crc16(unsigned char* buffer, unsigned short length);

#ifdef __cplusplus
}
#endif
