// The agent's memory holds the shared key, the credential fingerprints and the accounts
// of recent logins: a core file would write them to disk for whoever reads the crash
// directory, or hand them to a crash reporter.
// Thread-safety: call once at start-up, before the key is read.
#pragma once

#include "base/error.hpp"

namespace zlk::lifecycle {

// No core file, whatever the service manager or shell set: the core size limit becomes 0
// (soft and hard) and the process is no longer dumpable (PR_SET_DUMPABLE 0, which also
// keeps processes of the same user from attaching to it or reading its memory through
// /proc). A crash still ends the process by its signal.
Status ForbidCoreDumps();

}  // namespace zlk::lifecycle
