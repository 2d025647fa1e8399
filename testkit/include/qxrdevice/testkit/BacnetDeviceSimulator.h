#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qxrdevice/BACnetCoding.h"

namespace qxr::testkit {

/// One application-tagged element of a property value, as the simulator encodes it.
struct BacnetValue {
    BACNET_APPLICATION_TAG tag = BACNET_APPLICATION_TAG_NULL;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;  ///< unsigned and enumerated
    std::int32_t signed_value = 0;
    float real = 0.0f;
    double double_value = 0.0;
    std::string text;  ///< character string (UTF-8)

    static BacnetValue Null();
    static BacnetValue Boolean(bool value);
    static BacnetValue Unsigned(std::uint64_t value);
    static BacnetValue Signed(std::int32_t value);
    static BacnetValue Real(float value);
    static BacnetValue Double(double value);
    static BacnetValue CharacterString(std::string value);
    static BacnetValue Enumerated(std::uint32_t value);
};

/// One ReadProperty request the simulator received (also those it did not answer).
struct BacnetRequest {
    std::vector<unsigned char> bytes;  ///< the whole datagram
    std::uint16_t sender_port = 0;
    std::uint8_t invoke_id = 0;
    std::uint8_t service_choice = 0;
    std::uint32_t object_type = 0;
    std::uint32_t object_instance = 0;
    std::uint32_t property = 0;
    std::uint32_t array_index = 0xFFFFFFFFu;  ///< 0xFFFFFFFF: the whole property
};

/// A BACnet/IP device on 127.0.0.1 (a free port chosen by the system) that answers confirmed
/// ReadProperty requests from its own thread, for tests, demos and driver authors.
///
/// Configured properties are answered with a ComplexACK holding their elements (one element,
/// or a list; an array index selects one element, index 0 gives the count). An unknown object
/// gets Error (object, unknown-object), an unknown property of a known object Error
/// (property, unknown-property), an index past the list Error (property,
/// invalid-array-index), another confirmed service Reject (unrecognized-service). Datagrams
/// that are not a BACnet/IP confirmed request are dropped.
///
/// Every setter may be called at any time from any thread and applies to the requests that
/// arrive after it. The destructor stops the thread; no datagram is sent after it returns.
class BacnetDeviceSimulator {
  public:
    /// What the simulator answers to a ReadProperty of a configured property.
    enum class Answer { Value, Error, Reject, Abort, Silent };
    /// An extra datagram sent just before each answer.
    enum class Decoy {
        None,
        FromOtherPort,    ///< the same answer holding decoy_value, from the other port
        EarlierInvokeId,  ///< the same answer holding decoy_value, with the invoke identifier
                          ///< of the request before (a late answer to an earlier request)
    };

    /// Binds 127.0.0.1:0 (and a second socket for "another port") and starts the thread.
    /// Throws boost::system::system_error when a socket cannot be bound.
    BacnetDeviceSimulator();
    ~BacnetDeviceSimulator();
    BacnetDeviceSimulator(const BacnetDeviceSimulator&) = delete;
    BacnetDeviceSimulator& operator=(const BacnetDeviceSimulator&) = delete;

    /// "127.0.0.1".
    std::string Address() const;
    /// The port requests go to.
    std::uint16_t Port() const;
    /// The second port, from which Decoy::FromOtherPort and SetAnswerFromOtherPort answer.
    std::uint16_t OtherPort() const;

    /// Sets (or replaces) a property's value: one element, or a list of them.
    void SetProperty(BACnetObjectType type, std::uint32_t instance, BACNET_PROPERTY_ID property,
                     BacnetValue value);
    void SetProperty(BACnetObjectType type, std::uint32_t instance, BACNET_PROPERTY_ID property,
                     std::vector<BacnetValue> elements);
    /// Forgets every configured object and property.
    void ClearProperties();

    /// Value (the default), Error with the given class and code, Reject or Abort with the
    /// given reason, or Silent (no answer at all) for every later request.
    void SetAnswer(Answer answer, std::uint8_t class_or_reason = 0, std::uint8_t code = 0);
    /// Waits this long before each answer (0 by default).
    void SetDelay(std::chrono::milliseconds delay);
    /// Answers from OtherPort() in place of Port().
    void SetAnswerFromOtherPort(bool enabled);
    /// Wraps each answer in a Forwarded-NPDU (81 04, 6-byte source address 127.0.0.1:Port()).
    void SetForwardedNpdu(bool enabled);
    /// Sends a decoy datagram before each answer.
    void SetDecoy(Decoy decoy, BacnetValue decoy_value = BacnetValue::Real(-1.0f));
    /// Answers every later request with exactly these bytes (an empty vector sends an empty
    /// datagram); std::nullopt goes back to normal answers.
    void SetRawAnswer(std::optional<std::vector<unsigned char>> bytes);

    /// Requests received so far, in order.
    std::vector<BacnetRequest> Requests() const;
    std::size_t RequestCount() const;
    /// Blocks until count requests were received or timeout passed: whether they were.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    /// The ComplexACK APDU (no BVLC, no NPDU) this simulator sends for these elements; for
    /// tests that decode answers without a socket.
    static std::vector<unsigned char> EncodeReadPropertyAck(
        std::uint8_t invoke_id, BACnetObjectType type, std::uint32_t instance,
        BACNET_PROPERTY_ID property, std::uint32_t array_index,
        const std::vector<BacnetValue>& elements);
    /// One application-tagged element.
    static std::vector<unsigned char> EncodeApplicationValue(const BacnetValue& value);
    /// 81 0A length, NPDU 01 00, then the APDU.
    static std::vector<unsigned char> WrapOriginalUnicast(const std::vector<unsigned char>& apdu);

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qxr::testkit
