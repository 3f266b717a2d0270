// A stand-alone reader for store tests: opens a store directory with stock LevelDB options
// (nothing of the agent's) and writes every entry as "hexkey hexvalue" lines to a file.
// Usage: store_leveldb_dump DIR OUTFILE
#include <leveldb/db.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

std::string hex(const leveldb::Slice& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR OUTFILE\n", argv[0]);
    return 2;
  }
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(leveldb::Options(), argv[1], &raw);
  if (!s.ok()) {
    std::fprintf(stderr, "open: %s\n", s.ToString().c_str());
    return 1;
  }
  std::unique_ptr<leveldb::DB> db(raw);
  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) return 1;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    std::fprintf(out, "%s %s\n", hex(it->key()).c_str(), hex(it->value()).c_str());
  }
  const bool ok = it->status().ok() && std::fclose(out) == 0;
  return ok ? 0 : 1;
}
