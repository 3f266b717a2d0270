// A receiver of the steps of a decision as it is taken, so that an operator can be shown
// why a login would be refused by the very code that refuses it. Code on the login path
// takes a Trace pointer that is null there and costs one test per step.
// Thread-safety: a Trace is used by one task at a time.
#pragma once

#include <string>
#include <string_view>

namespace zlk {

class Trace {
 public:
  virtual ~Trace() = default;
  virtual void Step(std::string_view name, std::string detail) = 0;
};

}  // namespace zlk
