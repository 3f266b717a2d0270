/*
 * Appends JSON tokens straight to one string and places commas from a stack with one flag per open
 * container. Each value or key first passes through beforeValue; closing a container only pops its
 * flag. Nothing checks the nesting, so the caller must pair every Begin with its End.
 */
#include "base/json_writer.hpp"

#include <charconv>

#include "base/json_string.hpp"

namespace zlk {

namespace {

template <class T>
void appendDecimal(std::string& out, T v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void JsonWriter::beforeValue() {
  // The comma was settled when the key was written, so its value takes none.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A top-level value has no container and needs no comma.
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  empty_.push_back(true);
}

void JsonWriter::EndObject() {
  out_ += '}';
  empty_.pop_back();
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  empty_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ += ']';
  empty_.pop_back();
}

void JsonWriter::Key(std::string_view name) {
  beforeValue();
  AppendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  appendDecimal(out_, v);
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  appendDecimal(out_, v);
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
}

}  // namespace zlk
