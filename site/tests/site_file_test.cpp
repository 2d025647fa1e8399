/*
 * Feeds site file texts to the parser and checks either the SiteConfig that comes out or the error
 * that refuses the text. Accepted texts are compared field by field, defaults and path joining
 * included. Refused texts run through tables of text and expected error, where small builders wrap
 * the faulty piece in an otherwise valid site so that one fault stands alone. The tests share only
 * constant paths, so they can run in any order. The last tests cover the spelling suggestions and
 * the sections kept as JSON for other parts of the host.
 */
#include "site_file.h"

#include <gtest/gtest.h>

#include "config_error.h"

namespace qxr::site {
namespace {

// The first path is the base for relative paths, so "history.bin" becomes "/etc/site/history.bin"
// and "./drivers/libbacnet.so" lands under "/etc/site/drivers". The second is the base for a
// plug-in given as a bare file name. Expected paths below are spelled out from these two values,
// so a change here must be made there too.
const SiteFilePaths kPaths{"/etc/site", "/usr/lib/qxr/examples"};

// For texts that must be accepted. A refusal is recorded as a failure with the parser's error, but
// the test goes on with whatever the parser left in site, because gtest's ASSERT macros cannot be
// used in a function that returns a value. Callers therefore check the device count with ASSERT
// before they index, where a missing device would matter.
SiteConfig Parse(const std::string& text) {
    SiteConfig site;
    std::string error;
    EXPECT_TRUE(ParseSiteFile(text, kPaths, &site, &error)) << error;
    return site;
}

// The three devices differ on purpose: a named one on a serial port with a bare plug-in name, an
// unnamed one with an address and port, and one whose configuration already sets the ip that its
// address would give.
TEST(SiteFileTest, FullSiteIsRead) {
    SiteConfig site = Parse(R"({
      "web_port": 8080, "history_file": "history.bin", "rounds": 3, "interval": 2.5,
      "reply_timeout": 1, "round_timeout": 4,
      "io_board": {"di": {"1": 0, "2": 1}, "ai": {"3": 21.5}},
      "devices": [
        {"name": "rect-1", "plugin": "libqxr_example_rectifier.so", "type": "YDT1363Rectifier",
         "data_id": 1001, "port": "/dev/ttyUSB0",
         "config": {"appSetting": {"addr": 1, "baud_rate": 9600}}},
        {"plugin": "./drivers/libbacnet.so", "type": "BacnetAnalogInput", "data_id": 3001,
         "address": "192.168.1.20:47809", "config": {"appSetting": {"device_id": 1001}}},
        {"plugin": "/opt/meter.so", "type": "Meter", "data_id": 2001, "address": "10.0.0.5",
         "channels": [1, 4],
         "config": {"appSetting": {"ip": "10.9.9.9"}}}
      ]})");
    EXPECT_EQ(site.web_port, 8080);
    EXPECT_EQ(site.history_file, "/etc/site/history.bin");
    EXPECT_EQ(site.rounds, 3);
    EXPECT_DOUBLE_EQ(site.interval, 2.5);
    // The file gives a whole 1 where 2.5 is used for the interval: both forms of JSON number must
    // do for a time in seconds.
    EXPECT_DOUBLE_EQ(site.reply_timeout, 1);
    EXPECT_DOUBLE_EQ(site.round_timeout, 4);
    // JSON keys are text, so "2" must have become the integer 2. at() throws for a missing
    // channel, which fails the test, where operator[] would quietly insert a 0.
    EXPECT_EQ(site.digital_inputs.at(2), 1);
    EXPECT_FLOAT_EQ(site.analog_inputs.at(3), 21.5f);
    // ASSERT and not EXPECT: the references and indexes below would reach past the end of the
    // vector if a device were missing.
    ASSERT_EQ(site.devices.size(), 3u);

