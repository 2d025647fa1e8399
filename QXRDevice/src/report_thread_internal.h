#pragma once
// Report threads: detached at once, with a small stack so that thousands of slow reports
// fit in the address space of a 32-bit controller.
#include <cstddef>
#include <functional>

namespace qxr::detail {

constexpr std::size_t kReportThreadStackSize = 256 * 1024;

/// Runs job on a new detached thread with a kReportThreadStackSize stack. Returns false,
/// without running job, when the system refuses the thread. An exception escaping job is
/// swallowed on that thread. Never throws.
bool StartDetachedReport(std::function<void()> job) noexcept;

}  // namespace qxr::detail
