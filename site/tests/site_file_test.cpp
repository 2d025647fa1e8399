#include "site_file.h"

#include "config_error.h"

#include <gtest/gtest.h>

namespace qxr::site {
namespace {

const SiteFilePaths kPaths{"/etc/site", "/usr/lib/qxr/examples"};

SiteConfig Parse(const std::string& text) {
    SiteConfig site;
    std::string error;
    EXPECT_TRUE(ParseSiteFile(text, kPaths, &site, &error)) << error;
    return site;
}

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
    EXPECT_DOUBLE_EQ(site.reply_timeout, 1);
    EXPECT_DOUBLE_EQ(site.round_timeout, 4);
    EXPECT_EQ(site.digital_inputs.at(2), 1);
    EXPECT_FLOAT_EQ(site.analog_inputs.at(3), 21.5f);
    ASSERT_EQ(site.devices.size(), 3u);

    const DeviceSpec& rect = site.devices[0];
    EXPECT_TRUE(rect.error.empty()) << rect.error;
    EXPECT_EQ(rect.plugin, "/usr/lib/qxr/examples/libqxr_example_rectifier.so");
    EXPECT_EQ(rect.port, "/dev/ttyUSB0");
    EXPECT_EQ(rect.config["appSetting"]["baud_rate"].asInt(), 9600);
    EXPECT_EQ(rect.Label(), "device 'rect-1' (data_id 1001)");

    const DeviceSpec& bacnet = site.devices[1];
    EXPECT_EQ(bacnet.plugin, "/etc/site/./drivers/libbacnet.so");
    EXPECT_EQ(bacnet.config["appSetting"]["ip"].asString(), "192.168.1.20");
    EXPECT_EQ(bacnet.config["appSetting"]["port"].asInt(), 47809);
    EXPECT_EQ(bacnet.config["appSetting"]["device_id"].asInt(), 1001);
    EXPECT_EQ(bacnet.Label(), "device #2 (data_id 3001)");

    // The configuration's own setting wins over "address".
    EXPECT_EQ(site.devices[2].config["appSetting"]["ip"].asString(), "10.9.9.9");
    EXPECT_FALSE(site.devices[2].config["appSetting"].isMember("port"));
    EXPECT_EQ(site.devices[2].channels, (std::vector<int>{1, 4}));
}

TEST(SiteFileTest, BadDeviceEntriesSayWhyAndLeaveTheOthersUsable) {
    struct Case {
        const char* entry;
        const char* error;
    };
    const Case cases[] = {
        {R"("just text")", "entry is not an object"},
        {R"({"plugin": "p.so", "type": "T"})", "\"data_id\" must be a whole number"},
        {R"({"plugin": "p.so", "type": "T", "data_id": -1})", "\"data_id\" must be"},
        {R"({"plugin": "p.so", "type": "T", "data_id": 1.5})", "\"data_id\" must be"},
        {R"({"plugin": "p.so", "type": "T", "data_id": 4294967296})", "\"data_id\" must be"},
        {R"({"plugin": "p.so", "type": "T", "data_id": "5"})", "\"data_id\" must be"},
        {R"({"plugin": "p.so", "type": "T", "data_id": 100})", "data_id 100 is used twice"},
        {R"({"type": "T", "data_id": 5})", "\"plugin\" must be a non-empty text"},
        {R"({"plugin": "p.so", "type": "", "data_id": 5})", "\"type\" must be a non-empty text"},
        {R"({"plugin": "p.so", "type": "T", "data_id": 5, "config": []})", "\"config\" must be an object"},
        {R"({"plugin": "p.so", "type": "T", "data_id": 5, "port": 3})", "\"port\" must be a serial"},
        {R"({"plugin": "p.so", "type": "T", "data_id": 5, "address": "host.example:80"})", "\"address\" must be"},
        {R"({"plugin": "p.so", "type": "T", "data_id": 5, "address": "1.2.3.4:70000"})", "\"address\" must be"},
        {R"({"plugin": "p.so", "type": "T", "data_id": 5, "address": "1.2.3:80"})", "\"address\" must be"},
        {R"({"plugin": "p.so", "type": "T", "data_id": 5, "address": "1.2.3.4",
             "config": {"appSetting": "17"}})", "\"appSetting\" to be an object"},
        {R"({"name": 7, "plugin": "p.so", "type": "T", "data_id": 5})", "\"name\" must be"},
        {R"({"plugin": "p.so", "type": "T", "data_id": 5, "channels": [1, -2]})", "\"channels\" must be"},
        {R"({"plugin": "p.so", "type": "T", "data_id": 5, "channels": 3})", "\"channels\" must be"},
    };
    for (const Case& c : cases) {
        std::string text = std::string(R"({"devices": [
            {"name": "good", "plugin": "p.so", "type": "T", "data_id": 100}, )") +
                           c.entry + "]}";
        SiteConfig site = Parse(text);
        ASSERT_EQ(site.devices.size(), 2u) << c.entry;
        EXPECT_TRUE(site.devices[0].error.empty()) << c.entry;
        EXPECT_NE(site.devices[1].error.find(c.error), std::string::npos)
            << c.entry << " gave: " << site.devices[1].error;
        EXPECT_EQ(site.devices[1].entry, 2);
    }
}

