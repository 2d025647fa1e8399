#pragma once
#include <cstdio>

namespace qxr::site {

/// `qxr-site passwd [--output FILE]`: reads the operator password (twice, without echo, from
/// a terminal; one line otherwise) and writes its salted Argon2id hash, the line the web
/// console's password_file holds, to FILE (created with mode 0600, replacing it whole) or to
/// standard output. args: what follows "passwd". Returns the exit status: 0 written, 1 bad
/// usage or a password refused (empty, shorter than 8 or longer than 1024 bytes, the two
/// entries differ), 2 the file cannot be written. Messages go to err.
int RunPasswdCommand(int argc, char** args, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace qxr::site
