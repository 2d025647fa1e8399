#pragma once
// The test kit's device probe under the engine tests' name, JSON and time helpers, and a
// device on a recording host.
#include <json/reader.h>
#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <string>

#include "qxrdevice/testkit/DeviceProbe.h"
#include "qxrdevice/testkit/RecordingController.h"

namespace qxr::test {

using EngineDevice = qxr::testkit::DeviceProbe;

inline Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        throw std::runtime_error("bad test JSON: " + errors);
    return value;
}

inline boost::posix_time::ptime SecondsAgo(long seconds) {
    return boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(seconds);
}

// A device initialised against a live recording host with data identifier 7.
struct EngineFixtureBase {
    std::shared_ptr<qxr::testkit::RecordingController> host =
        std::make_shared<qxr::testkit::RecordingController>();
    std::shared_ptr<EngineDevice> device = std::make_shared<EngineDevice>();

    EngineFixtureBase() { device->Init(host, 7, Json::Value()); }

    int Update(const std::string& json) {
        int returned = 0;
        return device->DeviceIoControl(310, json.data(), static_cast<int>(json.size()), nullptr, 0,
                                       returned);
    }
};

}  // namespace qxr::test