    const DeviceSpec& rect = site.devices[0];
    // A device carries an error text of its own besides the one of the whole parse; both must be
    // empty for a good entry.
    EXPECT_TRUE(rect.error.empty()) << rect.error;
    EXPECT_EQ(rect.plugin, "/usr/lib/qxr/examples/libqxr_example_rectifier.so");
    EXPECT_EQ(rect.port, "/dev/ttyUSB0");
    // Through the const reference a missing member reads as JSON null, and asInt() turns that into
    // 0, so a lost setting shows up as a plain mismatch with 9600.
    EXPECT_EQ(rect.config["appSetting"]["baud_rate"].asInt(), 9600);
    EXPECT_EQ(rect.Label(), "device 'rect-1' (data_id 1001)");

    const DeviceSpec& bacnet = site.devices[1];
    EXPECT_EQ(bacnet.plugin, "/etc/site/drivers/libbacnet.so");  // "./" joined once
    EXPECT_EQ(bacnet.config["appSetting"]["ip"].asString(), "192.168.1.20");
    EXPECT_EQ(bacnet.config["appSetting"]["port"].asInt(), 47809);
    EXPECT_EQ(bacnet.config["appSetting"]["device_id"].asInt(), 1001);
    // Without a name the label falls back to the position in the file, counted from 1: index 1
    // gives "device #2". Error paths count from 0, so the same entry is devices[1] there.
    EXPECT_EQ(bacnet.Label(), "device #2 (data_id 3001)");

    // The configuration's own setting wins over "address".
    EXPECT_EQ(site.devices[2].config["appSetting"]["ip"].asString(), "10.9.9.9");
    EXPECT_FALSE(site.devices[2].config["appSetting"].isMember("port"));
    EXPECT_EQ(site.devices[2].channels, (std::vector<int>{1, 4}));
}

// Each case is one fault; the file is refused with one line: the JSON path, then the cause.
struct Refusal {
    // The whole text of a site file, not just the faulty part.
    std::string text;
    std::string line;  // expected in the error line
};

// Each case gets fresh outputs, so nothing left by one text can satisfy the checks of the next.
// The expected line is searched for as a substring, which lets a case give only the telling part
// of a long message. EXPECT is used throughout so that one bad case does not hide those after it.
void ExpectRefused(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        SiteConfig site;
        std::string error;
        ConfigErrors all;
        EXPECT_FALSE(ParseSiteFile(c.text, kPaths, &site, &error, &all)) << c.text;
        EXPECT_NE(error.find(c.line), std::string::npos) << c.text << "\n gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
        // Exactly one entry: a fault must not set off follow-on errors, nor be reported twice. A
        // new case must therefore hold a single fault.
        EXPECT_EQ(all.size(), 1u) << c.text << "\n gave: " << error;
    }
}

// Puts the entry after a valid device, so its path is devices[1] and an error that blames the
// wrong index is noticed. The entry is pasted in as raw JSON and need not be an object. The first
// device takes data_id 100: an entry with the same number tests the duplicate check, others must
// avoid it.
std::string WithDevice(const std::string& entry) {
    return R"({"devices": [{"name": "good", "plugin": "p.so", "type": "T", "data_id": 100}, )" +
           entry + "]}";
}

// The argument is any JSON value, also an array or plain text, and becomes the config of
// devices[1]. The fields around it are valid and data_id 5 does not clash with 100, which leaves
// the configuration as the only possible fault.
std::string WithConfig(const std::string& config) {
    return WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "config": )" + config + "}");
}

