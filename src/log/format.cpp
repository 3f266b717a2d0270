#include "log/format.hpp"

#include <algorithm>
#include <ctime>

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

// Length of a valid UTF-8 sequence starting at s[i] (2 to 4), or 0.
size_t utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

void appendQuoted(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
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
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (size_t n = c >= 0x80 ? utf8Length(v, i) : 0; n > 0) {
      out.append(v.substr(i, n));
      i += n - 1;
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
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
  std::string out = fmt::format("\x1b[{}m{:.4}\x1b[0m[{}] {:<44}", color, name, Rfc3339(e.time), e.message);
  for (const Field* f : sortedFields(e)) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", color, fieldKey(f->key));
    AppendValue(out, ValueText(f->value));
  }
  out.push_back('\n');
  return out;
}

}  // namespace zlk::log
