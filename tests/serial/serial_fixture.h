#pragma once
// Shared helpers of the serial tests: configuration from JSON text, and a clock aligned to
// the start of a second so that whole-second comparisons are not raced by the wall clock.
#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <string>

namespace serial_test {

inline Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        << errors << " in " << text;
    return root;
}

/// A configuration whose "appSetting" is the given JSON text ("" for no "appSetting").
inline Json::Value AppConfig(const std::string& appSettingJson) {
    if (appSettingJson.empty()) return ParseJson("{}");
    return ParseJson("{\"appSetting\":" + appSettingJson + "}");
}

/// Waits for the local clock to enter a new second and returns that second: a test then has
/// almost a whole second in which second_clock keeps giving the same value.
inline boost::posix_time::ptime FreshSecond() {
    using boost::posix_time::second_clock;
    const boost::posix_time::ptime start = second_clock::local_time();
    boost::posix_time::ptime now = start;
    while (now == start) now = second_clock::local_time();
    return now;
}

}  // namespace serial_test