// Covers missing, mistyped, out-of-range and misspelled fields of a device. The limits are tried
// just outside: 4294967296 is one more than the largest data_id, and the port 70000 is above
// 65535.
TEST(SiteFileTest, BadDeviceEntriesRefuseTheFileNamingThePath) {
    const std::string d = "devices[1]";
    // In the raw strings a \n is still two characters; it becomes a real line break only when the
    // JSON is parsed, which is what the name check must catch. The address with an appSetting of
    // "17" is refused because the ip has to be stored as a member, and plain text has none;
    // without an address the same "17" is accepted.
    ExpectRefused({
        {WithDevice(R"("just text")"), d + ": must be an object (a device), not \"just text\""},
        {WithDevice(R"({"plugin": "p.so", "type": "T"})"), d + ".data_id: missing"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": -1})"),
         d + ".data_id: must be a whole number from 0 to 4294967295, not -1"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 1.5})"), d + ".data_id: must be"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 4294967296})"), d + ".data_id"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": "5"})"), d + ".data_id"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 100})"),
         d + ".data_id: data_id 100 is used by an earlier device"},
        {WithDevice(R"({"type": "T", "data_id": 5})"), d + ".plugin: missing"},
        {WithDevice(R"({"plugin": "p.so", "type": "", "data_id": 5})"), d + ".type: must be"},
        {WithConfig("[]"), d + ".config: must be an object, not an array"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "port": 3})"),
         d + ".port: must be a serial device path"},
        {WithDevice(
             R"({"plugin": "p.so", "type": "T", "data_id": 5, "address": "host.example:80"})"),
         d + ".address: must be an IPv4 address"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "address": "1.2.3.4:70000"})"),
         d + ".address"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "address": "1.2.3:80"})"),
         d + ".address"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "address": "1.2.3.4",
             "config": {"appSetting": "17"}})"),
         d + ".address: needs config.appSetting to be an object"},
        {WithDevice(R"({"name": 7, "plugin": "p.so", "type": "T", "data_id": 5})"),
         d + ".name: must be"},
        // A name is printed in the account: no line break may forge a line of its own.
        {WithDevice(
             R"({"name": "x\nALARM RAISED fake", "plugin": "p.so", "type": "T", "data_id": 5})"),
         d + ".name: must not hold control characters"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "channels": [1, -2]})"),
         d + ".channels[1]: must be a channel number from 0 to 999, not -2"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "channels": 3})"),
         d + ".channels: must be an array"},
        // Signal identifiers hold the channel in three digits: 1 and 1001 would be one signal.
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "channels": [1, 1001]})"),
         d + ".channels[1]: must be a channel number from 0 to 999, not 1001"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "channels": [3, 3]})"),
         d + ".channels[1]: channel 3 is listed twice"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "chanels": [1]})"),
         d + ".chanels: unknown key \"chanels\", did you mean \"channels\"?"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "adress": "1.2.3.4"})"),
         d + ".adress: unknown key \"adress\", did you mean \"address\"?"},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "colour": "red"})"),
         d + ".colour: unknown key \"colour\""},
        {WithDevice(R"({"plugin": "p.so", "type": "T", "data_id": 5, "reply_timeout": 0})"),
         d + ".reply_timeout: must be a number of seconds greater than 0 and at most 3600, not 0"},
    });
}

