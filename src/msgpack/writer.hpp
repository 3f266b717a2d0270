// The MessagePack writer. It emits exactly one form per value so that stored bytes are
// reproducible: integers in the shortest signed form (the unsigned forms 0xcc-0xcf are
// never written), and strings, maps and arrays with the smallest header that holds the size.
// All functions append to a byte buffer held in a std::string.
// Thread-safety: stateless functions; safe from any thread on distinct buffers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zlk::msgpack {

// Shortest signed form: fixint, 0xd0 (negative only), 0xd1, 0xd2 or 0xd3.
void AppendInt(std::string& out, int64_t v);
// fixstr, 0xd9, 0xda or 0xdb by length, then the bytes.
void AppendString(std::string& out, std::string_view s);
// 0xc4, 0xc5 or 0xc6 by length, then the bytes.
void AppendBin(std::string& out, std::string_view b);
// fixmap (0x80 + n), 0xde or 0xdf.
void AppendMapHeader(std::string& out, uint32_t n);
// fixarray (0x90 + n), 0xdc or 0xdd.
void AppendArrayHeader(std::string& out, uint32_t n);
void AppendNil(std::string& out);
void AppendBool(std::string& out, bool v);

// Encoded sizes, for reserving buffers.
size_t IntSize(int64_t v);
size_t StringHeaderSize(size_t len);
size_t ContainerHeaderSize(uint32_t n);

}  // namespace zlk::msgpack
