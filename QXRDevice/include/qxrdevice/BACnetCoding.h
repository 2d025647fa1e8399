#pragma once
// BACnet primitive coding (ANSI/ASHRAE 135 clause 20.2): tags and primitive values, the
// record types the ReadProperty client shares with its drivers. Pure functions over buffers;
// every decoder is bounded by the size it is given and reports a malformed or truncated
// input with a negative (or zero, where noted) result, never a read past the end.
#include <cstddef>
#include <cstdint>

#include "qxrdevice/qxr_export.h"

/// Largest APDU this client accepts (maximum APDU 1476, BACnet/IP).
constexpr int BACNET_MAX_APDU = 1476;
/// Longest MAC address a network-layer address record holds.
constexpr int BACNET_MAX_MAC_LEN = 7;

typedef std::uint64_t BACNET_UNSIGNED_INTEGER;

/// Object types (clause 21, BACnetObjectType); values up to 1023 are valid on the wire.
enum BACnetObjectType : std::uint32_t {
    OBJECT_ANALOG_INPUT = 0,
    OBJECT_ANALOG_OUTPUT = 1,
    OBJECT_ANALOG_VALUE = 2,
    OBJECT_BINARY_INPUT = 3,
    OBJECT_BINARY_OUTPUT = 4,
    OBJECT_BINARY_VALUE = 5,
    OBJECT_CALENDAR = 6,
    OBJECT_COMMAND = 7,
    OBJECT_DEVICE = 8,
    OBJECT_EVENT_ENROLLMENT = 9,
    OBJECT_FILE = 10,
    OBJECT_GROUP = 11,
    OBJECT_LOOP = 12,
    OBJECT_MULTI_STATE_INPUT = 13,
    OBJECT_MULTI_STATE_OUTPUT = 14,
    OBJECT_NOTIFICATION_CLASS = 15,
    OBJECT_PROGRAM = 16,
    OBJECT_SCHEDULE = 17,
    OBJECT_AVERAGING = 18,
    OBJECT_MULTI_STATE_VALUE = 19,
    OBJECT_TREND_LOG = 20,
    MAX_BACNET_OBJECT_TYPE = 1024
};

/// Property identifiers (clause 21, BACnetPropertyIdentifier); the ones drivers use most.
enum BACNET_PROPERTY_ID : std::uint32_t {
    PROP_DESCRIPTION = 28,
    PROP_OBJECT_IDENTIFIER = 75,
    PROP_OBJECT_LIST = 76,
    PROP_OBJECT_NAME = 77,
    PROP_OBJECT_TYPE = 79,
    PROP_OUT_OF_SERVICE = 81,
    PROP_PRESENT_VALUE = 85,
    PROP_PRIORITY_ARRAY = 87,
    PROP_RELIABILITY = 103,
    PROP_STATUS_FLAGS = 111,
    PROP_SYSTEM_STATUS = 112,
    PROP_UNITS = 117,
    PROP_VENDOR_IDENTIFIER = 120,
    PROP_VENDOR_NAME = 121,
    PROP_MODEL_NAME = 70,
    MAX_BACNET_PROPERTY_ID = 16777216
};

/// Confirmed service choices (clause 21, BACnetConfirmedServiceChoice).
enum BACnet_Confirmed_Service_Choice : std::uint8_t {
    SERVICE_CONFIRMED_ACKNOWLEDGE_ALARM = 0,
    SERVICE_CONFIRMED_COV_NOTIFICATION = 1,
    SERVICE_CONFIRMED_EVENT_NOTIFICATION = 2,
    SERVICE_CONFIRMED_GET_ALARM_SUMMARY = 3,
    SERVICE_CONFIRMED_GET_ENROLLMENT_SUMMARY = 4,
    SERVICE_CONFIRMED_SUBSCRIBE_COV = 5,
    SERVICE_CONFIRMED_ATOMIC_READ_FILE = 6,
    SERVICE_CONFIRMED_ATOMIC_WRITE_FILE = 7,
    SERVICE_CONFIRMED_ADD_LIST_ELEMENT = 8,
    SERVICE_CONFIRMED_REMOVE_LIST_ELEMENT = 9,
    SERVICE_CONFIRMED_CREATE_OBJECT = 10,
    SERVICE_CONFIRMED_DELETE_OBJECT = 11,
    SERVICE_CONFIRMED_READ_PROPERTY = 12,
    SERVICE_CONFIRMED_READ_PROP_CONDITIONAL = 13,
    SERVICE_CONFIRMED_READ_PROP_MULTIPLE = 14,
    SERVICE_CONFIRMED_WRITE_PROPERTY = 15,
    SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE = 16,
    SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL = 17,
    SERVICE_CONFIRMED_PRIVATE_TRANSFER = 18,
    SERVICE_CONFIRMED_TEXT_MESSAGE = 19,
    SERVICE_CONFIRMED_REINITIALIZE_DEVICE = 20,
    SERVICE_CONFIRMED_VT_OPEN = 21,
    SERVICE_CONFIRMED_VT_CLOSE = 22,
    SERVICE_CONFIRMED_VT_DATA = 23,
    SERVICE_CONFIRMED_AUTHENTICATE = 24,
    SERVICE_CONFIRMED_REQUEST_KEY = 25,
    SERVICE_CONFIRMED_READ_RANGE = 26,
    SERVICE_CONFIRMED_LIFE_SAFETY_OPERATION = 27,
    SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY = 28,
    SERVICE_CONFIRMED_GET_EVENT_INFORMATION = 29,
    SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY_MULTIPLE = 30,
    SERVICE_CONFIRMED_COV_NOTIFICATION_MULTIPLE = 31,
    SERVICE_CONFIRMED_AUDIT_NOTIFICATION = 32,
    SERVICE_CONFIRMED_AUDIT_LOG_QUERY = 33
};