TEST(SiteFileTest, DeviceSettingsTheLibraryWouldMisreadAreRefused) {
    const std::string c = "devices[1].config";
    // Signal identifiers are checked in two steps: "volts" is refused as not being digits, while
    // the 11-digit one fails only because HLimit needs 12 digits. The expected paths also fix the
    // notation: keys such as volts follow a dot, keys that begin with a digit stand in brackets
    // and quotes.
    ExpectRefused({
        // The library reads text without a leading number as 0: a limit of 0, at once in alarm.
        {WithConfig(R"({"thresholdSetting": {"010101001001": {"HLimit": "hot"}}})"),
         c + ".thresholdSetting[\"010101001001\"].HLimit: must be a number, not \"hot\""},
        {WithConfig(R"({"thresholdSetting": {"010101001001": {"HLimit": true}}})"),
         "HLimit: must be a number"},
        {WithConfig(R"({"thresholdSetting": {"010101001001": {"Hlimit": 5}}})"),
         "Hlimit: unknown key \"Hlimit\", did you mean \"HLimit\"?"},
        {WithConfig(R"({"thresholdSetting": {"010101001001": {"BDelay": -4}}})"),
         "BDelay: must be a number >= 0, not -4"},
        {WithConfig(R"({"thresholdSetting": {"010101001001": {"AlarmLevel": "high"}}})"),
         "AlarmLevel: must be a whole number"},
        {WithConfig(R"({"thresholdSetting": {"01010100100": {"HLimit": 5}}})"),
         "HLimit: limits and report rules apply only to 12-digit signal identifiers"},
        {WithConfig(R"({"thresholdSetting": {"volts": {"AlarmLevel": 1}}})"),
         c + ".thresholdSetting.volts: a signal identifier is decimal digits"},
        {WithConfig(R"({"thresholdSetting": {"010101001001": 5}})"),
         "must be an object of the signal's settings"},
        {WithConfig(R"({"thresholdSetting": [1]})"), c + ".thresholdSetting: must be an object"},
        {WithConfig(R"({"appSetting": {"baud_rate": "fast"}})"),
         c + ".appSetting.baud_rate: must be a line speed: a whole number from 1 to 4000000, not "
             "\"fast\""},
        {WithConfig(R"({"appSetting": {"baud_rate": 12345}})"),
         c + ".appSetting.baud_rate: a line speed of 12345 baud cannot be set; one of 50, 75,"},
        {WithConfig(R"({"appSetting": {"baud_rate": "9600 baud"}})"),
         "baud_rate: must be a line speed"},
        {WithConfig(R"({"appSetting": {"char_size": 9}})"),
         c + ".appSetting.char_size: must be data bits per character: a whole number from 5 to 8, "
             "not 9"},
        {WithConfig(R"({"appSetting": {"stop_bit": 3}})"),
         "stop_bit: must be stop bits: a whole number from 1 to 2, not 3"},
        {WithConfig(R"({"appSetting": {"parity": 9}})"),
         "parity: must be the parity (0 none, 1 odd, 2 even)"},
        {WithConfig(R"({"appSetting": {"addr": 300}})"),
         "appSetting.addr: must be a whole number from 0 to 255, not 300"},
        {WithConfig(R"({"appSetting": {"baudrate": 9600}})"),
         "appSetting.baudrate: unknown key \"baudrate\", did you mean \"baud_rate\"?"},
        {WithConfig(R"({"appSetting": {"SaveInterval": "6e2"}})"),
         "appSetting.SaveInterval: must be a whole number of seconds from 0 to 2147483647, not "
         "\"6e2\""},
        {WithConfig(R"({"appSetting": {"Addr": 7}})"),
         "unknown key \"Addr\", did you mean \"addr\"?"},
        {WithConfig(R"({"appSetting": {"a": [1]}})"),
         "appSetting.a: must be a number, not an array"},
        {WithConfig(R"({"appSetting": {"ip": "10.0.0"}})"),
         "appSetting.ip: must be an IPv4 address"},
        {WithConfig(R"({"appSetting": {"device_id": 4194304}})"),
         "appSetting.device_id: must be a device instance"},
        {WithConfig(R"({"appSetting": {"SaveInterval": "often"}})"),
         "SaveInterval: must be a whole number of seconds"},
        {WithConfig(R"({"appSetting": true})"),
         c + ".appSetting: must be an object of settings, or a device address"},
        {WithConfig(R"({"value": "closed"})"), c + ".value: must be the normal state"},
        {WithConfig(R"({"thresholdSeting": {}})"),
         c + ".thresholdSeting: unknown key \"thresholdSeting\", did you mean "
             "\"thresholdSetting\"?"},
    });
}

