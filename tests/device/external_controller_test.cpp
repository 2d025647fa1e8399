// The external controller base: what it keeps of the host's objects and what it gives back.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "qxrdevice/QXR3rdController.h"

// The host's types, which the library only names.
class QXRDeviceIoControl {
  public:
    int requests = 0;
};
struct device {
    unsigned int data_id;
};

namespace {

// The accessors expose the base's members, so a test can compare them with the objects it passed
// in. The inherited constructors hand all three arguments straight to the base.
class SiteController : public QXR3rdController {
  public:
    using QXR3rdController::QXR3rdController;
    int Start() override { return 1; }
    void Stop() override {}
    int ControlRequest(int code, const std::string&, std::string& reply) override {
        // Counting goes through the base's pointer, so a rise seen in the test's own object shows
        // that both refer to one object and not to a copy.
        ++io_control_->requests;
        reply = std::to_string(code);
        return 0;
    }
    QXRDeviceIoControl* IoControl() const { return io_control_.get(); }
    boost::asio::io_context& Context() const { return io_context_; }
};

}  // namespace

TEST(ExternalController, SharesTheIoControlWhileItLives) {
    boost::asio::io_context context;
    auto ioControl = std::make_shared<QXRDeviceIoControl>();
    std::vector<boost::shared_ptr<device>> devices;
    {
        SiteController controller(ioControl, context, devices);
        // Two owners: the local pointer and the controller.
        EXPECT_EQ(ioControl.use_count(), 2);
        std::string reply;
        EXPECT_EQ(controller.ControlRequest(12, "{}", reply), 0);
        EXPECT_EQ(ioControl->requests, 1);
    }
    // Leaving the inner scope destroyed the controller, so its share is gone.
    EXPECT_EQ(ioControl.use_count(), 1);
}

TEST(ExternalController, DeviceListIsNeitherKeptNorRead) {
    boost::asio::io_context context;
    auto ioControl = std::make_shared<QXRDeviceIoControl>();
    std::vector<boost::shared_ptr<device>> none;
    std::vector<boost::shared_ptr<device>> many;
    for (unsigned int i = 0; i < 1000; ++i)
        many.push_back(boost::shared_ptr<device>(new device{i}));
    // One list holds null entries: the base must not look inside.
    many.push_back(boost::shared_ptr<device>());

    SiteController empty(ioControl, context, none);
    SiteController full(ioControl, context, many);
    EXPECT_EQ(empty.IoControl(), full.IoControl());
    EXPECT_EQ(&empty.Context(), &full.Context());
    EXPECT_EQ(&full.Context(), &context);
    EXPECT_EQ(many.size(), 1001u);
    // Only the vector owns the first entry; a kept copy of the list would make this 2.
    EXPECT_EQ(many[0].use_count(), 1);
    // The local pointer, empty and full hold one share each: 1 + 1 + 1 = 3.
    EXPECT_EQ(ioControl.use_count(), 3);
}
