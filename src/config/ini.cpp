/*
 * Turns INI text into a two-level map from section to key to value. ReadIniFile loads a whole file
 * and hands its text to ParseIni, which walks it line by line, remembers the current section,
 * reduces each raw value through valueOf and stores it with Set. The first malformed line ends the
 * parse with an error that carries its line number, so a caller gets either the whole file or
 * nothing.
 */
#include "config/ini.hpp"

#include "base/file.hpp"
#include "base/strings.hpp"

namespace zlk::config {

namespace {

// Keeps the part of a raw value that is the value: the text between one pair of quotes,
// or the text before the first comment character.
std::string valueOf(std::string_view raw) {
  raw = TrimSpace(raw);
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    size_t close = raw.find(raw.front(), 1);
    // Anything after the closing quote is dropped. A quote that is never closed falls through and
    // stays in the value as an ordinary character.
    if (close != std::string_view::npos) return std::string(raw.substr(1, close - 1));
  }
  size_t comment = raw.find_first_of("#;");
  if (comment != std::string_view::npos) raw = raw.substr(0, comment);
  return std::string(TrimSpace(raw));
}

Error lineError(size_t lineNo, std::string_view what, std::string_view line) {
  // The offending line is quoted in part only: a configuration line may hold a secret.
  std::string shown(line.substr(0, 40));
  return Error("line " + std::to_string(lineNo) + ": " + std::string(what) + " (" + shown +
               (line.size() > 40 ? "..." : "") + ")");
}

}  // namespace

// The pointer refers to the string inside the map, so it must not outlive this IniFile.
const std::string* IniFile::Find(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

void IniFile::Set(std::string_view section, std::string key, std::string value) {
  auto s = sections_.find(section);
  if (s == sections_.end()) s = sections_.emplace(std::string(section), decltype(s->second){}).first;
  s->second[std::move(key)] = std::move(value);
}

Result<IniFile> ParseIni(std::string_view text) {
  if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);  // UTF-8 byte order mark
  IniFile ini;
  std::string section(IniFile::kDefaultSection);
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves the rest empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNo;
    line = TrimSpace(line);  // also drops the "\r" of CRLF files
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return Fail(lineError(lineNo, "unclosed section", line));
      std::string name(TrimSpace(line.substr(1, close - 1)));
      // "[DEFAULT]" returns to the unnamed section, even after other sections.
      section = name == "DEFAULT" ? std::string(IniFile::kDefaultSection) : name;
      continue;
    }

    size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return Fail(lineError(lineNo, "key-value delimiter not found", line));
    }
    std::string key(TrimSpace(line.substr(0, delim)));
    if (key.empty()) return Fail(lineError(lineNo, "empty key name", line));
    ini.Set(section, std::move(key), valueOf(line.substr(delim + 1)));
  }
  return ini;
}

Result<IniFile> ReadIniFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  auto ini = ParseIni(*text);
  // Parse errors know only the line, so the path is added here.
  if (!ini) return Fail(Error::Wrap(path, ini.error()));
  return ini;
}

}  // namespace zlk::config
