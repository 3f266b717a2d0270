// The line formats of the logger.
#pragma once

#include <string>
#include <string_view>

#include "log/log.hpp"

namespace zlk::log {

// One key=value line (with the line feed): time (RFC 3339, local time with offset, Z for
// UTC), level, msg (left out when empty), then the fields sorted by key; fields named
// time, level or msg are written as fields.time and so on.
std::string FormatLine(const Entry& e);
// The same content in a coloured layout for a terminal; the message is escaped like a
// value, without the quotes.
std::string FormatTerminal(const Entry& e);
// A value bare when it is only ASCII letters, digits and + - . / @ ^ _ (or empty),
// otherwise double-quoted with backslash escapes: \" \\ \n and the like, \xNN for other
// control bytes and stray bytes, \uNNNN for the characters that show as nothing or reorder
// the text (base/display_text.hpp).
void AppendValue(std::string& out, std::string_view v);
// RFC 3339 with whole seconds in local time.
std::string Rfc3339(TimePoint t);

}  // namespace zlk::log
