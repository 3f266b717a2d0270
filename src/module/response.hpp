// The agent's reply to the module. The two fixed replies are serialised once and shared read-only.
// Thread-safety: Response is a plain value; ResponseOK/ResponseFailure are immutable after
// their first use (InitResponses builds them at process start) and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json_string.hpp"

namespace zlk::module {

inline constexpr std::string_view kActionOK = "ZLK_OK";
inline constexpr std::string_view kActionFailure = "ZLK_FAILURE";
inline constexpr std::string_view kActionBlocked = "ZLK_BLOCKED";

struct Response {
  std::string Action;
  std::string Message;

  // {"action":"...","message":"..."} with no whitespace; cannot fail.
  std::string MarshalJSON() const;
};

// The serialised fixed replies: ZLK_OK with an empty message, and ZLK_FAILURE with
// "Internal error".
const std::string& ResponseOK();
const std::string& ResponseFailure();
// Builds both fixed replies; called once at process start, before any connection.
void InitResponses();

}  // namespace zlk::module
