// A host program built against the installed package with pkg-config alone: the library and
// the platform layer (HttpTool and web_port, which the library's web reports call). It takes
// the library's lines through a log sink and checks them.
#include <json/json.h>
#include <qxrdevice/HttpTool.h>
#include <qxrdevice/QXRLog.h>
#include <qxrdevice/QXRVDevice.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

class Meter : public QXRVDevice {
  public:
    int LoadFromCacheData(const char*, unsigned int length) override {
        return static_cast<int>(length);
    }
};

void Collect(int level, const char* line, size_t length, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(level) + " " +
                                                               std::string(line, length));
}

}  // namespace

int main() {
    std::vector<std::string> lines;
    qxr_set_log_sink(Collect, &lines);
    Meter meter;
    meter.Init({}, 12, Json::Value());
    meter.Reset();
    qxr_set_log_sink(nullptr, nullptr);

    const std::vector<std::string> expected = {"1 data_id:12 reset called",
                                               "1 data_id:12 reset ruleValueVec size is :0"};
    HttpTool http;
    const bool ok = lines == expected && web_port == 80 && http.Get("not a url", "") == -1;
    std::printf("%s\n", ok ? "host: all checks passed" : "host: FAILED");
    for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
    return ok ? 0 : 1;
}
