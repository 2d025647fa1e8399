#pragma once
#include <cstddef>
#include <string_view>

namespace qxr::site {

/// A file of the console's pages, built into the program (the unit has no internet).
struct ConsoleAsset {
    const char* path;          ///< "/app.js"
    const char* content_type;  ///< "text/javascript; charset=utf-8"
    const unsigned char* data;
    std::size_t size;
};

/// The asset served at path ("/" is the page itself), or nullptr.
const ConsoleAsset* FindConsoleAsset(std::string_view path);

}  // namespace qxr::site