// The counterpart of the refusals, to keep the checks from growing too strict. Text is fine for a
// number: "1e3" passes for a, though "6e2" is refused for SaveInterval, which takes whole seconds
// only. The 7-digit identifier may carry an AlarmLevel, since the 12-digit rule binds limits and
// report rules. The key driver_mode resembles no known key and passes.
TEST(SiteFileTest, SettingsAsTheLibraryDocumentsThemAreAccepted) {
    // Numeric text, blank text where it switches a rule off, a bare address, a plug-in's own
    // keys (far from the library's), and the agreed keys of the host's parts.
    SiteConfig site = Parse(R"({
      "pool_threads": 4, "no_valid_data_rounds": 3, "summary_every_rounds": 10,
      "store": {"path": "s.db"}, "console": {}, "uplink": {"broker": "127.0.0.1:1883", "unit": "u1"}, "buses": {"/dev/ttyS0": {}},
      "devices": [
        {"plugin": "p.so", "type": "T", "data_id": 1, "reply_timeout": 0.5, "backoff_max_rounds": 4,
         "config": {"appSetting": {"baud_rate": "19200", "parity": 2, "addr": "7",
                                   "instances": [1, 2], "id": 4, "ch2": 1, "a": "1e3", "SaveInterval": 600},
                    "thresholdSetting": {
                      "010101001001": {"HLimit": "56.5", "Threshold": "", "BDelay": " ",
                                       "AlarmLevel": 2},
                      "0101010": {"AlarmLevel": 1}},
                    "driver_mode": "fast"}},
        {"plugin": "p.so", "type": "T", "data_id": 2, "config": {"appSetting": "17", "value": false}},
        {"plugin": "p.so", "type": "T", "data_id": 3, "channels": [0, 999]}
      ]})");
    EXPECT_EQ(site.summary_every_rounds, 10);
    ASSERT_EQ(site.devices.size(), 3u);
    // Numeric text is checked but not converted: the plug-in's configuration still holds the text
    // "19200".
    EXPECT_EQ(site.devices[0].config["appSetting"]["baud_rate"].asString(), "19200");
    // 0 and 999 are both ends of the channel range and must be included in it.
    EXPECT_EQ(site.devices[2].channels, (std::vector<int>{0, 999}));
}

