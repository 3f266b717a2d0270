// sshd's stand-in password. For an account that does not exist (or root where root may not
// log in with a password), OpenSSH does not hand PAM the typed password but a fixed junk
// text of the same length, so the time a PAM stack takes tells nothing. Fingerprinted, it
// would make every wrong password of one length the same attempt: a bot guessing account
// names would barely move the counters.
// Thread-safety: pure function.
#pragma once

namespace zlk::pam {

// True when `password` is the text OpenSSH's fake_password() makes for a password of its
// length: "\b\n\r\177INCORRECT" repeated and cut to that length. No one types a backspace,
// a line feed, a carriage return and a delete in a row; the empty password is not one.
bool IsSshdFakePassword(const char* password);

}  // namespace zlk::pam
