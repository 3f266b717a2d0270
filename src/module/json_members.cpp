/*
 * Reduces a JSON object to the members whose names are on a given list, checking the syntax of the
 * whole text on the way. KnownMembersOnly drives a Scanner, whose reading methods move one shared
 * position forward and return false at the first mismatch; the position is then of no use and the
 * caller gives up. Kept names and values are copied byte for byte from the input, never rebuilt.
 */
#include "module/json_members.hpp"

#include <algorithm>
#include <vector>

namespace zlk::module {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character must have passed isHex. Setting bit 0x20 lowers a letter, so 'F' becomes 'f' and
// gives 5 + 10 = 15.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t Pos() const { return i_; }
  bool AtEnd() const { return i_ == s_.size(); }
  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void Blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // A string. When `name` is given it receives the decoded text if that is plain ASCII
  // (the only names worth comparing), else it is cleared and `ascii` set to false.
  bool String(std::string* name = nullptr, bool* ascii = nullptr) {
    if (!Take('"')) return false;
    if (name != nullptr) name->clear();
    bool plain = true;
    for (;;) {
      if (AtEnd()) return false;
      const char c = s_[i_++];
      if (c == '"') break;
      // Raw control characters are refused, as JSON wants them escaped. The cast matters: a signed
      // char would make bytes from 0x80 up look negative and fail here.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (static_cast<unsigned char>(c) >= 0x80) {
        plain = false;
        continue;
      }
      if (c != '\\') {
        if (name != nullptr) name->push_back(c);
        continue;
      }
      if (AtEnd()) return false;
      const char e = s_[i_++];
      // The two strings run in parallel: 'n' is at index 5 in the first and the line feed at index
      // 5 in the second.
      static constexpr std::string_view kSimple = "\"\\/bfnrt";
      static constexpr std::string_view kDecoded = "\"\\/\b\f\n\r\t";
      if (size_t k = kSimple.find(e); k != std::string_view::npos) {
        if (name != nullptr) name->push_back(kDecoded[k]);
        continue;
      }
      // Checking for four remaining characters here lets the loop below read without a bounds
      // test.
      if (e != 'u' || s_.size() - i_ < 4) return false;
      int code = 0;
      for (int k = 0; k < 4; ++k) {
        if (!isHex(s_[i_])) return false;
        code = code * 16 + hexValue(s_[i_++]);
      }
      if (code >= 0x80) {
        plain = false;
      } else if (name != nullptr) {
        name->push_back(static_cast<char>(code));
      }
    }
    if (ascii != nullptr) *ascii = plain;
    if (!plain && name != nullptr) name->clear();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? of any length.
  bool Number() {
    Take('-');
    // After a leading 0 no further digits are read: "01" stops before the 1, and the caller then
    // fails for want of a comma or bracket.
    if (!Take('0') && !digits()) return false;
    if (Take('.') && !digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // One value of any nesting depth, without recursion.
  bool Value() {
    std::vector<char> open;  // the closing bracket each open array or object waits for
    for (;;) {
      Blanks();
      if (AtEnd()) return false;
      bool done = false;  // a whole value was read
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        Blanks();
        const char close = c == '{' ? '}' : ']';
        if (Take(close)) {
          done = true;
        } else {
          open.push_back(close);
          if (c == '{' && !memberName()) return false;
        }
      } else {
        if (!scalar()) return false;
        done = true;
      }
      // One value may complete several containers: in [[1]] the 1 is followed by two closing
      // brackets, both popped here. A comma leaves the loop to read the next value, so [1,] fails
      // at the bracket.
      while (done) {
        if (open.empty()) return true;
        Blanks();
        if (Take(',')) {
          if (open.back() == '}' && !memberName()) return false;
          done = false;
        } else if (Take(open.back())) {
          open.pop_back();
        } else {
          return false;
        }
      }
    }
  }

 private:
  bool digits() {
    const size_t from = i_;
    while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    return i_ > from;
  }
  bool scalar() {
    // Value has checked that a character is left.
    const char c = s_[i_];
    if (c == '"') return String();
    if (c == '-' || isDigit(c)) return Number();
    return Literal("true") || Literal("false") || Literal("null");
  }
  bool memberName() {
    Blanks();
    if (!String()) return false;
    Blanks();
    return Take(':');
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Gives nothing when the text is malformed, is not an object or has text after it; dropped members
// must be well-formed too. Repeated known names are all kept, in order.
std::optional<std::string> KnownMembersOnly(std::string_view doc, std::span<const std::string_view> known) {
  Scanner in(doc);
  std::string out = "{";
  in.Blanks();
  if (!in.Take('{')) return std::nullopt;
  in.Blanks();
  if (!in.Take('}')) {
    std::string name;
    for (;;) {
      in.Blanks();
      const size_t nameFrom = in.Pos();
      bool ascii = false;
      if (!in.String(&name, &ascii)) return std::nullopt;
      const size_t nameTo = in.Pos();
      in.Blanks();
      if (!in.Take(':')) return std::nullopt;
      in.Blanks();
      const size_t valueFrom = in.Pos();
      if (!in.Value()) return std::nullopt;
      // The ascii test is needed because a name outside ASCII arrives cleared and would equal an
      // empty entry in the list.
      if (ascii && std::find(known.begin(), known.end(), name) != known.end()) {
        // A size above 1 means a member already follows the opening brace.
        if (out.size() > 1) out += ',';
        out.append(doc.substr(nameFrom, nameTo - nameFrom));
        out += ':';
        out.append(doc.substr(valueFrom, in.Pos() - valueFrom));
      }
      in.Blanks();
      if (in.Take('}')) break;
      if (!in.Take(',')) return std::nullopt;
    }
  }
  in.Blanks();
  if (!in.AtEnd()) return std::nullopt;
  out += '}';
  return out;
}

}  // namespace zlk::module
