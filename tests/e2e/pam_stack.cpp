/*
 * Builds a throwaway PAM configuration and password list in a temporary directory, then runs the
 * driver program against it as a child process. The constructor writes the service file from the
 * options, AddUser and SetText change the files between logins, and Run turns the driver's printed
 * lines and exit status into a Login. The files are read afresh by each driver process, so a
 * change counts from the next Run.
 */
#include "e2e/pam_stack.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

namespace zlk::e2e {

std::string PamModulePath() {
  return ZLK_PAM_MODULE;
}

PamStack::PamStack(const std::string& options, const std::string& service, bool authtok)
    : options_(options), service_(service), authtok_(authtok) {
  std::filesystem::create_directories(ConfDir());
  dir_.Write("pam.d/" + service_, Text());
  dir_.Write("passdb", "");
}

// A refused "check" ends the stack at once (requisite). A right password jumps over one line
// (success=1), past "failed", to pam_permit; a wrong one is ignored and falls into "failed", whose
// default=die ends the login. Without authtok there is no password line, so each login that passes
// "check" reaches "failed". "success" is sent from the account phase.
std::string PamStack::Text() const {
  const std::string z = PamModulePath();
  const std::string password = authtok_ ? "auth [success=1 default=ignore] " + PasswordModule() + "\n" : "";
  return "auth requisite " + z + " check " + options_ + "\n" + password + "auth [default=die] " + z +
         " failed " + options_ + "\n" + "auth optional pam_permit.so\n" + "account required " + z +
         " success " + options_ + "\n" + "session optional pam_permit.so\n";
}

std::string PamStack::PasswordModule() const {
  // pam_exec asks for the password, keeps it in PAM_AUTHTOK and hands it to the checker.
  return "pam_exec.so expose_authtok quiet " ZLK_PAM_CHECK_PASSWORD " " + PassDb();
}

// Replaces only the file: Text() still returns the generated stack, so a caller can build on it.
void PamStack::SetText(const std::string& text) {
  dir_.Write("pam.d/" + service_, text);
}

void PamStack::AddUser(const std::string& user, const std::string& password) {
  passdb_ += user + "\t" + password + "\n";
  dir_.Write("passdb", passdb_);
  chmod(PassDb().c_str(), 0600);
}

Login PamStack::Run(const std::string& user, const std::string& password, const std::string& rhost,
                    const std::string& devLog) const {
  Login login;
  std::vector<std::string> args = {ZLK_PAM_DRIVER, ConfDir(), service_, user, password, rhost};
  if (!devLog.empty()) args.push_back(devLog);
  std::vector<char*> argv;
  // These pointers refer into args, which must not grow after this loop.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return login;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Without this the parent would hold a write end itself and read would never see end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  // Bounded: a module that hangs past every limit fails the test instead of blocking it.
  const auto limit = start + std::chrono::seconds(30);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      // A killed driver is still reaped below and reports exit 137 (128 + 9).
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  login.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  login.took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("error: ")) login.errors.push_back(line.substr(7));
    if (line.starts_with("prompt: ")) login.prompts.push_back(line.substr(8));
    if (line.starts_with("auth ")) login.auth = std::stoi(line.substr(5));
    if (line.starts_with("account ")) login.account = std::stoi(line.substr(8));
  }
  return login;
}

}  // namespace zlk::e2e
