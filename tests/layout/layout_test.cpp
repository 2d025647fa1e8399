// The declared data layout of every public class: members, their order and their types, as a
// plug-in compiled against the headers sees them. A plug-in built once keeps reading the
// right offsets only while this holds.
//
// How: the classes are not standard-layout (virtual operations, strings, maps), so offsetof
// is not available. Each test builds a real object of a probe class that opens the protected
// members, checks each member's declared type with a static_assert, and walks the members in
// their declared order from the vtable pointer on: every member must sit at the first offset
// that its alignment allows after the end of the previous one, bases included (the compiler
// places a derived class's first member in its base's tail padding when it fits), and the
// class must end where its last member ends, rounded up to its alignment. A member added,
// removed, moved or retyped breaks the walk. On x86-64 with libstdc++ the absolute sizes that
// released plug-ins were built with are pinned too.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "qxrdevice/PMBusProtocol.h"
#include "qxrdevice/QXR3rdController.h"
#include "qxrdevice/QXRAIDevice.h"
#include "qxrdevice/QXRBacNetDevice.h"
#include "qxrdevice/QXRDIDevice.h"
#include "qxrdevice/QXRSPDevice.h"
#include "qxrdevice/QXRSocketDevice.h"
#include "qxrdevice/QXRUtils.h"
#include "qxrdevice/QXRVDevice.h"
#include "qxrdevice/SPModbus.h"
#include "qxrdevice/rule_value.h"
#include "qxrdevice/vorn_modbus.h"

