#pragma once
// Report threads: detached at once, with a small stack so that thousands of slow reports
// fit in the address space of a 32-bit controller.
#include <cstddef>
#include <functional>
#include <string>

namespace qxr::detail {

constexpr std::size_t kReportThreadStackSize = 256 * 1024;

/// Runs job on a new detached thread with a kReportThreadStackSize stack. Returns false,
/// without running job, when the system refuses the thread. An exception escaping job is
/// swallowed on that thread. Never throws.
bool StartDetachedReport(std::function<void()> job) noexcept;

/// The text of a float as reports send it: six significant digits, no trailing zeros, the
/// exponent form below 1e-4 and from 1e6 on (23.5, 0.1, 100, 1.23457e+06).
std::string FormatReportValue(float value);

/// A signal identifier made safe for a URL path segment: every byte outside the unreserved
/// set (letters, digits, "-", ".", "_", "~") becomes %XX, so digits pass unchanged.
std::string EncodePathSegment(const std::string& text);

}  // namespace qxr::detail
