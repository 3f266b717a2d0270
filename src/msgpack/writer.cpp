/*
 * Encodes single values as MessagePack bytes at the end of the caller's string. The append
 * functions for integers, lengths and counts choose a form by range, and appendTagged writes the
 * wider ones as a tag plus a fixed-width big-endian number. Map and array headers carry only the
 * count, so the caller must append the elements next. The size functions repeat the same range
 * checks without writing, so a changed threshold must change in both places.
 */
#include "msgpack/writer.hpp"

namespace zlk::msgpack {

namespace {

// Appends the low `bytes` bytes of v, most significant first.
void appendBigEndian(std::string& out, uint64_t v, int bytes) {
  // With bytes = 2 the shifts are 8, then 0, so 200 comes out as 00 c8.
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

void appendTagged(std::string& out, uint8_t tag, uint64_t v, int bytes) {
  out.push_back(static_cast<char>(tag));
  appendBigEndian(out, v, bytes);
}

}  // namespace

void AppendInt(std::string& out, int64_t v) {
  // The unsigned copy keeps the two's complement bits, so its low bytes are the narrower signed
  // form: -129 ends in ff 7f.
  const auto u = static_cast<uint64_t>(v);
  if (v >= 0) {
    if (v <= 127) {
      out.push_back(static_cast<char>(v));
    } else if (v <= INT16_MAX) {
      // 0xd0 carries a signed byte, in which 128 would read back as -128, so positives above 127
      // start at two bytes.
      appendTagged(out, 0xd1, u, 2);
    } else if (v <= INT32_MAX) {
      appendTagged(out, 0xd2, u, 4);
    } else {
      appendTagged(out, 0xd3, u, 8);
    }
    return;
  }
  if (v >= -32) {
    out.push_back(static_cast<char>(u & 0xff));  // negative fixint 0xe0..0xff
  } else if (v >= INT8_MIN) {
    appendTagged(out, 0xd0, u, 1);
  } else if (v >= INT16_MIN) {
    appendTagged(out, 0xd1, u, 2);
  } else if (v >= INT32_MIN) {
    appendTagged(out, 0xd2, u, 4);
  } else {
    appendTagged(out, 0xd3, u, 8);
  }
}

void AppendString(std::string& out, std::string_view s) {
  const size_t n = s.size();
  if (n <= 31) {
    out.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= UINT8_MAX) {
    appendTagged(out, 0xd9, n, 1);
  } else if (n <= UINT16_MAX) {
    appendTagged(out, 0xda, n, 2);
  } else {
    appendTagged(out, 0xdb, n, 4);
  }
  out.append(s);
}

void AppendBin(std::string& out, std::string_view b) {
  const size_t n = b.size();
  // Binary has no form with the length inside the tag, so even empty input takes two bytes, c4 00.
  if (n <= UINT8_MAX) {
    appendTagged(out, 0xc4, n, 1);
  } else if (n <= UINT16_MAX) {
    appendTagged(out, 0xc5, n, 2);
  } else {
    appendTagged(out, 0xc6, n, 4);
  }
  out.append(b);
}

void AppendMapHeader(std::string& out, uint32_t n) {
  if (n <= 15) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= UINT16_MAX) {
    appendTagged(out, 0xde, n, 2);
  } else {
    appendTagged(out, 0xdf, n, 4);
  }
}

void AppendArrayHeader(std::string& out, uint32_t n) {
  if (n <= 15) {
    out.push_back(static_cast<char>(0x90 | n));
  } else if (n <= UINT16_MAX) {
    appendTagged(out, 0xdc, n, 2);
  } else {
    appendTagged(out, 0xdd, n, 4);
  }
}

void AppendNil(std::string& out) {
  out.push_back(static_cast<char>(0xc0));
}

void AppendBool(std::string& out, bool v) {
  out.push_back(static_cast<char>(v ? 0xc3 : 0xc2));
}

size_t IntSize(int64_t v) {
  if (v >= -32 && v <= 127) return 1;
  // Only -128 to -33 fits here; 128 falls through to 3, matching AppendInt.
  if (v >= INT8_MIN && v < 0) return 2;
  if (v >= INT16_MIN && v <= INT16_MAX) return 3;
  if (v >= INT32_MIN && v <= INT32_MAX) return 5;
  return 9;
}

size_t StringHeaderSize(size_t len) {
  if (len <= 31) return 1;
  if (len <= UINT8_MAX) return 2;
  if (len <= UINT16_MAX) return 3;
  return 5;
}

size_t ContainerHeaderSize(uint32_t n) {
  // Counts have no one-byte length form, so the size jumps from 1 at 15 entries to 3 at 16.
  if (n <= 15) return 1;
  if (n <= UINT16_MAX) return 3;
  return 5;
}

}  // namespace zlk::msgpack
