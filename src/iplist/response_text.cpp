#include "iplist/response_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace zlk::iplist {
namespace {

// How deep the full runtime's printer goes into fields it does not know before it shows
// their bytes as a string; each message starts afresh.
constexpr int kUnknownBudget = 10;
// Nesting the parser itself allows for groups among the fields a message did not know.
constexpr int kParserDepth = 100;

void appendEscaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\{:03o}", c);
        } else {
          out += ch;
        }
    }
  }
}

// One field of wire-format bytes, as the runtime's unknown-field set holds it.
struct WireField {
  uint32_t number = 0;
  int type = 0;  // the wire type: 0 varint, 1 fixed64, 2 bytes, 3 group, 5 fixed32
  uint64_t value = 0;
  std::string_view bytes;
  std::vector<WireField> group;
};

// Up to ten bytes; bits beyond 64 are dropped, an eleventh byte is an error.
bool readVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10 && !in.empty(); ++i) {
    const auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

bool readFixed(std::string_view& in, size_t n, uint64_t& v) {
  if (in.size() < n) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  in.remove_prefix(n);
  return true;
}

// Reads fields until the input ends (endGroup 0) or the end-group tag of field `endGroup`;
// `depth` is how many more groups may open. False where the runtime would not take the
// bytes for a message: a bad tag or wire type, a short value, a stray or mismatched end.
bool parseFields(std::string_view& in, int depth, uint32_t endGroup, std::vector<WireField>& out) {
  while (!in.empty()) {
    uint64_t tag64 = 0;
    if (!readVarint(in, tag64)) return false;
    const auto tag = static_cast<uint32_t>(tag64);
    WireField f;
    f.number = tag >> 3;
    f.type = static_cast<int>(tag & 7);
    if (f.type == 4) return endGroup != 0 && f.number == endGroup;
    if (f.number == 0) return false;
    switch (f.type) {
      case 0:
        if (!readVarint(in, f.value)) return false;
        break;
      case 1:
        if (!readFixed(in, 8, f.value)) return false;
        break;
      case 5:
        if (!readFixed(in, 4, f.value)) return false;
        break;
      case 2: {
        uint64_t len = 0;
        if (!readVarint(in, len)) return false;
        len = static_cast<uint32_t>(len);
        if (len > in.size()) return false;
        f.bytes = in.substr(0, len);
        in.remove_prefix(len);
        break;
      }
      case 3:
        if (depth <= 0 || !parseFields(in, depth - 1, f.number, f.group)) return false;
        break;
      default: return false;
    }
    out.push_back(std::move(f));
  }
  return endGroup == 0;
}

void appendFields(std::string& out, const std::vector<WireField>& fields, int budget) {
  for (const WireField& f : fields) {
    switch (f.type) {
      case 0: fmt::format_to(std::back_inserter(out), "{}: {} ", f.number, f.value); break;
      case 1: fmt::format_to(std::back_inserter(out), "{}: 0x{:016x} ", f.number, f.value); break;
      case 5: fmt::format_to(std::back_inserter(out), "{}: 0x{:08x} ", f.number, f.value); break;
      case 2: {
        std::vector<WireField> inner;
        std::string_view rest = f.bytes;
        if (!f.bytes.empty() && budget > 0 && parseFields(rest, budget, 0, inner)) {
          fmt::format_to(std::back_inserter(out), "{} {{ ", f.number);
          appendFields(out, inner, budget - 1);
          out += "} ";
        } else {
          fmt::format_to(std::back_inserter(out), "{}: \"", f.number);
          appendEscaped(out, f.bytes);
          out += "\" ";
        }
        break;
      }
      case 3:
        fmt::format_to(std::back_inserter(out), "{} {{ ", f.number);
        appendFields(out, f.group, budget - 1);
        out += "} ";
        break;
    }
  }
}

// The lite runtime keeps the fields a message did not know as their wire bytes, exactly
// as its parser accepted them.
void appendUnknown(std::string& out, const std::string& unknown) {
  if (unknown.empty()) return;
  std::vector<WireField> fields;
  std::string_view in = unknown;
  (void)parseFields(in, kParserDepth, 0, fields);
  appendFields(out, fields, kUnknownBudget);
}

void appendString(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": \"";
  appendEscaped(out, value);
  out += "\" ";
}

}  // namespace

std::string ResponseText(const wafdmessage::SearchIPResponse& resp) {
  std::string out;
  for (const auto& found : resp.ips()) {
    out += "ips { ";
    if (found.has_ip()) appendString(out, "ip", found.ip());
    if (found.has_category()) {
      out += "category: ";
      out += wafdmessage::IpCategory_Name(found.category());
      out += ' ';
    }
    appendUnknown(out, found.unknown_fields());
    out += "} ";
  }
  if (resp.has_error()) appendString(out, "error", resp.error());
  appendUnknown(out, resp.unknown_fields());
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string MissingFields(const wafdmessage::SearchIPResponse& resp) {
  std::string out;
  auto add = [&out](int i, std::string_view field) {
    fmt::format_to(std::back_inserter(out), "{}ips[{}].{}", out.empty() ? "" : ", ", i, field);
  };
  for (int i = 0; i < resp.ips_size(); ++i) {
    if (!resp.ips(i).has_ip()) add(i, "ip");
    if (!resp.ips(i).has_category()) add(i, "category");
  }
  return out;
}

}  // namespace zlk::iplist
