// The two parsers that take outside text (report paths from HTTP clients, site files from
// operators) over mutations of valid inputs: every outcome must be a clean accept or refuse
// (run under the sanitizers in CI), and what is accepted must keep the documented shape.
#include <gtest/gtest.h>

#include <random>

#include "site_file.h"
#include "web_service.h"

namespace qxr::site {
namespace {

// Applies one to four edits, each to the result of the one before. The position may equal the
// length: an insertion then appends, while a replacement or erasure does nothing, so the text can
// come back unchanged.
std::string Mutate(std::string text, std::mt19937& random) {
    std::uniform_int_distribution<int> byte(0, 255);
    int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 4) {
            case 0:
                if (at < text.size()) text[at] = static_cast<char>(byte(random));
                break;
            case 1:
                text.insert(at, 1, static_cast<char>(byte(random)));
                break;
            case 2:
                // Asks for 1 to 8 bytes; erase stops at the end of the text when fewer remain.
                if (at < text.size()) text.erase(at, 1 + random() % 8);
                break;
            default:
                // Position 0 empties the text, after which only an insertion can change it.
                text = text.substr(0, at);
                break;
        }
    }
    return text;
}

TEST(ParserRobustnessTest, ReportPathsAreAcceptedOnlyInTheirDocumentedShape) {
    const std::string seeds[] = {
        "/welcome/upload_ai/data_id/7/signal_id/010101001001/value/23.5",
        "/welcome/upload_di/data_id/4294967295/signal_id/a%2Fb",
        "/welcome/upload_ai/data_id/0/signal_id/S/value/-1.23457e+06",
    };
    // The fixed seed repeats the same mutations on each run, so a failure can be reproduced.
    std::mt19937 random(12345);
    int accepted = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string target = Mutate(seeds[i % 3], random);
        std::optional<WebReport> report = ParseReportPath(target);
        if (!report) continue;
        ++accepted;
        ASSERT_FALSE(report->signal_id.empty()) << target;
        ASSERT_LE(report->signal_id.size(), 64u) << target;
        // Bytes from 0x80 up fail whether char is signed (negative, so not above 0x20) or unsigned
        // (not below 0x7F). Space and DEL fail too.
        for (char c : report->signal_id) ASSERT_TRUE(c > 0x20 && c < 0x7F) << target;
        ASSERT_EQ(target.find('?'), std::string::npos) << target;
    }
    // Without this, a parser that refused every path would pass, because the loop's checks run
    // only on accepted ones.
    EXPECT_GT(accepted, 0) << "the mutations should leave some paths valid";
}

TEST(ParserRobustnessTest, SiteFilesEitherParseOrSayWhyInOneLine) {
    const std::string seed = R"({"web_port": 8080, "interval": 2, "io_board": {"di": {"1": 0}},
      "uplink": {"broker": "127.0.0.1:1883", "unit": "u", "qos_readings": 1, "keepalive_seconds": 30,
                 "tls": {"ca_file": "ca.pem", "verify": true}},
      "devices": [{"name": "r", "plugin": "p.so", "type": "T", "data_id": 1, "port": "/dev/x",
                   "address": "10.0.0.1:47808", "channels": [1], "config": {"appSetting": {}}}]})";
    std::mt19937 random(54321);
    for (int i = 0; i < 5000; ++i) {
        std::string text = Mutate(seed, random);
        // Fresh for each text, so that devices or a message left from an earlier round cannot
        // satisfy the checks below.
        SiteConfig site;
        std::string error;
        if (ParseSiteFile(text, SiteFilePaths{}, &site, &error)) {
            ASSERT_FALSE(site.devices.empty()) << text;
            // A site file can be accepted while one of its devices carries an error of its own;
            // the type is required only of devices without one.
            for (const DeviceSpec& d : site.devices)
                if (d.error.empty()) {
                    ASSERT_FALSE(d.type.empty()) << text;
                }
        } else {
            ASSERT_FALSE(error.empty()) << text;
            ASSERT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
}

}  // namespace
}  // namespace qxr::site