TEST(SiteFileTest, SiteLevelErrorsStopTheParseWithOneLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"{\"devices\": [\n  {\"plugin\": }\n]}", "site file does not parse: * Line 2"},
        {"[1, 2]", "must hold a JSON object"},
        {R"({"devices": []})", "needs \"devices\": a non-empty array"},
        {R"({"devices": {}})", "needs \"devices\""},
        {R"({"web_port": 70000, "devices": [{}]})", "\"web_port\" must be a port number"},
        {R"({"interval": -1, "devices": [{}]})", "\"interval\" must be a number of seconds"},
        {R"({"rounds": 2.5, "devices": [{}]})", "\"rounds\" must be a whole number"},
        {R"({"history_file": "", "devices": [{}]})", "\"history_file\" must be a file path"},
        {R"({"io_board": {"ai": {"x": 1}}, "devices": [{}]})", "channel \"x\""},
        {R"({"io_board": {"ai": {" 1": 1}}, "devices": [{}]})", "channel \" 1\""},
        {R"({"io_board": {"di": {"70000": 1}}, "devices": [{}]})", "channel \"70000\""},
        {R"({"io_board": {"di": {"1": "on"}}, "devices": [{}]})", "channel \"1\""},
        {R"({"devices": [{}], "devices": [{}]})", "site file does not parse"},
    };
    for (const Case& c : cases) {
        SiteConfig site;
        std::string error;
        EXPECT_FALSE(ParseSiteFile(c.text, kPaths, &site, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
}

TEST(SiteFileTest, DefaultsWhenSettingsAreAbsent) {
    SiteConfig site = Parse(R"({"devices": [{"plugin": "p.so", "type": "T", "data_id": 0}]})");
    EXPECT_EQ(site.web_port, 0);
    EXPECT_EQ(site.history_file, "qxr-site-history.bin");
    EXPECT_EQ(site.rounds, 0);
    EXPECT_DOUBLE_EQ(site.interval, 5.0);
    EXPECT_TRUE(site.devices[0].error.empty()) << site.devices[0].error;
    EXPECT_TRUE(site.devices[0].config.isObject());
    EXPECT_TRUE(site.devices[0].port.empty());
}

}  // namespace
}  // namespace qxr::site

namespace qxr::site {
namespace {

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
    EXPECT_EQ((ConfigError{"devices[0].chanels", "unknown key"}).Line(),
              "devices[0].chanels: unknown key");
}

TEST(SiteFileSectionsTest, PartSectionsAreKeptForTheirOwnersAndMustBeObjects) {
    SiteConfig site;
    std::string error;
    const std::string devices = R"("devices": [{"plugin": "p.so", "type": "T", "data_id": 1}])";
    ASSERT_TRUE(ParseSiteFile(R"({"store": {"path": "s.db"}, "uplink": {}, )" + devices + "}",
                              {"/etc/site", "/usr/lib"}, &site, &error))
        << error;
    EXPECT_EQ(site.store["path"].asString(), "s.db");
    EXPECT_TRUE(site.uplink.isObject());
    EXPECT_TRUE(site.console.isNull());
    EXPECT_EQ(site.site_dir, "/etc/site");
    EXPECT_FALSE(ParseSiteFile(R"({"console": 5, )" + devices + "}", {}, &site, &error));
    EXPECT_EQ(error, "site setting \"console\" must be an object");
}

}  // namespace
}  // namespace qxr::site
