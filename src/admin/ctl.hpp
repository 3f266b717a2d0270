// `zelkora-pam ctl ...`: the operator's command line over the admin socket. Human tables
// by default, --json for scripts; exit status 0 on success, 1 when the agent is not
// running or refuses, 2 for a usage error.
// Thread-safety: runs on the main thread of a short-lived process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zlk::admin {

// `args` follow "ctl". Writes the result to `out`, messages to `err`. The agent answers
// root only: a caller of another effective uid (`euid`) is told so before anything is
// sent (a command's --help still works).
int RunCtl(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, uid_t euid = ::geteuid());

}  // namespace zlk::admin
