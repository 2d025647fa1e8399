/*
 * Keeps the I/O control and refers to the caller's io_context, which must outlive the controller;
 * the device list is ignored.
 */
#include "qxrdevice/QXR3rdController.h"

#include <utility>

QXR3rdController::QXR3rdController(std::shared_ptr<QXRDeviceIoControl> ioControl,
                                   boost::asio::io_context& context,
                                   std::vector<boost::shared_ptr<device>>&)
    : io_control_(std::move(ioControl)), io_context_(context) {}

QXR3rdController::~QXR3rdController() = default;
