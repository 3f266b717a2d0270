// pam_check_password PASSDB: the password check of the test PAM stacks, run by pam_exec
// with expose_authtok. pam_exec asks for the password, keeps it in PAM_AUTHTOK (as
// pam_unix does) and writes it to standard input; the account is in PAM_USER. Exits 0
// when PASSDB has the line "<account>\t<password>", 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  const char* user = std::getenv("PAM_USER");
  if (argc != 2 || user == nullptr) return 2;
  std::string password((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!password.empty() && (password.back() == '\0' || password.back() == '\n')) password.pop_back();
  std::ifstream db(argv[1]);
  const std::string want = std::string(user) + "\t" + password;
  for (std::string line; std::getline(db, line);) {
    if (line == want) return 0;
  }
  return 1;
}
