// A second look at a request document that the JSON parser refused. The parser refuses a
// whole document for things that only an unknown member may carry without harm (an
// integer beyond 64 bits, a number beyond double range, text that is not UTF-8, a lone
// surrogate escape); unknown members are skipped whatever they hold, so the request is
// read again from the known members alone.
// Thread-safety: a pure function.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zlk::module {

// When `doc` is one JSON object (optionally surrounded by JSON whitespace), returns it
// rebuilt from the members whose decoded names are in `known`, in document order, each
// with its name and value exactly as written. The grammar is JSON's, except that numbers
// may be of any size and strings may hold any byte of 0x20 or above and any \u escape.
// nullopt when `doc` is no such object.
std::optional<std::string> KnownMembersOnly(std::string_view doc, std::span<const std::string_view> known);

}  // namespace zlk::module
