#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>
#include <vector>

#include "qxrdevice/qxr_export.h"

/// The host's I/O-control interface. The library only names it: the host defines it, and a
/// controller reaches the host through it in whatever way that definition offers.
class QXRDeviceIoControl;
/// One record of the host's device list. The library only names it (the host defines it).
struct device;

/// Abstract base of the controllers a plug-in provides beside its devices. The host creates
/// one with its I/O-control interface, its I/O context and its device list; the library
/// creates none and calls none of the operations below.
///
/// Binary contract: no base class, no virtual destructor, the three abstract operations in
/// this order. Destroy a controller through its own (derived) type, for instance by owning
/// it in std::shared_ptr made from the derived class.
class QXR_API QXR3rdController {
  public:
    /// Shares ownership of ioControl (one more owner while the controller lives) and keeps a
    /// reference to context, which must outlive the controller. devices is neither kept nor
    /// read: a derived controller that wants the list takes it in its own constructor.
    /// Does not throw.
    QXR3rdController(std::shared_ptr<QXRDeviceIoControl> ioControl,
                     boost::asio::io_context& context,
                     std::vector<boost::shared_ptr<device>>& devices);
    /// Releases io_control_; nothing else.
    ~QXR3rdController();

    /// The host asks the controller to begin its work: arm its timers and asynchronous
    /// operations on io_context_ (the host runs the context). Returns 1 when started, 0 when
    /// the controller cannot start (it then issues no I/O-control calls).
    virtual int Start() = 0;
    /// The host asks the controller to stop: cancel what it armed on io_context_. After the
    /// call the controller makes no more calls through io_control_ until Start again.
    virtual void Stop() = 0;
    /// A control request from the host, addressed by code with a text payload (JSON by the
    /// reference host's convention). The controller writes its answer to reply and returns 0
    /// when handled, -1 when the request is not valid, -2 when it does not know the code.
    virtual int ControlRequest(int code, const std::string& request, std::string& reply) = 0;

  protected:
    std::shared_ptr<QXRDeviceIoControl> io_control_;
    boost::asio::io_context& io_context_;
};