/// Network priority (clause 6.2.2).
enum BACNET_MESSAGE_PRIORITY : std::uint8_t {
    MESSAGE_PRIORITY_NORMAL = 0,
    MESSAGE_PRIORITY_URGENT = 1,
    MESSAGE_PRIORITY_CRITICAL_EQUIPMENT = 2,
    MESSAGE_PRIORITY_LIFE_SAFETY = 3
};

/// Application tag numbers (clause 20.2.1.4).
enum BACNET_APPLICATION_TAG : std::uint8_t {
    BACNET_APPLICATION_TAG_NULL = 0,
    BACNET_APPLICATION_TAG_BOOLEAN = 1,
    BACNET_APPLICATION_TAG_UNSIGNED_INT = 2,
    BACNET_APPLICATION_TAG_SIGNED_INT = 3,
    BACNET_APPLICATION_TAG_REAL = 4,
    BACNET_APPLICATION_TAG_DOUBLE = 5,
    BACNET_APPLICATION_TAG_OCTET_STRING = 6,
    BACNET_APPLICATION_TAG_CHARACTER_STRING = 7,
    BACNET_APPLICATION_TAG_BIT_STRING = 8,
    BACNET_APPLICATION_TAG_ENUMERATED = 9,
    BACNET_APPLICATION_TAG_DATE = 10,
    BACNET_APPLICATION_TAG_TIME = 11,
    BACNET_APPLICATION_TAG_OBJECT_ID = 12
};

/// Network-layer control information as the client's NPDU routines use it.
struct bacnet_npdu_data_t {
    std::uint8_t protocol_version;
    bool data_expecting_reply;
    bool network_layer_message;
    BACNET_MESSAGE_PRIORITY priority;
    std::uint32_t network_message_type;  ///< 0x100: no network-layer message
    std::uint16_t vendor_id;
    std::uint8_t hop_count;
};

/// A network number and MAC address (up to 7 bytes).
struct BACnet_Device_Address {
    std::uint16_t net;
    std::uint8_t len;
    std::uint8_t adr[BACNET_MAX_MAC_LEN];
};

/// One ReadProperty request or acknowledgement.
struct BACnet_Read_Property_Data {
    BACnetObjectType object_type;
    std::uint32_t object_instance;
    BACNET_PROPERTY_ID object_property;
    std::uint32_t array_index;       ///< 0xFFFFFFFF: the whole property
    std::uint8_t* application_data;  ///< the encoded value inside the received APDU
    int application_data_len;
};

/// Header of a confirmed request (clause 20.1.2).
struct _confirmed_service_data {
    bool segmented_message;
    bool more_follows;
    bool segmented_response_accepted;
    int max_segs;
    int max_resp;
    std::uint8_t invoke_id;
    std::uint8_t sequence_number;
    std::uint8_t proposed_window_number;
    std::uint8_t priority;
};

struct BACNET_OCTET_STRING {
    std::size_t length;
    std::uint8_t value[BACNET_MAX_APDU];
};

struct BACNET_CHARACTER_STRING {
    std::size_t length;
    std::uint8_t encoding;  ///< character set (0: UTF-8)
    char value[BACNET_MAX_APDU];
};

struct BACNET_BIT_STRING {
    std::uint16_t bits_used;
    std::uint8_t
        value[BACNET_MAX_APDU];  ///< bit 0 of the string is the most significant bit of value[0]
};

struct BACNET_DATE {
    std::uint16_t year;  ///< full year; 1900 + 255 stands for "any"
    std::uint8_t month;  ///< 1 to 12, 13 odd, 14 even, 255 any
    std::uint8_t day;    ///< 1 to 31, 32 last day, 255 any
    std::uint8_t wday;   ///< 1 Monday to 7 Sunday, 255 any
};

struct BACNET_TIME {
    std::uint8_t hour;
    std::uint8_t min;
    std::uint8_t sec;
    std::uint8_t hundredths;
};

struct BACNET_OBJECT_ID {
    BACnetObjectType type;
    std::uint32_t instance;
};

/// One decoded application-tagged value.
struct BACNET_APPLICATION_DATA_VALUE {
    BACNET_APPLICATION_TAG tag;
    union {
        bool Boolean;
        BACNET_UNSIGNED_INTEGER Unsigned_Int;
        std::int32_t Signed_Int;
        float Real;
        double Double;
        BACNET_OCTET_STRING Octet_String;
        BACNET_CHARACTER_STRING Character_String;
        BACNET_BIT_STRING Bit_String;
        std::uint32_t Enumerated;
        BACNET_DATE Date;
        BACNET_TIME Time;
        BACNET_OBJECT_ID Object_Id;
    } type;
};