TEST(SiteFileTest, SiteLevelErrorsStopTheParseWithOneLine) {
    // A valid device list to splice into the cases, since a site without devices would be a second
    // fault and break the count of one.
    const std::string dev = R"("devices": [{"plugin": "p.so", "type": "T", "data_id": 1}])";
    // The history_file case has slashes and an escaped quote inside a string before the real
    // comment, so the search for comments must follow JSON's string rules. The 100000 brackets
    // must end in the depth error and not exhaust the stack. Number cases aim past the target
    // type: 3e9 is above the largest int, 2147483647, and 1e300 is a valid double but no float.
    ExpectRefused({
        {"{\"devices\": [\n  {\"plugin\": }\n]}", "site file does not parse: * Line 2"},
        {"[1, 2]", "must hold a JSON object"},
        {R"({"devices": []})", "devices: the site needs a non-empty array of devices"},
        {R"({"devices": {}})", "devices: the site needs"},
        {"{" + dev + "} trailing", "site file does not parse"},
        {"{" + dev + "} {}", "site file does not parse"},
        {"{// the site\n" + dev + "}", "site file does not parse: a comment on line 1"},
        {"{\n/* the site */" + dev + "}", "site file does not parse: a comment on line 2"},
        {"{\"history_file\": \"a/b\\\"/c\", // the path\n" + dev + "}", "a comment on line 1"},
        {R"({"devices": [{}], "devices": [{}]})", "site file does not parse"},
        {std::string(100000, '[') + std::string(100000, ']'), "nested deeper than 64 levels"},
        {R"({"web_port": 70000, )" + dev + "}",
         "web_port: must be a port number from 0 to 65535, not 70000"},
        {R"({"interval": -1, )" + dev + "}",
         "interval: must be a number of seconds greater than 0"},
        {R"({"interval": 0, )" + dev + "}",
         "interval: must be a number of seconds greater than 0 and at most 86400, not 0"},
        // Beyond a day the round clock would overflow into rounds back to back.
        {R"({"interval": 1e10, )" + dev + "}",
         "interval: must be a number of seconds greater than 0 and at most 86400, not 10000000000"},
        {R"({"round_timeout": 0, )" + dev + "}",
         "round_timeout: must be a number of seconds greater than 0"},
        {R"({"reply_timeout": "2", )" + dev + "}", "reply_timeout: must be a number of seconds"},
        {R"({"rounds": 2.5, )" + dev + "}",
         "rounds: must be a whole number from 0 to 1000000000, not 2.5"},
        {R"({"rounds": 2000000000, )" + dev + "}",
         "rounds: must be a whole number from 0 to 1000000000"},
        {R"({"summary_every_rounds": -1, )" + dev + "}",
         "summary_every_rounds: must be a whole number"},
        {R"({"history_file": "", )" + dev + "}", "history_file: must be a file path"},
        {R"({"intervall": 5, )" + dev + "}",
         "intervall: unknown key \"intervall\", did you mean \"interval\"?"},
        {R"({"io_board": {"ai": {"x": 1}}, )" + dev + "}",
         "io_board.ai.x: a channel is a number from 0 to 65535"},
        {R"({"io_board": {"ai": {" 1": 1}}, )" + dev + "}", "io_board.ai[\" 1\"]: a channel is"},
        {R"({"io_board": {"di": {"70000": 1}}, )" + dev + "}",
         "io_board.di[\"70000\"]: a channel is"},
        {R"({"io_board": {"di": {"1": "on"}}, )" + dev + "}",
         "io_board.di[\"1\"]: must be the input's state"},
        // Out of the int range: once an abort of the JSON library's conversion.
        {R"({"io_board": {"di": {"1": 3e9}}, )" + dev + "}",
         "io_board.di[\"1\"]: must be the input's state"},
        {R"({"io_board": {"di": {"1": 1e300}}, )" + dev + "}",
         "io_board.di[\"1\"]: must be the input's state"},
        {R"({"io_board": {"ai": {"1": 1e300}}, )" + dev + "}",
         "io_board.ai[\"1\"]: must be a number within +-3.4e38 (a float), not 1e+300"},
        {R"({"io_board": {"do": {}}, )" + dev + "}", "io_board.do: unknown key \"do\""},
        {R"({"console": 5, )" + dev + "}", "console: must be an object, not 5"},
        {R"({"uplink": {"broker": "h:1883"}, )" + dev + "}", "uplink"},
        // Beyond the 64-bit range: once an abort of the JSON library's conversion.
        {R"({"uplink": {"broker": "h:1883", "unit": "u", "qos_readings": 10000000000000000000}, )" +
             dev + "}",
         "uplink.qos_readings: must be a whole number from 0 to 2"},
    });
}

// Unlike the tables, this text holds three faults at once: the interval of 0, the negative rounds
// and the misspelled channels.
TEST(SiteFileTest, EveryFaultIsListedAndTheLineCountsTheRest) {
    SiteConfig site;
    std::string error;
    ConfigErrors all;
    EXPECT_FALSE(ParseSiteFile(R"({"interval": 0, "rounds": -1, "devices": [{"plugin": "p.so",
        "type": "T", "data_id": 1, "chanels": [1]}]})",
                               kPaths, &site, &error, &all));
    // Has to stop the test on a mismatch, because all[0] is read next.
    ASSERT_EQ(all.size(), 3u) << error;
    // The error line is the first fault in the list plus a count of the others: 3 faults give "and
    // 2 more".
    EXPECT_EQ(error, all[0].Line() + " (and 2 more faults)");
    // A key with a control character is shown escaped.
    EXPECT_FALSE(ParseSiteFile(R"({"a\nb": 1, "devices": [{"plugin": "p.so", "type": "T",
        "data_id": 1}]})",
                               kPaths, &site, &error));
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // The literal "a\\nb" is a backslash followed by an n, the escaped form, whereas the parsed
    // key holds a real line break. The error string is reused from the parse above, so finding the
    // key also shows that the old text was replaced.
    EXPECT_NE(error.find("a\\nb"), std::string::npos) << error;
}

