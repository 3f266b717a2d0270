// pam_driver: one login through the real libpam with a private configuration directory,
// as pamtester does it but without /etc/pam.d:
//   pam_driver CONFDIR SERVICE USER PASSWORD RHOST [DEVLOG]
// It runs pam_authenticate and, when that succeeds, pam_acct_mgmt, answers password
// prompts with PASSWORD and prints each prompt ("prompt: ...") and each message the modules
// show ("error: ...", "info: ...") and then "auth <code>" and "account <code>" (PAM return codes). With
// DEVLOG it first gives itself a private /dev whose "log" leads to that socket, so syslog
// records land with the test (root and mount namespaces needed).
#include <sched.h>
#include <security/pam_appl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* gPassword = "";

int converse(int n, const pam_message** msgs, pam_response** out, void*) {
  auto* resp = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (resp == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON:
        std::printf("prompt: %s\n", msgs[i]->msg);
        resp[i].resp = strdup(gPassword);
        break;
      case PAM_ERROR_MSG: std::printf("error: %s\n", msgs[i]->msg); break;
      default: std::printf("info: %s\n", msgs[i]->msg); break;
    }
  }
  *out = resp;
  return PAM_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: pam_driver CONFDIR SERVICE USER PASSWORD RHOST [DEVLOG]\n");
    return 2;
  }
  if (argc == 7) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 || symlink(argv[6], "/dev/log") != 0) {
      std::perror("pam_driver: private /dev");
      return 2;
    }
  }
  gPassword = argv[4];
  pam_conv conv{converse, nullptr};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start_confdir(argv[2], argv[3], &conv, argv[1], &pamh);
  if (rc != PAM_SUCCESS) {
    std::fprintf(stderr, "pam_start_confdir: %d\n", rc);
    return 2;
  }
  if (argv[5][0] != '\0') pam_set_item(pamh, PAM_RHOST, argv[5]);
  rc = pam_authenticate(pamh, 0);
  std::printf("auth %d\n", rc);
  if (rc == PAM_SUCCESS) {
    rc = pam_acct_mgmt(pamh, 0);
    std::printf("account %d\n", rc);
  }
  pam_end(pamh, rc);
  return 0;
}
