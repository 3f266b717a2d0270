// One login as the replay plays it, and what a login policy made of it. A login is what
// the PAM module does: "check"; when the answer lets it go on, the password is verified
// (the script says whether it is right); then "failed" or "success". A policy sees the
// account, the address, the password text and the verdict of the password check, so a
// rule that needs more of the login (an identifier of the password, say) derives it here.
// Thread-safety: plain values and an interface used from one thread.
#pragma once

#include <cstdint>
#include <string>

namespace zlk::replay {

struct Login {
  int64_t atMs = 0;      // milliseconds since the start of the replayed day
  std::string account;   // PAM_USER
  std::string host;      // PAM_RHOST: the client address as text
  std::string password;  // what was typed
  bool correct = false;  // whether the password is the account's
};

enum class Verdict {
  kRefused,    // the check refused it: the password was never verified
  kFailed,     // verified and wrong
  kSucceeded,  // verified and right
};

// A login policy: the agent's own decision, or a model of another program's.
class Policy {
 public:
  virtual ~Policy() = default;
  // Plays one login at its time; logins come in time order.
  virtual Verdict Play(const Login& login) = 0;
};

}  // namespace zlk::replay
