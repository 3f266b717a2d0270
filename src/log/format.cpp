#include "log/format.hpp"

#include <algorithm>
#include <ctime>

#include "base/display_text.hpp"

namespace zlk::log {

namespace {

bool bare(std::string_view v) {
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Escapes what must not reach a log reader raw: control bytes, backslashes (and double
// quotes inside a quoted value), bytes that are not well-formed UTF-8, and the characters
// that show as nothing or reorder the text around them (base/display_text.hpp), which a
// client could put in an account name to hide or disguise part of a line.
void appendEscaped(std::string& out, std::string_view v, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '"': out += quoted ? "\\\"" : "\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    char32_t cp = 0;
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (size_t n = c >= 0x80 ? DecodeUtf8(v, i, &cp) : 0; n > 0) {
      if (IsHiddenCodePoint(cp)) {
        AppendUEscape(out, cp);
      } else {
        out.append(v.substr(i, n));
      }
      i += n - 1;
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

void appendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  appendEscaped(out, v, true);
  out.push_back('"');
}

std::vector<const Field*> sortedFields(const Entry& e) {
  std::vector<const Field*> fs;
  fs.reserve(e.fields.size());
  for (const auto& f : e.fields) fs.push_back(&f);
  std::stable_sort(fs.begin(), fs.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  return fs;
}

std::string fieldKey(const std::string& key) {
  if (key == "time" || key == "level" || key == "msg") return "fields." + key;
  return key;
}

}  // namespace

void AppendValue(std::string& out, std::string_view v) {
  if (bare(v)) {
    out.append(v);
  } else {
    appendQuoted(out, v);
  }
}

std::string Rfc3339(TimePoint t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string FormatLine(const Entry& e) {
  std::string out;
  out.reserve(128);
  out += "time=";
  AppendValue(out, Rfc3339(e.time));
  out += " level=";
  out += LevelName(e.level);
  if (!e.message.empty()) {
    out += " msg=";
    AppendValue(out, e.message);
  }
  for (const Field* f : sortedFields(e)) {
    out.push_back(' ');
    out += fieldKey(f->key);
    out.push_back('=');
    AppendValue(out, ValueText(f->value));
  }
  out.push_back('\n');
  return out;
}

std::string FormatTerminal(const Entry& e) {
  int color = 36;  // blue for info and below
  if (e.level <= Level::Error) {
    color = 31;
  } else if (e.level == Level::Warning) {
    color = 33;
  } else if (e.level >= Level::Debug) {
    color = 37;
  }
  std::string name(LevelName(e.level));
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(c - 32); });
  // The message may quote a client's text (the FTP relay's refusal names the account).
  std::string message;
  appendEscaped(message, e.message, false);
  std::string out = fmt::format("\x1b[{}m{:.4}\x1b[0m[{}] {:<44}", color, name, Rfc3339(e.time), message);
  for (const Field* f : sortedFields(e)) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", color, fieldKey(f->key));
    AppendValue(out, ValueText(f->value));
  }
  out.push_back('\n');
  return out;
}

}  // namespace zlk::log
