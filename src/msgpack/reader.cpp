/*
 * Decodes MessagePack values from a borrowed byte string by looking at the first byte, checking
 * that header and payload fit, and only then advancing the cursor. The header parsers do not move
 * it, so the read methods and Skip share them and decide themselves when to commit. This keeps
 * pos_ within the input, which the unsigned subtractions of pos_ from the size rely on. Errors are
 * built in one place, so callers can branch on their kind.
 */
#include "msgpack/reader.hpp"

#include <fmt/format.h>

#include <limits>

namespace zlk::msgpack {

namespace {

constexpr const char* kErrorType = "msgpack::DecodeError";

Error decodeError(DecodeError::Kind kind, std::string message) {
  return Error(std::move(message)).WithDetail(DecodeError{kind}, kErrorType);
}

Error shortError() {
  return decodeError(DecodeError::kShort, "msgpack: too few bytes left to read object");
}

// The range tests run in ascending order once both integer ends are taken out, so each needs just
// an upper bound: 0x92 fails the map test and passes the array test. Reordering them would
// misclassify bytes.
Type typeOf(uint8_t b) {
  if (b <= 0x7f || b >= 0xe0) return Type::Int;
  if (b <= 0x8f) return Type::Map;
  if (b <= 0x9f) return Type::Array;
  if (b <= 0xbf) return Type::Str;
  switch (b) {
    case 0xc0: return Type::Nil;
    case 0xc2:
    case 0xc3: return Type::Bool;
    case 0xc4:
    case 0xc5:
    case 0xc6: return Type::Bin;
    case 0xc7:
    case 0xc8:
    case 0xc9: return Type::Ext;
    case 0xca:
    case 0xcb: return Type::Float;
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: return Type::Ext;
    case 0xd9:
    case 0xda:
    case 0xdb: return Type::Str;
    case 0xdc:
    case 0xdd: return Type::Array;
    case 0xde:
    case 0xdf: return Type::Map;
    default: break;
  }
  if (b >= 0xcc && b <= 0xd3) return Type::Int;
  return Type::Invalid;  // 0xc1 is never used
}

}  // namespace

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::Nil: return "nil";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::Float: return "float";
    case Type::Str: return "str";
    case Type::Bin: return "bin";
    case Type::Array: return "array";
    case Type::Map: return "map";
    case Type::Ext: return "ext";
    case Type::Invalid: break;
  }
  return "invalid";
}

Type Reader::NextType() const {
  return AtEnd() ? Type::Invalid : typeOf(peek());
}

// For the bytes 01 2c this gives 1 * 256 + 44 = 300.
uint64_t Reader::load(size_t at, int bytes) const {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data_[at + i]);
  return v;
}

// Picks the most basic cause first: no bytes left, then an unusable type byte, then a real
// mismatch. Callers can therefore use it for any unexpected first byte, even at the end of the
// input.
Error Reader::wrongType(std::string_view want) const {
  if (AtEnd()) return shortError();
  if (NextType() == Type::Invalid) {
    return decodeError(DecodeError::kInvalid, fmt::format("msgpack: invalid type byte 0x{:02x}", peek()));
  }
  return decodeError(DecodeError::kWrongType,
                     fmt::format("msgpack: attempted to decode type \"{}\" with method for \"{}\"",
                                 TypeName(NextType()), want));
}

Result<int64_t> Reader::ReadInt() {
  if (AtEnd()) return Fail(shortError());
  const uint8_t b = peek();
  if (b <= 0x7f || b >= 0xe0) {
    ++pos_;
    // The byte is its own value. Going through int8_t makes 0xe0 come out as -32, while 0x7f stays
    // 127.
    return static_cast<int64_t>(static_cast<int8_t>(b));
  }
  int bytes = 0;
  bool isSigned;
  switch (b) {
    case 0xcc: bytes = 1; break;
    case 0xcd: bytes = 2; break;
    case 0xce: bytes = 4; break;
    case 0xcf: bytes = 8; break;
    case 0xd0: bytes = 1; break;
    case 0xd1: bytes = 2; break;
    case 0xd2: bytes = 4; break;
    case 0xd3: bytes = 8; break;
    default: return Fail(wrongType("int"));
  }
  // The unsigned tags cc to cf lie directly below the signed ones, d0 to d3.
  isSigned = b >= 0xd0;
  if (data_.size() - pos_ < static_cast<size_t>(1 + bytes)) return Fail(shortError());
  const uint64_t raw = load(pos_ + 1, bytes);
  int64_t v;
  if (isSigned) {
    // Sign-extend from the encoded width.
    const int shift = 64 - bytes * 8;
    // Moves the encoded sign bit to the top, then shifts it back down arithmetically. For d0 80
    // the shift is 56, and 0x80 becomes -128.
    v = static_cast<int64_t>(raw << shift) >> shift;
  } else {
    // Checked before the cast, which would otherwise turn large unsigned values into negative
    // ones.
    if (raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(decodeError(DecodeError::kOverflow, fmt::format("msgpack: {} overflows int64", raw)));
    }
    v = static_cast<int64_t>(raw);
  }
  pos_ += 1 + bytes;
  return v;
}

