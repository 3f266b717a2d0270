/*
 * Renders a lookup failure as text and wraps it in an Error whose kind follows the timeout flag.
 */
#include "rbl/lookup_error.hpp"

namespace zlk::rbl {

std::string LookupError::Text() const {
  std::string s = "lookup " + name;
  if (!server.empty()) s += " on " + server;
  return s + ": " + message;
}

Error LookupError::ToError() const {
  Error base = timeout ? Error::Timeout(Text()) : Error(Text());
  return base.WithDetail(*this, "rbl.LookupError");
}

}  // namespace zlk::rbl
