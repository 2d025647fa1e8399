#pragma once
// The one way the library calls its host: lock the weak reference for the length of one
// call, or give the fixed no-host result when the host was never set or is gone. Every call
// of a QXRController operation from the library goes through LockHost or CallHost.
#include <memory>

#include "qxrdevice/QXRController.h"

namespace qxr::detail {

/// The host for the length of one call, or nullptr: when the reference has no owner (never
/// set, or the host is gone; *had_owner becomes false) or when the host went away between
/// that check and the lock (*had_owner true).
inline std::shared_ptr<QXRController> LockHost(const std::weak_ptr<QXRController>& controller,
                                               bool* had_owner = nullptr) {
    const bool owned = controller.use_count() != 0;
    if (had_owner) *had_owner = owned;
    return owned ? controller.lock() : nullptr;
}

/// The host's result, or no_host without a host.
template <typename Result, typename Call>
Result CallHost(const std::weak_ptr<QXRController>& controller, Result no_host, Call&& call) {
    std::shared_ptr<QXRController> host = LockHost(controller);
    if (!host) return no_host;
    return call(*host);
}

}  // namespace qxr::detail
