// Test helper started by systemd-socket-activate: obtains the listeners for the paths
// given through a SocketKeeper, as the agent does, and reports through the sockets
// themselves what it got.
// Usage: activation_helper RUNTIME_DIR MODULE_PATH FTP_PATH
//   1. accepts on the module listener and writes "module <addr> env=<set|unset>\n";
//   2. accepts on the FTP listener and writes "ftp <addr>\n";
//   3. closes both, obtains the listeners again (as after a reload) and, on the new
//      module listener, writes "again <addr> <first debug line, or none>\n"; then closes
//      them, lets the keeper go and exits.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "net/socket_keeper.hpp"
#include "platform/systemd.hpp"

namespace {

using namespace zlk;

class RuntimeDirOverride : public platform::SystemdWrapper {
 public:
  RuntimeDirOverride(std::string dir) : SystemdWrapper(platform::LinuxSystemd()), dir_(std::move(dir)) {}
  std::string RuntimeDir() override { return dir_; }

 private:
  std::string dir_;
};

class Lines : public log::Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  bool IsTerminal() const override { return false; }
  std::mutex mu;
  std::vector<std::string> lines;
};

bool reply(const std::shared_ptr<net::Listener>& l, const std::string& text) {
  if (!l) return false;
  auto c = l->Accept();
  return c && (*c)->Write(text + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  RuntimeDirOverride systemd(argv[1]);
  platform::ScopedSystemd scoped(systemd);
  auto lines = std::make_shared<Lines>();
  log::SetOutput(lines);
  log::SetLevel(log::Level::Debug);
  std::string module = argv[2], ftp = argv[3];

  net::SocketKeeper keeper;
  auto first = keeper.Listeners({module, ftp});
  if (!first) return 3;
  const char* env = std::getenv("LISTEN_FDS");
  auto& m = (*first)[module];
  auto& f = (*first)[ftp];
  if (!reply(m, "module " + (m ? m->Addr() : "") + " env=" + (env ? "set" : "unset"))) return 4;
  if (!reply(f, "ftp " + (f ? f->Addr() : ""))) return 5;
  for (auto& [p, l] : *first) (void)l->Close();
  first->clear();

  auto again = keeper.Listeners({module, ftp});
  if (!again) return 6;
  std::string line = "none";
  {
    std::lock_guard lock(lines->mu);
    if (!lines->lines.empty()) line = lines->lines.front();
  }
  while (!line.empty() && line.back() == '\n') line.pop_back();
  auto& m2 = (*again)[module];
  if (!reply(m2, "again " + (m2 ? m2->Addr() : "") + " " + line)) return 7;
  for (auto& [p, l] : *again) (void)l->Close();
  keeper.Release();
  return 0;
}
