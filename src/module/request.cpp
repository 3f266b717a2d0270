#include "module/request.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <new>

#include "module/json_members.hpp"
#include "module/response.hpp"

namespace zlk::module {

namespace {

namespace dom = simdjson::dom;

// Above this size a request gets a parser of its own, so a stray large input does not
// leave a large buffer behind in the thread's reusable parser.
constexpr size_t kReusableLimit = 64 * 1024;

Error jsonError(std::string message) {
  return Error("json: " + std::move(message), "json.SyntaxError");
}

Error typeError(std::string_view member, std::string_view want, dom::element_type got) {
  std::string_view gotName;
  switch (got) {
    case dom::element_type::ARRAY: gotName = "array"; break;
    case dom::element_type::OBJECT: gotName = "object"; break;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: gotName = "number"; break;
    case dom::element_type::STRING: gotName = "string"; break;
    case dom::element_type::BOOL: gotName = "bool"; break;
    case dom::element_type::NULL_VALUE: gotName = "null"; break;
  }
  return Error(fmt::format("json: cannot read {} into member \"{}\" of type {}", gotName, member, want),
               "json.UnmarshalTypeError");
}

Status readString(std::string_view member, dom::element v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return Fail(typeError(member, "string", v.type()));
  out.assign(s);
  return Ok();
}

// A JSON integer that fits int64. Quoted numbers, fractions and exponents are refused
// (the parser types those as string or double); so are values above int64's range.
Result<int64_t> readInt(std::string_view member, dom::element v) {
  if (v.type() != dom::element_type::INT64) return Fail(typeError(member, "int64", v.type()));
  return v.get_int64().value_unsafe();
}

Status readHash(dom::element v, std::optional<std::vector<std::string>>& out) {
  dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return Fail(typeError("hash", "[]string", v.type()));
  std::vector<std::string> list;
  list.reserve(arr.size());
  for (dom::element item : arr) {
    std::string_view s;
    if (item.get_string().get(s) != simdjson::SUCCESS) return Fail(typeError("hash", "string", item.type()));
    list.emplace_back(s);
  }
  out = std::move(list);
  return Ok();
}

Status readMember(Request& r, std::string_view key, dom::element v) {
  if (key == "type") return readString(key, v, r.Type);
  if (key == "service") return readString(key, v, r.Service);
  if (key == "user") return readString(key, v, r.User);
  if (key == "host") return readString(key, v, r.Host);
  if (key == "sign") return readString(key, v, r.Sign);
  if (key == "hash") return readHash(v, r.Hash);
  if (key == "pwid") {
    // A hint, never a reason to refuse the login request: a malformed one is no identifier.
    std::string_view s;
    if (v.get_string().get(s) == simdjson::SUCCESS && s.size() == 16 &&
        s.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      r.Pwid.assign(s);
    }
    return Ok();
  }
  if (key == "timestamp" || key == "timeout") {
    auto n = readInt(key, v);
    if (!n) return Fail(n.error());
    if (key == "timestamp") {
      r.Timestamp = TimestampMS{*n};
    } else {
      r.Timeout = TimeoutMS{*n};
    }
  }
  return Ok();  // any other name: skipped with its value
}

simdjson::error_code parsePadded(std::string_view data, dom::parser& parser, std::string& scratch,
                                 dom::element& root) {
  // The parser reads up to SIMDJSON_PADDING bytes past the end: give it a padded copy.
  scratch.assign(data);
  scratch.resize(data.size() + simdjson::SIMDJSON_PADDING);
  return parser.parse(scratch.data(), data.size(), false).get(root);
}

Status parse(std::string_view data, dom::parser& parser, std::string& scratch, Request& out) {
  dom::element root;
  if (auto err = parsePadded(data, parser, scratch, root); err != simdjson::SUCCESS) {
    // The parser refuses the whole document for a number beyond its range, text that is
    // not UTF-8 or a lone surrogate anywhere in it; an unknown member is skipped whatever
    // it holds, so such a request is read again from its known members alone. A known
    // member that holds one of these is refused as before.
    std::optional<std::string> known = KnownMembersOnly(data, kRequestMemberNames);
    if (!known) return Fail(jsonError(simdjson::error_message(err)));
    if (err = parsePadded(*known, parser, scratch, root); err != simdjson::SUCCESS) {
      return Fail(jsonError(simdjson::error_message(err)));
    }
  }
  if (root.is_null()) return Ok();
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) {
    return Fail(Error("json: cannot read a non-object value into a request", "json.UnmarshalTypeError"));
  }
  // Members in document order, so a repeated name ends with its last occurrence.
  for (dom::key_value_pair member : obj) {
    if (member.value.is_null()) continue;
    if (auto s = readMember(out, member.key, member.value); !s) return s;
  }
  return Ok();
}

}  // namespace

std::string WithoutPasswordId(std::string_view data) {
  std::string out(data);
  for (size_t at = out.find("\"pwid\""); at != std::string::npos; at = out.find("\"pwid\"", at + 6)) {
    size_t i = at + 6;
    while (i < out.size() &&
           (out[i] == ' ' || out[i] == ':' || out[i] == '\t' || out[i] == '\n' || out[i] == '\r'))
      ++i;
    if (i >= out.size() || out[i] != '"') continue;
    for (++i; i < out.size() && out[i] != '"' && out[i] != '\\'; ++i) out[i] = '*';
  }
  return out;
}

Status Request::UnmarshalJSON(std::string_view data) {
  Request out;
  try {
    Status s;
    if (data.size() <= kReusableLimit) {
      thread_local dom::parser parser;
      thread_local std::string scratch;
      s = parse(data, parser, scratch, out);
    } else {
      dom::parser parser;
      std::string scratch;
      s = parse(data, parser, scratch, out);
    }
    if (!s) return s;
  } catch (const std::bad_alloc&) {
    return Fail(jsonError("out of memory"));
  }
  *this = std::move(out);
  return Ok();
}

std::string Request::MarshalJSON() const {
  std::string out;
  out.reserve(128 + Type.size() + Service.size() + User.size() + Host.size() + Sign.size());
  out += "{\"type\":";
  AppendJsonString(out, Type);
  out += ",\"service\":";
  AppendJsonString(out, Service);
  out += ",\"user\":";
  AppendJsonString(out, User);
  out += ",\"host\":";
  AppendJsonString(out, Host);
  out += ",\"hash\":";
  if (!Hash) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < Hash->size(); ++i) {
      if (i > 0) out += ',';
      AppendJsonString(out, (*Hash)[i]);
    }
    out += ']';
  }
  out += ",\"timestamp\":";
  out += Timestamp ? std::to_string(Timestamp->value) : "null";
  out += ",\"timeout\":";
  out += Timeout ? std::to_string(Timeout->value) : "null";
  out += ",\"sign\":";
  AppendJsonString(out, Sign);
  out += '}';
  return out;
}

}  // namespace zlk::module
