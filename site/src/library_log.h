#pragma once
#include <cstdio>
#include <string>

#include "console.h"

namespace qxr::site {

/// Takes the library's lines through its log sink for its lifetime, instead of standard
/// output: each whole line goes to the library log file (when there is one) exactly as the
/// library wrote it, and to the console as a line of source "library", at debug level for
/// the library's console and trace lines and at info level for the lines a device hands
/// to InfoLog (a protocol's checksum and format errors). Without a file, the levels the
/// console does not show are discarded in the library, before they are composed. At most
/// one at a time.
class LibraryLog {
  public:
    /// path empty: no file. Check ok() and error() when a path was given.
    LibraryLog(Console& console, const std::string& path);
    ~LibraryLog();
    LibraryLog(const LibraryLog&) = delete;
    LibraryLog& operator=(const LibraryLog&) = delete;

    /// False when the file could not be opened (then nothing is installed).
    bool ok() const { return ok_; }
    /// "cannot write PATH: reason" when !ok().
    const std::string& error() const { return error_; }

  private:
    static void Sink(int level, const char* line, std::size_t length, void* context);

    Console& console_;
    std::FILE* file_ = nullptr;
    bool ok_ = true;
    std::string error_;
};

}  // namespace qxr::site
