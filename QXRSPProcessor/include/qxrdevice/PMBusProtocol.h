#pragma once
#include <json/value.h>

#include <cstdint>

#include "qxrdevice/QXRSPDevice.h"
#include "qxrdevice/qxr_export.h"

/// Base of drivers for site equipment speaking the ASCII-hex framed power-monitoring protocol
/// (YD/T 1363 kind): "~", each byte as two hexadecimal digits (VER, ADR, CID1, CID2 or RTN,
/// LENGTH, INFO, CHKSUM), carriage return. Builds and sends command frames, assembles replies
/// from the chunks the host delivers to process(), checks them, decodes them into decoded_
/// and hands them to the driver's process_data(). Abstract: the driver gives the meaning of
/// each command.
///
/// Binary contract: process_data and process_error follow QXRSPDevice's operations in this
/// order. Nothing here throws except InitSetting (JSON conversion errors).
class QXR_API PMBusProtocol : public QXRSPDevice {
  public:
    /// Address 1, version 0x20, buffers zeroed.
    PMBusProtocol();
    ~PMBusProtocol() override;

    /// Reads "appSetting"."version" (low 8 bits of its decimal value) when "appSetting" is an
    /// object, then runs QXRVDevice::InitSetting and returns its result. An array or object
    /// "version" throws Json::LogicError and leaves version_ unchanged.
    int InitSetting(const Json::Value& config) override;

    /// Records the reception time (QXRSPDevice::process), then assembles the reply:
    /// - 1 while a reply is incomplete, after a chunk without "~" while none is under way,
    ///   after a checksum or length-checksum mismatch, after a frame too short to carry a
    ///   checksum, and after an overflow of a reply under way (the device is Reset);
    /// - 0 after a first span of 8193 bytes or more (the device is Reset);
    /// - process_error() for a return code 1 to 6 or 0xE0 to 0xEF;
    /// - process_data() for an accepted reply (decoded at frame_, processing_ left set).
    /// Reads only the length bytes given (data may be null when length is 0).
    int process(unsigned char* data, unsigned int length) override;

    /// The driver's handler of a reply that passed every check: frame_[0..3] are VER, ADR,
    /// CID1, RTN; frame_[4..5] LENID as a host-order 16-bit integer; INFO from frame_[6].
    /// Its result becomes the result of process().
    virtual int process_data() = 0;
    /// Called for a reply whose return code reports an error; returns 1 here. Its result
    /// becomes the result of process().
    virtual int process_error();

    /// Sends "~", VER, ADR, cid1, cid2, LENGTH, the INFO bytes (when length > 0 and info is
    /// not null), CHKSUM and a carriage return through SendData; returns its result (0 without
    /// a host). An INFO longer than kMaxInfoBytes (what LENID can carry) sends nothing, prints
    /// one line and returns 0.
    int write_pmbus_cmd(unsigned char cid1, unsigned char cid2, const unsigned char* info,
                        int length);
    /// A command without INFO (18 characters); returns SendData's result, 0 without a host.
    int write_pmbus_cmd(unsigned char cid1, unsigned char cid2);

    /// LENID has 12 bits and counts characters, two per INFO byte.
    static constexpr int kMaxInfoBytes = 2047;

  protected:
    std::uint8_t* frame_;
    std::uint8_t version_ = 0x20;
    unsigned char frame_buffer_[8192] = {};
    std::uint8_t decoded_[4096] = {};
};