/// Two bytes, most significant first; returns 2 (with a null apdu nothing is written).
QXR_API int encode_unsigned16(std::uint8_t* apdu, std::uint16_t value);
/// Two bytes, most significant first; returns 2 (value stored when given), or 0 for a null
/// apdu. The caller guarantees the two bytes.
QXR_API int decode_unsigned16(const std::uint8_t* apdu, std::uint16_t* value);

/// Context-tagged encoders: write at apdu and return the length; with a null apdu return the
/// length only. Values take the fewest octets that hold them (unsigned up to 8, enumerated up
/// to 4); an object identifier is 4 octets, the type masked to 10 bits, the instance to 22.
/// Tag numbers of 15 and above take an extended tag number octet. Never throw.
QXR_API int encode_context_object_id(std::uint8_t* apdu, std::uint8_t tag_number,
                                     BACnetObjectType object_type, std::uint32_t instance);
QXR_API int encode_context_enumerated(std::uint8_t* apdu, std::uint8_t tag_number,
                                      std::uint32_t value);
QXR_API int encode_context_unsigned(std::uint8_t* apdu, std::uint8_t tag_number,
                                    BACNET_UNSIGNED_INTEGER value);

/// Context-tagged decoders, bounded by apdu_size: the length consumed (above 0) when a
/// context tag tag_number of a valid length starts at apdu; 0 when another tag (or none)
/// starts there (an application, opening or closing tag, or apdu_size 0); negative when the
/// tag is malformed, runs past apdu_size, or has a length its type does not allow (object
/// identifier 4, enumerated 1 to 4, unsigned 1 to 8). Out-pointers are written only on success.
QXR_API int bacnet_object_id_context_decode(const std::uint8_t* apdu, std::uint32_t apdu_size,
                                            std::uint8_t tag_number, BACnetObjectType* object_type,
                                            std::uint32_t* instance);
QXR_API int bacnet_enumerated_context_decode(const std::uint8_t* apdu, std::uint32_t apdu_size,
                                             std::uint8_t tag_number, std::uint32_t* value);
QXR_API int bacnet_unsigned_context_decode(const std::uint8_t* apdu, std::uint32_t apdu_size,
                                           std::uint8_t tag_number, BACNET_UNSIGNED_INTEGER* value);

/// True when an opening (closing) tag with tag_number starts at apdu within apdu_size; the
/// tag's length (1, or 2 with an extended tag number) is stored in tag_length when given and
/// the result is true.
QXR_API bool bacnet_is_opening_tag_number(const std::uint8_t* apdu, std::uint32_t apdu_size,
                                          std::uint8_t tag_number, int* tag_length);
QXR_API bool bacnet_is_closing_tag_number(const std::uint8_t* apdu, std::uint32_t apdu_size,
                                          std::uint8_t tag_number, int* tag_length);
/// apdu points at an opening tag: the number of bytes between it and its matching closing
/// tag (nested tags included), or -1 when there is no opening tag, no matching closing tag
/// within apdu_size, or a tag inside is malformed or closes a tag other than the innermost
/// open one.
QXR_API int bacnet_enclosed_data_length(const std::uint8_t* apdu, std::uint32_t apdu_size);

/// Decodes one application-tagged element of the given property into value: the bytes
/// consumed (above 0), or negative when the element is malformed, truncated, context-tagged,
/// or does not fit the record. max_apdu_len of 0 or less gives a negative result.
/// Every application tag is primitive, so object_type and property do not change the result.
/// Fixed lengths: null 0, boolean none (value in the tag), real 4, double 8, date, time and
/// object identifier 4; unsigned 1 to 8, signed and enumerated 1 to 4 octets. A character
/// string keeps its character set in encoding and at most BACNET_MAX_APDU - 1 octets of text,
/// zero-terminated; a bit string needs its unused-bits octet (0 to 7). On a negative result
/// value is left untouched.
QXR_API int bacapp_decode_known_property(const std::uint8_t* apdu, int max_apdu_len,
                                         BACNET_APPLICATION_DATA_VALUE* value,
                                         BACnetObjectType object_type, BACNET_PROPERTY_ID property);

/// Maximum segments coded in the high nibble of the octet: 0 (unspecified), 2, 4, 8, 16, 32,
/// 64, or 65 for "more than 64".
QXR_API int decode_max_segs(std::uint8_t octet);
/// Maximum APDU coded in the low nibble: 50, 128, 206, 480, 1024, 1476; 0 for a reserved code.
QXR_API int decode_max_apdu(std::uint8_t octet);
/// The current network priority of outgoing APDUs (MESSAGE_PRIORITY_NORMAL unless set).
QXR_API std::uint8_t apdu_network_priority(void);
/// Sets the network priority reported by apdu_network_priority (values above 3 are ignored).
QXR_API void apdu_network_priority_set(std::uint8_t priority);