namespace {

// One member as the walk sees it.
struct Member {
    // Points at a string literal, either spelled by the macros from the member's own name or
    // written out for a base. The struct does not own it, and the walk uses it only to say which
    // member a failed check is about.
    const char* name;
    // Counted in bytes from the start of the probe object. The walk can compare it with the layout
    // of the class under test because a probe derives from that class alone and adds no data of
    // its own.
    std::size_t offset;
    std::size_t size;
    // For an array this is the alignment of its elements, so an unsigned char[4096] counts as 1
    // and may start at an odd offset.
    std::size_t align;
};

// Gets the offset by subtracting two byte addresses, which makes sense only when `field` is stored
// inside `object`. A reference member would give the address of whatever it refers to, so it
// cannot be located this way.
template <typename Object, typename Field>
Member Locate(const char* name, const Object& object, const Field& field) {
    const auto* base = reinterpret_cast<const unsigned char*>(static_cast<const void*>(&object));
    const auto* at = reinterpret_cast<const unsigned char*>(static_cast<const void*>(&field));
    return Member{name, static_cast<std::size_t>(at - base), sizeof(Field), alignof(Field)};
}

// A base class subobject other than the first, as a member of its own.
template <typename Base, typename Object>
Member BaseOf(const char* name, const Object& object) {
    // The implicit conversion to Base moves the address to where that base lies inside the object,
    // and Locate then measures it like an ordinary field, with the size and alignment of the whole
    // base.
    const Base& base = object;
    return Locate(name, object, base);
}

// The member `field` (named `name`) of `object`; it must have the type Declared.
template <typename Declared, typename Object, typename Field>
Member MemberOf(const char* name, const Object& object, const Field& field) {
    // Field is deduced through a const reference, so the constness of a const probe drops away
    // while an array keeps its element type and length. An unsigned char[4096] that became [4095]
    // would stop the build here, before the walk runs.
    static_assert(std::is_same_v<Field, Declared>, "a member does not have its declared type");
    return Locate(name, object, field);
}

// The type comes last and is variadic because the preprocessor splits arguments at commas:
// std::map<std::string, float> arrives as two pieces, and __VA_ARGS__ puts them together again.
#define MEMBER(object, name, ...) MemberOf<__VA_ARGS__>(#name, object, object.name)

// Integer division drops the remainder, so the result is the next multiple of align, or n itself
// if it is one already. RoundUp(361, 4) is 364 / 4 * 4 = 364, and RoundUp(8, 4) is 11 / 4 * 4 = 8.
std::size_t RoundUp(std::size_t n, std::size_t align) { return (n + align - 1) / align * align; }

// Checks that the members lie packed in the order given, after a vtable pointer when the
// class has one, and that the class ends with the last of them.
template <typename Class>
void ExpectDeclaredLayout(const std::vector<Member>& members) {
    // A polymorphic class starts with its vtable pointer, so with 8-byte pointers a 4-byte first
    // member is expected at offset 8. A plain record starts at 0.
    std::size_t end = std::is_polymorphic_v<Class> ? sizeof(void*) : 0;
    for (const Member& m : members) {
        // EXPECT rather than ASSERT lets the walk go on after a mismatch, so one run names all the
        // members that are out of place.
        EXPECT_EQ(m.offset, RoundUp(end, m.align))
            << m.name << ": not right after the member declared before it";
        // Continues from the offset really found, not from the expected one. A single displaced
        // member is therefore reported once and does not make the members behind it fail as well.
        end = m.offset + m.size;
    }
    // This measures the class under test, not the probe. If the last member ends at 361 and the
    // class is aligned to 8, the size must be 368; a larger one means that something follows the
    // last member in the list.
    EXPECT_EQ(sizeof(Class), RoundUp(end, alignof(Class)))
        << "the class holds something after its last declared member";
}

#if defined(__x86_64__) && defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG)
// The debug mode of libstdc++ changes the size of its containers, so absolute numbers hold only
// without it. The relative walk does not depend on this constant and runs on all platforms.
constexpr bool kPinnedPlatform = true;
#else
constexpr bool kPinnedPlatform = false;
#endif

// --- probes: concrete classes that open the protected members ------------------------------

#define OPEN_VDEVICE_MEMBERS               \
    using QXRVDevice::alarm_levels_;       \
    using QXRVDevice::alarm_thresholds_;   \
    using QXRVDevice::ao_report_settings_; \
    using QXRVDevice::ao_signal_ids_;      \
    using QXRVDevice::check_changes_only_; \
    using QXRVDevice::controller_;         \
    using QXRVDevice::force_save2_;        \
    using QXRVDevice::force_save_;         \
    using QXRVDevice::last_check_values_;  \
    using QXRVDevice::last_save_time_;     \
    using QXRVDevice::last_send_time_;     \
    using QXRVDevice::ruleValueVec;        \
    using QXRVDevice::save_interval_;      \
    using VDeviceInterface::data_id_;      \
    using VDeviceInterface::device_type_;  \
    using VDeviceInterface::use_controller_db_;

// Overrides an existing virtual and adds no data, so offsets measured in the probe are also those
// of VDeviceInterface. The using-declarations change access only and take no storage. The other
// probes follow the same pattern.
struct InterfaceProbe : VDeviceInterface {
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    using VDeviceInterface::data_id_;
    using VDeviceInterface::device_type_;
    using VDeviceInterface::use_controller_db_;
};

struct VDeviceProbe : QXRVDevice {
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    // Opens members of both QXRVDevice and VDeviceInterface. The macro lists them by name, not by
    // position; the order that the test checks stands in DeviceMembers.
    OPEN_VDEVICE_MEMBERS
};

// The members of QXRVDevice and its bases, in declared order.
template <typename Probe>
std::vector<Member> DeviceMembers(const Probe& d) {
    // The order of this list is the expectation itself. On the pinned platform the walk goes
    // data_id_ at 8, device_type_ at 16, use_controller_db_ at 48, the enable_shared_from_this
    // base at 56 and the first map at 72. That base must keep its place between the interface's
    // members and those of QXRVDevice, or the members after it would be reported wrongly.
    return {
        MEMBER(d, data_id_, std::uint32_t),
        MEMBER(d, device_type_, std::string),
        MEMBER(d, use_controller_db_, bool),
        BaseOf<std::enable_shared_from_this<QXRVDevice>>("enable_shared_from_this", d),
        MEMBER(d, ao_report_settings_, std::map<std::string, QXRVDevice::BAOSetting>),
        MEMBER(d, last_send_time_, boost::posix_time::ptime),
        MEMBER(d, ruleValueVec, std::vector<rule_value>),
        MEMBER(d, controller_, std::weak_ptr<QXRController>),
        MEMBER(d, save_interval_, std::int32_t),
        MEMBER(d, force_save_, bool),
        MEMBER(d, last_save_time_, boost::posix_time::ptime),
        MEMBER(d, check_changes_only_, bool),
        MEMBER(d, last_check_values_, std::map<std::string, float>),
        MEMBER(d, ao_signal_ids_, std::vector<std::string>),
        MEMBER(d, alarm_levels_, std::map<std::string, std::int32_t>),
        MEMBER(d, alarm_thresholds_, std::map<std::string, float>),
        MEMBER(d, force_save2_, bool),
    };
}

// Appends the further lists to `first` from left to right by folding over the comma operator.
// Callers must pass the lists from the base class down to the derived one, since the walk takes
// the joined order as the declared order. With no further lists, `first` comes back unchanged.
template <typename... Parts>
std::vector<Member> Join(std::vector<Member> first, const Parts&... rest) {
    (first.insert(first.end(), rest.begin(), rest.end()), ...);
    return first;
}

// ProcessAiValue is overridden besides LoadFromCacheData so that an object can be built. The
// layout tests call neither; the returned 0 has no effect on them.
struct AIProbe : QXRAIDevice {
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    int ProcessAiValue(int, float) override { return 0; }
    OPEN_VDEVICE_MEMBERS
    using QXRAIDevice::a_;
    using QXRAIDevice::b_;
    using QXRAIDevice::channel_;
};

// Serves the digital counterpart in the same way, with the base members opened again because
// DeviceMembers reads them through the probe type it is given.
struct DIProbe : QXRDIDevice {
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    int ProcessDiValue(int, bool) override { return 0; }
    OPEN_VDEVICE_MEMBERS
    using QXRDIDevice::count_;
    using QXRDIDevice::value_;
};

// Shared by the serial probe and the two protocol probes derived from the same base. A member
// added to SerialMembers needs a line here too if it is protected, otherwise the probes do not
// compile.
#define OPEN_SERIAL_MEMBERS           \
    using QXRSPDevice::address_;      \
    using QXRSPDevice::baud_rate_;    \
    using QXRSPDevice::char_size_;    \
    using QXRSPDevice::keep_port_;    \
    using QXRSPDevice::mutex_;        \
    using QXRSPDevice::parity_;       \
    using QXRSPDevice::processing_;   \
    using QXRSPDevice::rx_buffer_;    \
    using QXRSPDevice::rx_length_;    \
    using QXRSPDevice::shared_mutex_; \
    using QXRSPDevice::stalled_;      \
    using QXRSPDevice::stop_bit_;

// Needs both macros, since its walk starts with the members of QXRVDevice and only then reaches
// those of QXRSPDevice.
struct SerialProbe : QXRSPDevice {
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    OPEN_VDEVICE_MEMBERS
    OPEN_SERIAL_MEMBERS
};

template <typename Probe>
std::vector<Member> SerialMembers(const Probe& d) {
    // Holds only what QXRSPDevice adds, so it must be joined behind DeviceMembers. On the pinned
    // platform address_ lies at 368 and rx_buffer_ directly behind it at 369, because bytes need
    // no alignment. The buffer ends at 4465, and rx_length_ follows at 4468.
    return {
        MEMBER(d, processing_, int),
        MEMBER(d, address_, std::uint8_t),
        MEMBER(d, rx_buffer_, unsigned char[4096]),
        MEMBER(d, rx_length_, int),
        MEMBER(d, mutex_, std::mutex),
        MEMBER(d, shared_mutex_, boost::shared_mutex),
        MEMBER(d, stalled_, bool),
        MEMBER(d, keep_port_, bool),
        MEMBER(d, baud_rate_, int),
        MEMBER(d, char_size_, int),
        MEMBER(d, stop_bit_, int),
        MEMBER(d, parity_, int),
    };
}

// Opens three levels of members: the device base, the serial base and the protocol's own four. The
// walk needs them all in one list, because the start of each level depends on where the level
// above it ended.
struct PowerProbe : PMBusProtocol {
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    int process_data() override { return 0; }
    OPEN_VDEVICE_MEMBERS
    OPEN_SERIAL_MEMBERS
    using PMBusProtocol::decoded_;
    using PMBusProtocol::frame_;
    using PMBusProtocol::frame_buffer_;
    using PMBusProtocol::version_;
};

// on_data is overridden only to make the class concrete. The eleven members opened below are those
// that SPModbus adds behind the serial base.
struct ModbusProbe : SPModbus {
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    int on_data(int, int) override { return 0; }
    OPEN_VDEVICE_MEMBERS
    OPEN_SERIAL_MEMBERS
    using SPModbus::bits_;
    using SPModbus::ctx_;
    using SPModbus::error_code_;
    using SPModbus::expected_length_;
    using SPModbus::function_;
    using SPModbus::meta_length_;
    using SPModbus::quantity_;
    using SPModbus::registers_;
    using SPModbus::request_;
    using SPModbus::result_;
    using SPModbus::start_address_;
};

// Used by the plain socket probe and the BACnet probe, so that SocketMembers can read the same
// seven names through either type.
#define OPEN_SOCKET_MEMBERS              \
    using QXRSocketDevice::addr_;        \
    using QXRSocketDevice::connected_;   \
    using QXRSocketDevice::data_buffer_; \
    using QXRSocketDevice::data_length_; \
    using QXRSocketDevice::ip_;          \
    using QXRSocketDevice::port_;        \
    using QXRSocketDevice::socket_;

struct SocketProbe : QXRSocketDevice {
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    int OnSocketData(int, unsigned char*, int) override { return 0; }
    OPEN_VDEVICE_MEMBERS
    OPEN_SOCKET_MEMBERS
};

template <typename Probe>
std::vector<Member> SocketMembers(const Probe& d) {
    // Three small members come last here and leave room behind them. On the pinned platform port_
    // lies at 4504, addr_ at 4506 and connected_ at 4507, so the members end at 4508 while the
    // class is 4512 bytes long.
    return {
        MEMBER(d, data_length_, std::int32_t), MEMBER(d, data_buffer_, unsigned char[4096]),
        MEMBER(d, socket_, std::int32_t),      MEMBER(d, ip_, std::string),
        MEMBER(d, port_, std::uint16_t),       MEMBER(d, addr_, std::uint8_t),
        MEMBER(d, connected_, bool),
    };
}

// Opens rx_buffer_ from QXRBacNetDevice, which is a different member from data_buffer_ in the
// socket base; both take part in the walk.
struct BacnetProbe : QXRBacNetDevice {
    int LoadFromCacheData(const char*, unsigned int) override { return 0; }
    int OnSocketData(int, unsigned char*, int) override { return 0; }
    OPEN_VDEVICE_MEMBERS
    OPEN_SOCKET_MEMBERS
    using QXRBacNetDevice::deadline_timer_;
    using QXRBacNetDevice::device_id_;
    using QXRBacNetDevice::invoke_id_;
    using QXRBacNetDevice::io_context_;
    using QXRBacNetDevice::property_value_;
    using QXRBacNetDevice::remote_endpoint_;
    using QXRBacNetDevice::rx_buffer_;
    using QXRBacNetDevice::sender_endpoint_;
    using QXRBacNetDevice::target_flag_;
    using QXRBacNetDevice::target_index_;
    using QXRBacNetDevice::target_instance_;
    using QXRBacNetDevice::target_property_;
    using QXRBacNetDevice::target_type_;
    using QXRBacNetDevice::timed_out_;
    using QXRBacNetDevice::tx_buffer_;
    using QXRBacNetDevice::udp_socket_;
};

// Inherits the base constructor because the test has to pass an io_context and a device list. The
// three overrides make the class concrete and are not called by the test.
struct ControllerProbe : QXR3rdController {
    using QXR3rdController::QXR3rdController;
    int Start() override { return 0; }
    void Stop() override {}
    int ControlRequest(int, const std::string&, std::string&) override { return 0; }
    using QXR3rdController::io_context_;
    using QXR3rdController::io_control_;
};

// --- the tests -------------------------------------------------------------------------------

TEST(DeclaredLayout, DeviceInterfaceAndBaseDevice) {
    InterfaceProbe i;
    // The class named here is the base, although the offsets come from the probe: sizeof and the
    // vtable check must apply to what plug-ins were compiled against.
    ExpectDeclaredLayout<VDeviceInterface>({
        MEMBER(i, data_id_, std::uint32_t),
        MEMBER(i, device_type_, std::string),
        MEMBER(i, use_controller_db_, bool),
    });
    VDeviceProbe d;
    ExpectDeclaredLayout<QXRVDevice>(DeviceMembers(d));
    // An ordinary `if`, so the pinned checks are compiled on all platforms and only their
    // execution depends on the constant. They add what the walk cannot see: a library type that
    // changes its size moves everything behind it, yet the packing still looks right.
    if (kPinnedPlatform) {
        EXPECT_EQ(sizeof(QXRVDevice), 368u);
        // The flag ends at 361, which leaves seven bytes of padding up to 368. Derived classes put
        // their first members there, so this offset matters to them as much as the total size.
        EXPECT_EQ(MEMBER(d, force_save2_, bool).offset, 360u);
    }
}

TEST(DeclaredLayout, InputBases) {
    AIProbe ai;
    // On the pinned platform channel_ starts at 364 inside the base's tail padding, followed by a_
    // at 368 and b_ at 372. The class ends at 376, only 8 bytes longer than its base despite 12
    // bytes of new members.
    ExpectDeclaredLayout<QXRAIDevice>(
        Join(DeviceMembers(ai), std::vector<Member>{
                                    MEMBER(ai, channel_, std::int32_t),
                                    MEMBER(ai, a_, float),
                                    MEMBER(ai, b_, float),
                                }));
    DIProbe di;
    // Here the new members fit completely into the padding: value_ at 361 and count_ at 364 end at
    // 368, so on the pinned platform the class is exactly as large as QXRVDevice.
    ExpectDeclaredLayout<QXRDIDevice>(Join(DeviceMembers(di), std::vector<Member>{
                                                                  MEMBER(di, value_, bool),
                                                                  MEMBER(di, count_, std::int32_t),
                                                              }));
}

TEST(DeclaredLayout, SerialBaseAndItsProtocols) {
    SerialProbe s;
    ExpectDeclaredLayout<QXRSPDevice>(Join(DeviceMembers(s), SerialMembers(s)));
    if (kPinnedPlatform) {
        // The base's last flag ends at 361, and an int needs a multiple of 4, so 364 is the first
        // place that fits. The number is smaller than sizeof(QXRVDevice), which shows that the
        // tail padding is used.
        EXPECT_EQ(MEMBER(s, processing_, int).offset, 364u);
    }

    PowerProbe p;
    // Three lists in order of inheritance. frame_ is a pointer and may be preceded by padding,
    // while the byte-sized members behind it must follow one another without gaps.
    ExpectDeclaredLayout<PMBusProtocol>(Join(DeviceMembers(p), SerialMembers(p),
                                             std::vector<Member>{
                                                 MEMBER(p, frame_, std::uint8_t*),
                                                 MEMBER(p, version_, std::uint8_t),
                                                 MEMBER(p, frame_buffer_, unsigned char[8192]),
                                                 MEMBER(p, decoded_, std::uint8_t[4096]),
                                             }));

    ModbusProbe m;
    // With 8-byte pointers, counted from ctx_, bits_ starts at 8, registers_ at 2008, request_ at
    // 2258 and result_ at 2272. No padding is needed in between, since 2008 is even and 2272 a
    // multiple of 4. A changed array length would shift all the int fields behind it.
    ExpectDeclaredLayout<SPModbus>(Join(DeviceMembers(m), SerialMembers(m),
                                        std::vector<Member>{
                                            MEMBER(m, ctx_, vorn_modbus_context*),
                                            MEMBER(m, bits_, unsigned char[2000]),
                                            MEMBER(m, registers_, unsigned short[125]),
                                            MEMBER(m, request_, unsigned char[14]),
                                            MEMBER(m, result_, int),
                                            MEMBER(m, function_, int),
                                            MEMBER(m, start_address_, int),
                                            MEMBER(m, quantity_, int),
                                            MEMBER(m, meta_length_, int),
                                            MEMBER(m, expected_length_, int),
                                            MEMBER(m, error_code_, int),
                                        }));
}

TEST(DeclaredLayout, SocketBaseAndBacnetClient) {
    SocketProbe s;
    ExpectDeclaredLayout<QXRSocketDevice>(Join(DeviceMembers(s), SocketMembers(s)));

    BacnetProbe b;
    // On the pinned platform device_id_ starts at 4508, in the four bytes of padding that the
    // socket base leaves. The Boost.Asio members enter with whatever size the installed Boost
    // gives them, so this test checks their order and packing but pins no absolute size.
    ExpectDeclaredLayout<QXRBacNetDevice>(
        Join(DeviceMembers(b), SocketMembers(b),
             std::vector<Member>{
                 MEMBER(b, device_id_, std::uint32_t),
                 MEMBER(b, target_instance_, std::uint32_t),
                 MEMBER(b, target_type_, std::uint32_t),
                 MEMBER(b, target_property_, std::uint32_t),
                 MEMBER(b, target_index_, std::int32_t),
                 MEMBER(b, target_flag_, bool),
                 MEMBER(b, tx_buffer_, unsigned char[64]),
                 MEMBER(b, io_context_, boost::asio::io_context),
                 MEMBER(b, udp_socket_, boost::asio::ip::udp::socket),
                 MEMBER(b, remote_endpoint_, boost::asio::ip::udp::endpoint),
                 MEMBER(b, sender_endpoint_, boost::asio::ip::udp::endpoint),
                 MEMBER(b, invoke_id_, std::uint8_t),
                 MEMBER(b, rx_buffer_, unsigned char[1506]),
                 MEMBER(b, timed_out_, bool),
                 MEMBER(b, deadline_timer_, boost::asio::deadline_timer),
                 MEMBER(b, property_value_, BACNET_APPLICATION_DATA_VALUE),
             }));
}

TEST(DeclaredLayout, ExternalControllerBase) {
    // io_context_ is a reference: its address is the context's, so the walk ends at the
    // shared pointer and the class must hold exactly one pointer-sized reference after it.
    static_assert(std::is_same_v<decltype(ControllerProbe::io_context_), boost::asio::io_context&>);
    // Declared before the controller so that it is destroyed after it, because the controller
    // holds a reference to it.
    boost::asio::io_context context;
    std::vector<boost::shared_ptr<device>> devices;
    ControllerProbe c(nullptr, context, devices);
    const Member control = MEMBER(c, io_control_, std::shared_ptr<QXRDeviceIoControl>);
    // The shared pointer must come directly after the vtable pointer, at offset 8 on a 64-bit
    // platform.
    EXPECT_EQ(control.offset, sizeof(void*));
    // With libstdc++ on x86-64 this is 8 + 16 + 8 = 32 bytes. The last term stands for the
    // reference, which cannot be located but takes the room of a pointer.
    EXPECT_EQ(sizeof(QXR3rdController), control.offset + control.size + sizeof(void*));
    // Taking the address of a reference gives the object behind it, so this shows that the
    // constructor bound the caller's context to the member.
    EXPECT_EQ(&c.io_context_, &context);
}

TEST(DeclaredLayout, SharedRecords) {
    QXRVDevice::BAOSetting r;
    // Without a vtable pointer the walk starts at 0. Each bool is followed by three bytes of
    // padding before its float: threshold_on at 0, threshold at 4, relative_on at 8, and so on up
    // to last_value at 28, which makes 32 bytes. Moving the bools together would shrink the record
    // and break the walk.
    ExpectDeclaredLayout<QXRVDevice::BAOSetting>({
        MEMBER(r, threshold_on, bool),
        MEMBER(r, threshold, float),
        MEMBER(r, relative_on, bool),
        MEMBER(r, relative, float),
        MEMBER(r, interval_on, bool),
        MEMBER(r, interval, float),
        MEMBER(r, last_report_time, std::uint32_t),
        MEMBER(r, last_value, float),
    });
    rule_value v;
    // kind takes one byte, but the string behind it must be aligned, so the order decides how much
    // padding the record has. value and level share one 8-byte slot between the strings; index at
    // the end is followed by padding again.
    ExpectDeclaredLayout<rule_value>({
        MEMBER(v, kind, std::uint8_t),
        MEMBER(v, signal_id, std::string),
        MEMBER(v, meaning, std::string),
        MEMBER(v, value, float),
        MEMBER(v, level, std::int32_t),
        MEMBER(v, alarm_id, std::string),
        MEMBER(v, alarm_info, std::string),
        MEMBER(v, index, std::int32_t),
    });
}

// ttime is packed and standard-layout: offsetof works, and a reference to its 16-bit member
// would be misaligned, so the members are located without one.
#define PACKED_MEMBER(Record, name, ...)                                                    \
    [] {                                                                                    \
        static_assert(std::is_same_v<decltype(Record::name), __VA_ARGS__>,                  \
                      "a member does not have its declared type");                          \
        return Member{#name, offsetof(Record, name), sizeof(__VA_ARGS__), alignof(Record)}; \
    }()

TEST(DeclaredLayout, PackedCalendarRecord) {
    // These are the preconditions of the macro above. offsetof needs standard layout, and giving
    // alignof(ttime) as the alignment of each member is right only because packing lowers it to 1.
    static_assert(std::is_standard_layout_v<ttime> && alignof(ttime) == 1);
    // The walk covers year at 0 and then one byte each from month at 2 to second at 6, so the
    // record must be exactly 7 bytes long. Without packing, the size would be rounded up to 8.
    ExpectDeclaredLayout<ttime>({
        PACKED_MEMBER(ttime, year, std::uint16_t),
        PACKED_MEMBER(ttime, month, std::uint8_t),
        PACKED_MEMBER(ttime, day, std::uint8_t),
        PACKED_MEMBER(ttime, hour, std::uint8_t),
        PACKED_MEMBER(ttime, minute, std::uint8_t),
        PACKED_MEMBER(ttime, second, std::uint8_t),
    });
}

TEST(DeclaredLayout, ModbusContextAndOperationsTable) {
    // On x86-64 Linux the four ints fill 0 to 16 and the two timeval members 16 to 48, so the
    // pointers lie at 48 and 56 and the context takes 64 bytes.
    vorn_modbus_context c{};
    ExpectDeclaredLayout<vorn_modbus_context>({
        MEMBER(c, slave, int),
        MEMBER(c, fd, int),
        MEMBER(c, debug, int),
        MEMBER(c, error_recovery, int),
        MEMBER(c, response_timeout, struct timeval),
        MEMBER(c, byte_timeout, struct timeval),
        MEMBER(c, backend, const vorn_modbus_backend*),
        MEMBER(c, backend_data, void*),
    });
    // Bound to the library's own table, since only addresses inside it are measured. None of the
    // functions it points to is called.
    const vorn_modbus_backend& t = _vorn_modbus_rtu_backend;
    // The four unsigned ints fill 16 bytes, so with 8-byte pointers the first operation lies at 16
    // and the fifteen of them end at 136. connect and flush have the same type; if they changed
    // places, the type check would still pass and only the offsets would show it.
    ExpectDeclaredLayout<vorn_modbus_backend>({
        MEMBER(t, backend_type, unsigned int),
        MEMBER(t, header_length, unsigned int),
        MEMBER(t, checksum_length, unsigned int),
        MEMBER(t, max_adu_length, unsigned int),
        MEMBER(t, set_slave, int (*)(vorn_modbus_context*, int)),
        MEMBER(t, build_request_basis, int (*)(vorn_modbus_context*, int, int, int, uint8_t*)),
        MEMBER(t, build_response_header, int (*)(const vorn_modbus_request_info*, uint8_t*)),
        MEMBER(t, strip_checksum, int (*)(uint8_t*, int*)),
        MEMBER(t, append_crc, int (*)(uint8_t*, int)),
        MEMBER(t, send, ssize_t(*)(vorn_modbus_context*, const uint8_t*, int)),
        MEMBER(t, receive, int (*)(vorn_modbus_context*, uint8_t*)),
        MEMBER(t, read, ssize_t(*)(vorn_modbus_context*, uint8_t*, int)),
        MEMBER(t, check_crc, int (*)(vorn_modbus_context*, const uint8_t*, int)),
        MEMBER(t, check_slave, int (*)(vorn_modbus_context*, const uint8_t*, const uint8_t*, int)),
        MEMBER(t, connect, int (*)(vorn_modbus_context*)),
        MEMBER(t, close, void (*)(vorn_modbus_context*)),
        MEMBER(t, flush, int (*)(vorn_modbus_context*)),
        MEMBER(t, wait_readable, int (*)(vorn_modbus_context*, fd_set*, struct timeval*, int)),
        MEMBER(t, free, void (*)(vorn_modbus_context*)),
    });
}

}  // namespace
