// What a failed login costs the stock alternative: pam_faillock's "preauth" and
// "authfail" run in-process through libpam, as sshd would run them, timed per attempt.
// The PAM stack is read from a private configuration directory (pam_start_confdir) and
// the tally files go to a private directory (the module's dir= option), so nothing on
// the host changes. The tally keeps its steady state under a brute-force run: deny=10,
// so the file holds the last ten failures and the account stays locked.
//
// With a module path, an agent's socket and its key file it also times the same failed
// login through pam_zelkora.so ("check", a password module that refuses, "failed")
// against that agent, through the same libpam in the same run.
//
// usage: zlk_faillock_harness WORK_DIR [ATTEMPTS [MODULE SOCKET KEY_FILE]]
//        prints one JSON line
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Answers every prompt with an empty text: nobody types a password here.
int converse(int n, const pam_message** msg, pam_response** resp, void*) {
  auto* r = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (r == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF || msg[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      r[i].resp = strdup("");
    }
  }
  *resp = r;
  return PAM_SUCCESS;
}

// libpam sleeps after a failure (about two seconds, to slow down guessing); a delay
// function of our own replaces that sleep, leaving only the bookkeeping to time.
void noDelay(int, unsigned, void*) {}

struct Timing {
  double meanUs = 0, p50Us = 0, p99Us = 0;
};

// Runs `attempts` authentications of `user` through the stack named `service`, each on
// a handle of its own as sshd makes one per login (libpam keeps per-handle data that
// grows with every call, so reusing one handle would time libpam, not the module).
bool timeStack(const std::string& confdir, const char* service, const char* user, int attempts, Timing& t) {
  pam_conv conv{converse, nullptr};
  std::vector<double> us;
  us.reserve(static_cast<size_t>(attempts));
  for (int i = 0; i < attempts + attempts / 10; ++i) {  // the first tenth warms up
    pam_handle_t* pamh = nullptr;
    if (pam_start_confdir(service, user, &conv, confdir.c_str(), &pamh) != PAM_SUCCESS) return false;
    void (*delay)(int, unsigned, void*) = noDelay;
    pam_set_item(pamh, PAM_FAIL_DELAY, reinterpret_cast<const void*>(delay));
    auto t0 = std::chrono::steady_clock::now();
    (void)pam_authenticate(pamh, PAM_SILENT);
    auto t1 = std::chrono::steady_clock::now();
    pam_end(pamh, PAM_AUTH_ERR);
    if (i >= attempts / 10) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  t.meanUs = sum / static_cast<double>(us.size());
  t.p50Us = us[us.size() / 2];
  t.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zlk_faillock_harness WORK_DIR [ATTEMPTS [MODULE SOCKET KEY_FILE]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int attempts = argc > 2 ? std::atoi(argv[2]) : 5000;
  const passwd* pw = getpwuid(getuid());  // pam_faillock ignores accounts that do not exist
  if (pw == nullptr || attempts < 10) return 2;
  const std::string tally = dir + "/tally";
  if (std::system(("mkdir -p '" + tally + "'").c_str()) != 0) return 1;
  const std::string opts = " dir=" + tally + " deny=10 fail_interval=900 unlock_time=600 even_deny_root";
  std::ofstream(dir + "/bench-faillock") << "auth required pam_faillock.so preauth" << opts << "\n"
                                         << "auth [default=die] pam_faillock.so authfail" << opts << "\n";
  // The same dispatch with no bookkeeping, to show what libpam itself costs.
  std::ofstream(dir + "/bench-deny") << "auth required pam_deny.so\n";

  // pam_zelkora's place in the same login: "required" (not "requisite") so that, as with
  // faillock's preauth above, the failure is reported even once the account is locked.
  const bool zelkora = argc > 5;
  if (zelkora) {
    const std::string module = argv[3];
    const std::string zopts = std::string(" socket=") + argv[4] + " key_file=" + argv[5];
    std::ofstream(dir + "/bench-zelkora") << "auth required " << module << " check" << zopts << "\n"
                                          << "auth [success=1 default=ignore] pam_deny.so\n"
                                          << "auth [default=die] " << module << " failed" << zopts << "\n";
  }

  Timing faillock, deny, zlk;
  if (!timeStack(dir, "bench-faillock", pw->pw_name, attempts, faillock) ||
      !timeStack(dir, "bench-deny", pw->pw_name, attempts, deny) ||
      (zelkora && !timeStack(dir, "bench-zelkora", pw->pw_name, attempts, zlk))) {
    std::fprintf(stderr, "pam_start_confdir failed\n");
    return 1;
  }
  std::printf(
      "{\"attempts\":%d,\"faillock_mean_us\":%.1f,\"faillock_p50_us\":%.1f,\"faillock_p99_us\":%.1f,"
      "\"pam_deny_mean_us\":%.1f",
      attempts, faillock.meanUs, faillock.p50Us, faillock.p99Us, deny.meanUs);
  if (zelkora) {
    std::printf(",\"zelkora_mean_us\":%.1f,\"zelkora_p50_us\":%.1f,\"zelkora_p99_us\":%.1f", zlk.meanUs,
                zlk.p50Us, zlk.p99Us);
  }
  std::printf("}\n");
  return 0;
}
