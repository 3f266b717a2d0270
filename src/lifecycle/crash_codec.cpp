// The watchdog record's MessagePack form, read and written without allocating, for the
// crash path (crash_record.hpp).
#include <cstring>

#include "lifecycle/crash_record.hpp"

namespace zlk::lifecycle {

namespace {

// Ten characters, which fits the one-byte string header that EncodeTimestamps writes (up to 31).
constexpr std::string_view kKey = "timestamps";

// A reader over the bytes that never allocates; every read fails softly at the end.
class Bytes {
 public:
  explicit Bytes(std::string_view d) : d_(d) {}
  bool Byte(uint8_t& b) {
    if (pos_ >= d_.size()) return false;
    b = static_cast<uint8_t>(d_[pos_++]);
    return true;
  }
  // Reads a big-endian number of 1 to 8 bytes: 01 2c gives 300. When too few bytes remain, neither
  // the position nor `v` changes.
  bool Uint(int bytes, uint64_t& v) {
    if (d_.size() - pos_ < static_cast<size_t>(bytes)) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return true;
  }
  bool Take(uint64_t n, std::string_view& out) {
    // Compares with what is left instead of adding to the position, so a huge length from the file
    // cannot wrap around. `out` points into the input and lives only as long as it does.
    if (d_.size() - pos_ < n) return false;
    out = d_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view d_;
  // Never passes d_.size(), which keeps the subtractions above from going below zero.
  size_t pos_ = 0;
};

// Accepts every integer form, not just those putInt writes. After a failure the reader may have
// moved, so readList works on a copy.
bool readInt(Bytes& r, int64_t& v) {
  uint8_t t;
  if (!r.Byte(t)) return false;
  if (t <= 0x7f) return v = t, true;
  // The tag byte is itself the value, -32 to -1: 0xff is -1.
  if (t >= 0xe0) return v = static_cast<int8_t>(t), true;
  uint64_t u;
  switch (t) {
    case 0xcc: return r.Uint(1, u) && (v = static_cast<int64_t>(u), true);
    case 0xcd: return r.Uint(2, u) && (v = static_cast<int64_t>(u), true);
    case 0xce: return r.Uint(4, u) && (v = static_cast<int64_t>(u), true);
    // An unsigned value above INT64_MAX has no int64_t form and is refused.
    case 0xcf: return r.Uint(8, u) && u <= INT64_MAX && (v = static_cast<int64_t>(u), true);
    // The cast to the narrow signed type brings the sign back: byte 0x80 is read as 128 and
    // becomes -128.
    case 0xd0: return r.Uint(1, u) && (v = static_cast<int8_t>(u), true);
    case 0xd1: return r.Uint(2, u) && (v = static_cast<int16_t>(u), true);
    case 0xd2: return r.Uint(4, u) && (v = static_cast<int32_t>(u), true);
    case 0xd3: return r.Uint(8, u) && (v = static_cast<int64_t>(u), true);
    default: return false;
  }
}

// Skips `count` whole values, containers included, without recursion.
bool skip(Bytes& r, uint64_t count) {
  // `count` is the number of values still owed. A container adds its children to it, so nesting
  // costs no stack: for 92 01 02 it goes from 1 to 0, up to 2, then down to 0. Each round uses at
  // least one byte, so a false huge count ends with the input.
  while (count > 0) {
    --count;
    uint8_t t;
    if (!r.Byte(t)) return false;
    uint64_t n = 0;
    std::string_view ignored;
    // Small integers, nil, false and true are complete in their tag byte.
    if (t <= 0x7f || t >= 0xe0 || t == 0xc0 || t == 0xc2 || t == 0xc3) continue;
    if ((t & 0xe0) == 0xa0) {
      if (!r.Take(t & 0x1f, ignored)) return false;
    } else if ((t & 0xf0) == 0x90) {
      count += t & 0x0f;
    } else if ((t & 0xf0) == 0x80) {
      // A map entry is two values, key and value, so 0x82 adds four.
      count += 2 * uint64_t{t & 0x0fu};
    } else {
      switch (t) {
        case 0xc4:
        case 0xd9:
          if (!r.Uint(1, n) || !r.Take(n, ignored)) return false;
          break;
        case 0xc5:
        case 0xda:
          if (!r.Uint(2, n) || !r.Take(n, ignored)) return false;
          break;
        case 0xc6:
        case 0xdb:
          if (!r.Uint(4, n) || !r.Take(n, ignored)) return false;
          break;
        case 0xc7:
          // An extension carries a type byte that its length does not count, hence n + 1.
          if (!r.Uint(1, n) || !r.Take(n + 1, ignored)) return false;
          break;
        case 0xc8:
          if (!r.Uint(2, n) || !r.Take(n + 1, ignored)) return false;
          break;
        case 0xc9:
          if (!r.Uint(4, n) || !r.Take(n + 1, ignored)) return false;
          break;
        case 0xca:
          if (!r.Take(4, ignored)) return false;
          break;
        case 0xcb:
          if (!r.Take(8, ignored)) return false;
          break;
        case 0xcc:
        case 0xd0:
          if (!r.Take(1, ignored)) return false;
          break;
        case 0xcd:
        case 0xd1:
          if (!r.Take(2, ignored)) return false;
          break;
        case 0xce:
        case 0xd2:
          if (!r.Take(4, ignored)) return false;
          break;
        case 0xcf:
        case 0xd3:
          if (!r.Take(8, ignored)) return false;
          break;
        // The fixed extensions hold 1, 2, 4, 8 or 16 data bytes, each plus the type byte.
        case 0xd4:
          if (!r.Take(2, ignored)) return false;
          break;
        case 0xd5:
          if (!r.Take(3, ignored)) return false;
          break;
        case 0xd6:
          if (!r.Take(5, ignored)) return false;
          break;
        case 0xd7:
          if (!r.Take(9, ignored)) return false;
          break;
        case 0xd8:
          if (!r.Take(17, ignored)) return false;
          break;
        case 0xdc:
          if (!r.Uint(2, n)) return false;
          count += n;
          break;
        case 0xdd:
          if (!r.Uint(4, n)) return false;
          count += n;
          break;
        case 0xde:
          if (!r.Uint(2, n)) return false;
          count += 2 * n;
          break;
        case 0xdf:
          if (!r.Uint(4, n)) return false;
          count += 2 * n;
          break;
        // Only 0xc1 gets here, a tag that MessagePack never uses.
        default: return false;
      }
    }
  }
  return true;
}

// A str or bin key; false when the next value is something else (then it is not consumed
// in a way the caller relies on: the caller skips the whole entry).
bool readKey(Bytes& r, std::string_view& key, bool& isText) {
  // Reads ahead on a copy, which is just a view and a position, and moves `r` only once the whole
  // key is there.
  Bytes probe = r;
  uint8_t t;
  if (!probe.Byte(t)) return false;
  uint64_t n;
  isText = true;
  if ((t & 0xe0) == 0xa0) {
    n = t & 0x1f;
  } else if (t == 0xd9 || t == 0xc4) {
    if (!probe.Uint(1, n)) return false;
  } else if (t == 0xda || t == 0xc5) {
    if (!probe.Uint(2, n)) return false;
  } else if (t == 0xdb || t == 0xc6) {
    if (!probe.Uint(4, n)) return false;
  } else {
    // Not an error: `r` still stands before the key, so the caller can skip key and value
    // together. False is kept for input that ends too early.
    isText = false;
    return true;
  }
  if (!probe.Take(n, key)) return false;
  r = probe;
  return true;
}

// Moves `r` and sets `*n` only when the whole list was read; on failure `out` may already hold
// some of the values.
bool readList(Bytes& r, int64_t* out, size_t cap, size_t* n) {
  Bytes probe = r;
  uint8_t t;
  if (!probe.Byte(t)) return false;
  if (t == 0xc0) {  // nil: an empty list
    r = probe;
    *n = 0;
    return true;
  }
  uint64_t count;
  if ((t & 0xf0) == 0x90) {
    count = t & 0x0f;
  } else if (t == 0xdc) {
    if (!probe.Uint(2, count)) return false;
  } else if (t == 0xdd) {
    if (!probe.Uint(4, count)) return false;
  } else {
    return false;
  }
  // Refuses a list that is too long instead of cutting it, and so keeps the writes below within
  // `out`.
  if (count > cap) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (!readInt(probe, out[i])) return false;
  }
  r = probe;
  *n = static_cast<size_t>(count);
  return true;
}

// Writes the tag, then the low `bytes` bytes of `u`, highest first: 300 in two bytes is 01 2c. The
// caller must have room for bytes + 1.
void putTagged(char* p, uint8_t tag, uint64_t u, int bytes) {
  p[0] = static_cast<char>(tag);
  for (int i = 0; i < bytes; ++i) p[1 + i] = static_cast<char>(u >> (8 * (bytes - 1 - i)));
}

// Returns the bytes written, 1 to 9. Positive values beyond 127 use the signed forms too: 200
// becomes d1 00 c8, while -100 takes two bytes, d0 9c.
size_t putInt(char* p, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  if (v >= 0 && v <= 127) return p[0] = static_cast<char>(v), 1;
  if (v < 0 && v >= -32) return p[0] = static_cast<char>(u & 0xff), 1;
  if (v < 0 && v >= INT8_MIN) return putTagged(p, 0xd0, u, 1), 2;
  if (v >= INT16_MIN && v <= INT16_MAX) return putTagged(p, 0xd1, u, 2), 3;
  if (v >= INT32_MIN && v <= INT32_MAX) return putTagged(p, 0xd2, u, 4), 5;
  return putTagged(p, 0xd3, u, 8), 9;
}

}  // namespace

// Empty data counts as an empty list; anything else must start with a map. Unknown entries are
// skipped, a repeated key replaces the earlier list, and bytes after the map are not looked at. On
// false, `*n` may hold the count of a list read before the bad entry, so the caller must not use
// it.
bool DecodeTimestamps(std::string_view data, int64_t* out, size_t cap, size_t* n) noexcept {
  *n = 0;
  if (data.empty()) return true;
  Bytes r(data);
  uint8_t t;
  if (!r.Byte(t)) return false;
  uint64_t entries;
  if ((t & 0xf0) == 0x80) {
    entries = t & 0x0f;
  } else if (t == 0xde) {
    if (!r.Uint(2, entries)) return false;
  } else if (t == 0xdf) {
    if (!r.Uint(4, entries)) return false;
  } else {
    return false;
  }
  for (uint64_t i = 0; i < entries; ++i) {
    std::string_view key;
    bool isText;
    if (!readKey(r, key, isText)) return false;
    if (!isText) {
      // The key was not consumed, so two values go: the key and what belongs to it.
      if (!skip(r, 2)) return false;
      continue;
    }
    if (key == kKey) {
      if (!readList(r, out, cap, n)) return false;
    } else if (!skip(r, 1)) {
      return false;
    }
  }
  return true;
}

// Writes a map with one entry, the list under kKey, and returns its length. It returns 0 with
// nothing written when `cap` is too small, and RecordCrash then leaves the file as it is.
size_t EncodeTimestamps(const int64_t* ts, size_t n, char* out, size_t cap) noexcept {
  // The worst case, checked once so that no later write needs a check: 1 for the map, 11 for the
  // key with its header, 5 for the longest list header and 9 per number. Two timestamps need 35.
  if (cap < 1 + 11 + 5 + n * 9) return 0;
  size_t len = 0;
  out[len++] = static_cast<char>(0x81);
  out[len++] = static_cast<char>(0xa0 | kKey.size());
  std::memcpy(out + len, kKey.data(), kKey.size());
  len += kKey.size();
  // Takes the shortest list header for the count: one byte up to 15, three up to 65535, otherwise
  // five.
  if (n <= 15) {
    out[len++] = static_cast<char>(0x90 | n);
  } else if (n <= 65535) {
    putTagged(out + len, 0xdc, n, 2);
    len += 3;
  } else {
    putTagged(out + len, 0xdd, n, 4);
    len += 5;
  }
  for (size_t i = 0; i < n; ++i) len += putInt(out + len, ts[i]);
  return len;
}

}  // namespace zlk::lifecycle
