// A private PAM configuration around pam_zelkora.so and the logins driven through it with
// the real libpam (pam_driver), or through a real sshd. Nothing under /etc/pam.d is read.
// Thread-safety: one test thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace zlk::e2e {

struct Login {
  int auth = -1;                     // PAM code of pam_authenticate
  int account = -1;                  // PAM code of pam_acct_mgmt, -1 when not reached
  std::vector<std::string> errors;   // error messages shown to the user
  std::vector<std::string> prompts;  // what the user was asked for
  std::chrono::milliseconds took{0};
  int exit = -1;  // pam_driver's exit status: 0, or a sanitizer's finding in the module
};

// Where the test programs are; empty when the build did not find them.
std::string PamModulePath();

class PamStack {
 public:
  // The stack, in the manner of pam_faillock:
  //   auth     requisite                    pam_zelkora.so check   <options>
  //   auth     [success=1 default=ignore]   pam_exec.so expose_authtok pam_check_password
  //                                         (the password module; keeps PAM_AUTHTOK)
  //   auth     [default=die]                pam_zelkora.so failed  <options>
  //   auth     optional                     pam_permit.so
  //   account  required                     pam_zelkora.so success <options>
  // `options` go to every pam_zelkora.so line ("socket=... key_file=... timeout=...").
  // Without `authtok` there is no password module: no password is ever asked for, every
  // login fails, and "failed" finds PAM_AUTHTOK unset (as after a module that keeps the
  // password to itself).
  explicit PamStack(const std::string& options, const std::string& service = "zlk-test", bool authtok = true);

  // Adds an account with its password to the password module's database.
  void AddUser(const std::string& user, const std::string& password);
  const std::string& Service() const { return service_; }
  std::string ConfDir() const { return dir_.File("pam.d"); }
  std::string PassDb() const { return dir_.File("passdb"); }
  // The stack's text.
  std::string Text() const;
  // The password module as a line's module and arguments: pam_exec asking for the password
  // when no earlier module holds one (try_first_pass, in effect), checking it against the
  // password database.
  std::string PasswordModule() const;
  // Replaces the stack with `text` (which may use PamModulePath() and PasswordModule()).
  void SetText(const std::string& text);

  // One login with pam_driver; `devLog` as pam_driver's DEVLOG ("" for none).
  Login Run(const std::string& user, const std::string& password, const std::string& rhost,
            const std::string& devLog = "") const;

 private:
  testing::TempDir dir_;
  std::string options_;
  std::string service_;
  std::string passdb_;
  bool authtok_;
};

}  // namespace zlk::e2e
