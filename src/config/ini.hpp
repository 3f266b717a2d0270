// A small INI reader with the rules our configuration files have always followed:
// case-sensitive section and key names; keys before any section header belong to the
// unnamed section, and a section headed "DEFAULT" is that same section; "#" and ";" start
// comments; "=" or ":" separates key and value; a value is trimmed, an unquoted value ends
// at the first "#" or ";", and one pair of surrounding double or single quotes is removed.
// A later duplicate of a key replaces the earlier one.
// Thread-safety: an IniFile is a plain value; const access is safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zlk::config {

class IniFile {
 public:
  // The unnamed section (which also holds the "DEFAULT" section's keys).
  static constexpr std::string_view kDefaultSection = "";

  // The value of `key` in `section`, or nullptr when absent.
  const std::string* Find(std::string_view section, std::string_view key) const;
  // The value of `key` in the unnamed section, or nullptr when absent.
  const std::string* Find(std::string_view key) const { return Find(kDefaultSection, key); }

  void Set(std::string_view section, std::string key, std::string value);

  using Section = std::map<std::string, std::string, std::less<>>;
  // Every section by name (the unnamed one as ""), each key with its value.
  const std::map<std::string, Section, std::less<>>& Sections() const { return sections_; }

 private:
  std::map<std::string, Section, std::less<>> sections_;
};

// Parses INI text. Fails on a line that is neither blank, a comment, a section header
// nor a key-value pair, on an unclosed section header and on an empty key name.
Result<IniFile> ParseIni(std::string_view text);

// Reads and parses the whole file at `path`; a missing file is an error.
Result<IniFile> ReadIniFile(const std::string& path);

}  // namespace zlk::config