// The smallest site that is accepted: one device with its three required fields. Its data_id of 0
// is a valid number and must not be taken for a missing one.
TEST(SiteFileTest, DefaultsWhenSettingsAreAbsent) {
    SiteConfig site = Parse(R"({"devices": [{"plugin": "p.so", "type": "T", "data_id": 0}]})");
    EXPECT_EQ(site.web_port, 0);
    // A relative default lies beside the site file, as an explicit relative path does.
    EXPECT_EQ(site.history_file, "/etc/site/qxr-site-history.bin");
    EXPECT_EQ(site.summary_every_rounds, 60);
    EXPECT_EQ(site.rounds, 0);
    EXPECT_DOUBLE_EQ(site.interval, 5.0);
    EXPECT_TRUE(site.devices[0].error.empty()) << site.devices[0].error;
    // An absent config becomes an empty object, not JSON null, so readers can look up members
    // without first asking whether the device had one.
    EXPECT_TRUE(site.devices[0].config.isObject());
    EXPECT_TRUE(site.devices[0].port.empty());
}

}  // namespace
}  // namespace qxr::site

namespace qxr::site {
namespace {

// "chanels" lacks a letter, "pluginn" has one too many and "Port" differs only in case, so each
// finds its neighbour. "colour" and "x" are too far from all five known keys: no key is proposed,
// and the message must then end without a suggestion.
TEST(ConfigErrorTest, MisspelledKeysGetTheClosestKnownKey) {
    const std::vector<std::string> known = {"channels", "address", "port", "plugin", "type"};
    struct Case {
        const char* key;
        const char* expected;
    } cases[] = {
        {"chanels", "channels"}, {"adress", "address"}, {"Port", "port"},
        {"pluginn", "plugin"},   {"colour", ""},        {"x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ClosestKey(c.key, known), c.expected) << c.key;
    EXPECT_EQ(UnknownKeyMessage("chanels", known),
              "unknown key \"chanels\", did you mean \"channels\"?");
    EXPECT_EQ(UnknownKeyMessage("colour", known), "unknown key \"colour\"");
    // The parentheses around the braced value are needed: the preprocessor would otherwise split
    // the macro's arguments at the comma between the braces.
    EXPECT_EQ((ConfigError{"devices[0].chanels", "unknown key"}).Line(),
              "devices[0].chanels: unknown key");
}

// These sections stay JSON values in SiteConfig. The parser checks their shape, and their owners
// read the members.
TEST(SiteFileSectionsTest, PartSectionsAreKeptForTheirOwnersAndMustBeObjects) {
    SiteConfig site;
    std::string error;
    const std::string devices = R"("devices": [{"plugin": "p.so", "type": "T", "data_id": 1}])";
    ASSERT_TRUE(ParseSiteFile(
        R"({"store": {"path": "s.db"}, "uplink": {"broker": "h:1883", "unit": "u"}, )" + devices +
            "}",
        {"/etc/site", "/usr/lib"}, &site, &error))
        << error;
    // The path is kept just as written; it is not joined to the site directory the way
    // history_file is.
    EXPECT_EQ(site.store["path"].asString(), "s.db");
    EXPECT_TRUE(site.uplink.isObject());
    // An absent section stays null, so its owner can tell it from one that is present but empty.
    EXPECT_TRUE(site.console.isNull());
    EXPECT_EQ(site.site_dir, "/etc/site");
    EXPECT_FALSE(ParseSiteFile(R"({"console": 5, )" + devices + "}", {}, &site, &error));
    // Compared in full rather than searched: a single fault must carry no count of further ones.
    EXPECT_EQ(error, "console: must be an object, not 5");
}

}  // namespace
}  // namespace qxr::site
