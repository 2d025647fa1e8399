/*
 * Turns a typed or piped password into a stored hash line. RunPasswdCommand parses the options,
 * reads the secret through ReadSecret and ReadLine, checks its length, hashes it, and then prints
 * the hash or puts it in place with a temporary file and a rename. The target file is not touched
 * until the new hash has been written and synced.
 */
#include "passwd_command.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "web_console_auth.h"

namespace qxr::site {

namespace {

// Accepts a last line without a newline and drops one trailing CR, so "abc\r\n" gives "abc". A
// bare newline succeeds with an empty line; end of input with nothing read fails.
bool ReadLine(std::FILE* in, std::string* line) {
    line->clear();
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
        if (line->size() > 4096) return false;
        line->push_back(static_cast<char>(c));
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return c != EOF || !line->empty();
}

bool ReadSecret(std::FILE* in, std::FILE* err, const char* prompt, std::string* secret) {
    int fd = fileno(in);
    termios saved{};
    bool terminal = isatty(fd) && tcgetattr(fd, &saved) == 0;
    if (terminal) {
        std::fputs(prompt, err);
        std::fflush(err);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the prompt but not yet read.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    bool ok = ReadLine(in, secret);
    if (terminal) {
        // Reached whether or not the read succeeded; a return before this point would leave the
        // terminal without echo.
        tcsetattr(fd, TCSAFLUSH, &saved);
        std::fputs("\n", err);
    }
    return ok;
}

}  // namespace

int RunPasswdCommand(int argc, char** args, std::FILE* in, std::FILE* out, std::FILE* err) {
    std::string output;
    for (int i = 0; i < argc; ++i) {
        std::string arg = args[i];
        // An --output with no value after it falls through to the unknown-argument error.
        if ((arg == "--output" || arg == "-o") && i + 1 < argc) {
            output = args[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(
                "usage: qxr-site passwd [--output FILE]\n"
                "Reads the web console's operator password and writes its salted hash\n"
                "(Argon2id) to FILE, for the site file's console.password_file.\n",
                out);
            return 0;
        } else {
            std::fprintf(err,
                         "qxr-site passwd: unknown argument '%s' (usage: qxr-site passwd "
                         "[--output FILE])\n",
                         arg.c_str());
            return 1;
        }
    }
    std::string password, again;
    if (!ReadSecret(in, err, "operator password: ", &password)) {
        std::fputs("qxr-site passwd: no password given\n", err);
        return 1;
    }
    // Piped input is read once, so again stays empty in that case.
    if (isatty(fileno(in))) {
        if (!ReadSecret(in, err, "again: ", &again) || again != password) {
            sodium_memzero(&password[0], password.size());
            std::fputs("qxr-site passwd: the two entries differ\n", err);
            return 1;
        }
    }
    // Counts bytes, not characters: four two-byte UTF-8 letters already make 8.
    if (password.size() < 8 || password.size() > 1024) {
        std::fputs("qxr-site passwd: the password needs 8 to 1024 bytes\n", err);
        return 1;
    }
    std::string hash, error;
    bool hashed = HashPassword(password, false, &hash, &error);
    // Wiped before the result is examined, so a hashing failure clears the password too.
    sodium_memzero(&password[0], password.size());
    if (!again.empty()) sodium_memzero(&again[0], again.size());
    if (!hashed) {
        std::fprintf(err, "qxr-site passwd: %s\n", error.c_str());
        return 2;
    }
    hash += "\n";
    if (output.empty()) {
        std::fputs(hash.c_str(), out);
        return 0;
    }
    // Written beside the target and renamed over it: a reader sees the old or the new hash.
    std::string temporary = output + ".tmp";
    // A fresh file of our own: not a link or a file someone left there.
    unlink(temporary.c_str());
    // O_EXCL makes the open fail if the name reappears after the unlink, and 0600 limits the file
    // to its owner from the start.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The sync comes before the rename, so the target name does not come to refer to data still
    // unwritten to disk.
    bool written = fd >= 0 &&
                   write(fd, hash.data(), hash.size()) == static_cast<ssize_t>(hash.size()) &&
                   fsync(fd) == 0;
    // Saved now because close and unlink may overwrite errno.
    int saved_errno = errno;
    if (fd >= 0) close(fd);
    // The rename is tried only after a complete write; on failure the old target stays as it was.
    if (!written || rename(temporary.c_str(), output.c_str()) != 0) {
        if (written) saved_errno = errno;
        unlink(temporary.c_str());
        std::fprintf(err, "qxr-site passwd: cannot write %s: %s\n", output.c_str(),
                     std::strerror(saved_errno));
        return 2;
    }
    std::fprintf(err, "qxr-site passwd: hash written to %s\n", output.c_str());
    return 0;
}

}  // namespace qxr::site
