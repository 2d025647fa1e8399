#pragma once
#include <cstdio>

namespace qxr::site {

/// `qxr-site history export|import ...`: argv[1] is "history". Writes the CSV (export) to out
/// and every message, one line each, to err. Returns the exit status: 0 done; 1 a store or
/// history file that cannot be opened, read or written; 2 bad usage (an unknown option, a bad
/// value, a missing --site) or a site file that cannot be read or is invalid; 3 an import
/// that stopped at a torn or damaged record (the records before it imported).
int RunHistoryCommand(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace qxr::site
