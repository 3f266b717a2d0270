// The installation's account record that accompanies every statistics upload: the host
// product's account document (a JSON object), passed on unchanged as "license", and its
// string member "id", sent as "server_id".
// Thread-safety: the functions are independent and safe from any thread.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zlk::stats {

struct AccountRecord {
  std::string license = "{}";  // the document as a compact JSON object
  std::string serverId;        // its string member "id"; empty when there is none
};

// The bytes of the account document at `path`: the one reader of it in the agent (the
// statistics and the error reports both use it), refusing a file larger than 1 MiB.
Result<std::string> ReadAccountDocument(const std::string& path);

// Reads and checks the document at `path`. Fails when the file cannot be read, is larger
// than 1 MiB, is not JSON, or is not a JSON object.
Result<AccountRecord> ReadAccountRecord(const std::string& path);

// The record the agent sends with its uploads: the document at `path` (by default the
// build's account document), or, when that cannot be read, an empty object without a
// server id and one warning line. The agent calls it at every start, so a document that
// the host product writes later is used from the next start on.
AccountRecord LoadAccountRecord(const std::string& path);
AccountRecord LoadAccountRecord();

}  // namespace zlk::stats
