/*
 * Serialises replies through AppendJsonString and keeps the two fixed ones in function-local
 * statics, which InitResponses builds early by calling both accessors.
 */
#include "module/response.hpp"

#include "base/json_string.hpp"

namespace zlk::module {

std::string Response::MarshalJSON() const {
  std::string out;
  // Braces, names and quotes take 26 bytes, leaving six for escapes before the string must grow.
  out.reserve(32 + Action.size() + Message.size());
  out += "{\"action\":";
  AppendJsonString(out, Action);
  out += ",\"message\":";
  AppendJsonString(out, Message);
  out += '}';
  return out;
}

const std::string& ResponseOK() {
  static const std::string reply = Response{std::string(kActionOK), ""}.MarshalJSON();
  return reply;
}

const std::string& ResponseFailure() {
  static const std::string reply = Response{std::string(kActionFailure), "Internal error"}.MarshalJSON();
  return reply;
}

void InitResponses() {
  (void)ResponseOK();
  (void)ResponseFailure();
}

}  // namespace zlk::module
