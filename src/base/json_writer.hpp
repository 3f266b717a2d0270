// A compact JSON writer whose output is fixed to the byte: no white space, decimal
// integers, and strings escaped the way the statistics service has always received them
// (<, > and & as \u003c, \u003e, \u0026; U+2028/U+2029 escaped; each invalid UTF-8 byte
// as \ufffd), so that a document can be embedded in HTML without harm.
// Thread-safety: a JsonWriter is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zlk {

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next object member.
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // A complete JSON value that the caller has already written in this form.
  void Raw(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

}  // namespace zlk
