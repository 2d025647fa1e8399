#pragma once
// Whether an interoperation test's independent peer can start, asked before it is started:
// scripts/check-peers.sh names each missing module, program or npm package with the command
// that installs it, so the test fails at once with that line instead of waiting for a peer
// that never answers.
#include <cstdio>
#include <string>

namespace qxr::test {

/// The check's lines for area ("modbus", "bacnet", ...), empty when everything is there.
inline std::string MissingPeerParts(const std::string& area) {
    const std::string command =
        "bash '" + std::string(QXR_SOURCE_DIR) + "/scripts/check-peers.sh' " + area + " 2>&1";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return "cannot run scripts/check-peers.sh";
    std::string text;
    char chunk[256];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
    const int status = pclose(out);
    if (status == 0) return "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.empty() ? "scripts/check-peers.sh " + area + " failed" : text;
}

}  // namespace qxr::test
