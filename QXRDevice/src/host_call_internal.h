#pragma once
// The one way the library calls its host: lock the weak reference for the length of one
// call, or give the fixed no-host result when the host was never set or is gone.
#include <memory>

#include "qxrdevice/QXRController.h"

namespace qxr::detail {

template <typename Result, typename Call>
Result CallHost(const std::weak_ptr<QXRController>& controller, Result no_host, Call&& call) {
    if (controller.use_count() == 0) return no_host;
    std::shared_ptr<QXRController> host = controller.lock();
    if (!host) return no_host;
    return call(*host);
}

}  // namespace qxr::detail
