// The file system environment the store runs on: LevelDB's default one, except that table
// files are read with pread instead of being mapped into memory. Mapped tables put every
// page a lookup touches into the agent's resident set (a million records: 10 MB or more on
// top of the block cache); read with pread, the same pages stay in the kernel's page cache,
// where they are shared and reclaimable, and the block cache alone holds what is hot.
// Every file and directory it creates is private to the owner (0600, 0700), whatever the
// process umask: the records name accounts and addresses, and whoever could write them
// could lock out or whitelist anyone.
#pragma once

#include <leveldb/env.h>

namespace zlk::store {

// The process-wide environment; never destroyed, like LevelDB's own default.
leveldb::Env* PreadEnv();

}  // namespace zlk::store