Result<std::pair<uint64_t, size_t>> Reader::stringHeader(bool allowStr, bool allowBin) const {
  if (AtEnd()) return Fail(shortError());
  const uint8_t b = peek();
  int lenBytes = -1;
  if (allowStr) {
    // The low five bits hold the length, 0 to 31, and the header is this one byte.
    if (b >= 0xa0 && b <= 0xbf) return std::pair<uint64_t, size_t>(b & 0x1f, 1);
    if (b == 0xd9) lenBytes = 1;
    if (b == 0xda) lenBytes = 2;
    if (b == 0xdb) lenBytes = 4;
  }
  if (allowBin) {
    if (b == 0xc4) lenBytes = 1;
    if (b == 0xc5) lenBytes = 2;
    if (b == 0xc6) lenBytes = 4;
  }
  // A tag of a form that was not allowed also ends here, so bin data read as a plain string is a
  // type mismatch. When both forms are allowed the message names "str".
  if (lenBytes < 0) return Fail(wrongType(allowStr ? "str" : "bin"));
  if (data_.size() - pos_ < static_cast<size_t>(1 + lenBytes)) return Fail(shortError());
  return std::pair<uint64_t, size_t>(load(pos_ + 1, lenBytes), 1 + lenBytes);
}

Result<std::string_view> Reader::readBytes(bool allowBin) {
  auto h = stringHeader(true, allowBin);
  if (!h) return Fail(h.error());
  const auto [len, headerLen] = *h;
  // Subtracts instead of adding len to the position, so a huge length cannot wrap the comparison.
  // stringHeader has already shown that the header fits.
  if (data_.size() - pos_ - headerLen < len) return Fail(shortError());
  // The result points into the input, so it is valid only as long as the caller's buffer.
  std::string_view out = data_.substr(pos_ + headerLen, len);
  pos_ += headerLen + len;
  return out;
}

Result<std::string_view> Reader::ReadString() {
  return readBytes(false);
}

Result<std::string_view> Reader::ReadStringOrBin() {
  return readBytes(true);
}

Result<std::pair<uint32_t, size_t>> Reader::containerHeader(bool map) const {
  if (AtEnd()) return Fail(shortError());
  const uint8_t b = peek();
  const uint8_t fixBase = map ? 0x80 : 0x90;
  const uint8_t tag16 = map ? 0xde : 0xdc;
  uint32_t n;
  size_t headerLen;
  if (b >= fixBase && b <= fixBase + 15) {
    n = b & 0x0f;
    headerLen = 1;
  } else if (b == tag16 || b == tag16 + 1) {
    const int lenBytes = b == tag16 ? 2 : 4;
    if (data_.size() - pos_ < static_cast<size_t>(1 + lenBytes)) return Fail(shortError());
    n = static_cast<uint32_t>(load(pos_ + 1, lenBytes));
    headerLen = 1 + lenBytes;
  } else {
    return Fail(wrongType(map ? "map" : "array"));
  }
  // Every element takes at least one byte: a count that cannot fit in what is left is a
  // truncated value, caught here before a caller reserves room for it.
  const uint64_t minBytes = static_cast<uint64_t>(n) * (map ? 2 : 1);
  // For "81 00" one pair needs two bytes and one is left, so the read fails. The product is 64
  // bits wide because 0xffffffff pairs would overflow 32.
  if (data_.size() - pos_ - headerLen < minBytes) return Fail(shortError());
  return std::pair<uint32_t, size_t>(n, headerLen);
}

