// The tolerant MessagePack reader: it accepts every form a general writer may produce
// (all integer widths signed and unsigned, str and bin, every header size) and can skip
// any value, however nested, without recursion. Every read is bounds-checked; a failed
// read leaves the position unchanged and returns an Error carrying a DecodeError detail.
// Thread-safety: a Reader is a cursor over borrowed bytes; use one per thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace zlk::msgpack {

enum class Type { Invalid, Nil, Bool, Int, Float, Str, Bin, Array, Map, Ext };
std::string_view TypeName(Type t);

// What went wrong, for callers that branch on it (the text is for people).
struct DecodeError {
  enum Kind { kShort, kWrongType, kOverflow, kInvalid };
  Kind kind;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // The type of the next value (Invalid for the unused byte 0xc1 and for no bytes left).
  Type NextType() const;
  bool AtEnd() const { return pos_ >= data_.size(); }
  // The bytes not yet read.
  std::string_view Remaining() const { return data_.substr(pos_); }
  size_t Offset() const { return pos_; }

  // Any integer form whose value fits int64; larger unsigned values are an overflow error.
  Result<int64_t> ReadInt();
  // The str forms only.
  Result<std::string_view> ReadString();
  // The str or the bin forms.
  Result<std::string_view> ReadStringOrBin();
  // A map header: the number of key/value pairs that follow.
  Result<uint32_t> ReadMapHeader();
  // An array header: the number of elements that follow.
  Result<uint32_t> ReadArrayHeader();
  Result<bool> ReadBool();
  // Consumes a nil and returns true; returns false (consuming nothing) for anything else.
  bool TryReadNil();
  // Skips one complete value of any type, including everything nested in it.
  Status Skip();

 private:
  uint8_t peek() const { return static_cast<uint8_t>(data_[pos_]); }
  // Big-endian unsigned of `bytes` bytes at `at`; the caller checked the bounds.
  uint64_t load(size_t at, int bytes) const;
  // Parses the header at pos_ without moving: the size of its payload or element count
  // and the header's own length.
  Result<std::pair<uint64_t, size_t>> stringHeader(bool allowStr, bool allowBin) const;
  Result<std::pair<uint32_t, size_t>> containerHeader(bool map) const;
  Error wrongType(std::string_view want) const;
  Result<std::string_view> readBytes(bool allowBin);

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace zlk::msgpack