Result<uint32_t> Reader::ReadMapHeader() {
  auto h = containerHeader(true);
  if (!h) return Fail(h.error());
  pos_ += h->second;
  return h->first;
}

Result<uint32_t> Reader::ReadArrayHeader() {
  auto h = containerHeader(false);
  if (!h) return Fail(h.error());
  pos_ += h->second;
  return h->first;
}

Result<bool> Reader::ReadBool() {
  // At the end of the input NextType is Invalid, so this branch is taken and wrongType reports a
  // short read; peek() below is not reached without a byte.
  if (NextType() != Type::Bool) return Fail(wrongType("bool"));
  return peek() == 0xc3 ? (++pos_, true) : (++pos_, false);
}

bool Reader::TryReadNil() {
  if (NextType() != Type::Nil) return false;
  ++pos_;
  return true;
}

Status Reader::Skip() {
  // Iterative, so hostile nesting cannot exhaust the stack: `pending` counts the values
  // still to skip. Each value consumes at least one byte, so the loop ends with the input.
  const size_t start = pos_;
  uint64_t pending = 1;
  // By the time a nested value fails, pos_ may have passed many others, so each error exit goes
  // through here to restore it.
  auto fail = [&](Error e) {
    pos_ = start;
    return Fail(std::move(e));
  };
  while (pending > 0) {
    if (AtEnd()) return fail(shortError());
    const uint8_t b = peek();
    const size_t left = data_.size() - pos_;
    // The value is counted off before its children are added, so an empty container adds nothing
    // and is finished with its header.
    --pending;
    // Fixed-size values: total length including the type byte.
    size_t fixed = 0;
    int lenBytes = 0;  // width of a length prefix
    size_t extra = 0;  // bytes between the length prefix and the payload (ext type)
    switch (typeOf(b)) {
      case Type::Invalid: return fail(wrongType("any"));
      case Type::Nil:
      case Type::Bool: fixed = 1; break;
      case Type::Int:
        if (b <= 0x7f || b >= 0xe0)
          fixed = 1;
        else if (b == 0xcc || b == 0xd0)
          fixed = 2;
        else if (b == 0xcd || b == 0xd1)
          fixed = 3;
        else if (b == 0xce || b == 0xd2)
          fixed = 5;
        else
          fixed = 9;
        break;
      case Type::Float: fixed = b == 0xca ? 5 : 9; break;
      case Type::Str:
      case Type::Bin: {
        auto h = stringHeader(true, true);
        if (!h) return fail(h.error());
        // stringHeader guarantees that the header fits in left, so this subtraction cannot wrap.
        if (left - h->second < h->first) return fail(shortError());
        pos_ += h->second + h->first;
        continue;
      }
      case Type::Ext:
        if (b >= 0xd4 && b <= 0xd8) {
          // The 2 covers the type byte and the ext type; d6 gives 2 + 4 = 6 bytes.
          fixed = 2 + (size_t{1} << (b - 0xd4));  // fixext 1, 2, 4, 8, 16
          break;
        }
        lenBytes = b == 0xc7 ? 1 : b == 0xc8 ? 2 : 4;
        extra = 1;
        break;
      case Type::Map:
      case Type::Array: {
        auto h = containerHeader(typeOf(b) == Type::Map);
        if (!h) return fail(h.error());
        // A map adds a key and a value per pair: 81 adds 2. They are then skipped as ordinary
        // values.
        pending += static_cast<uint64_t>(h->first) * (typeOf(b) == Type::Map ? 2 : 1);
        pos_ += h->second;
        continue;
      }
    }
    if (fixed == 0) {
      // ext 8/16/32: type byte, length, ext type, payload
      if (left < 1 + lenBytes + extra) return fail(shortError());
      // Only the length-prefixed ext forms arrive with fixed at 0. For c7 02 05 and two payload
      // bytes this is 1 + 1 + 1 + 2 = 5. The check above must come first, since load does not test
      // bounds.
      fixed = 1 + lenBytes + extra + load(pos_ + 1, lenBytes);
    }
    if (left < fixed) return fail(shortError());
    pos_ += fixed;
  }
  return Ok();
}

}  // namespace zlk::msgpack
