// The host product's IP-list service, from its protocol: one SearchIPRequest frame in and
// one SearchIPResponse frame out per connection, each frame a 2-byte big-endian length and
// a protobuf message. Each address gets the category scripted for it (the default
// category otherwise, "not found" unless set); the peer can also answer with a service
// error, hang or send garbage.
// Thread-safety: the setters and accessors are safe from any thread while it serves.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/unix_peer.hpp"

namespace zlk::testing {

class IPListPeer {
 public:
  enum class Mode { kAnswer, kServiceError, kHang, kGarbage };
  // Category numbers as the service sends them.
  enum Category { kNotFound = 0, kBlack = 1, kWhite = 2, kGray = 3, kGraySplash = 4 };

  explicit IPListPeer(const std::string& path);
  ~IPListPeer();

  void SetCategory(const std::string& ip, Category c);
  // The category of every address without one of its own.
  void SetDefaultCategory(Category c);
  void SetMode(Mode m);
  // The addresses asked for, one entry per request, in arrival order.
  std::vector<std::string> Requests();
  // The connections accepted so far.
  int Connections() const { return server_.Accepted(); }
  // Ends every exchange open now (those that hang included).
  void HangUp() { server_.HangUp(); }

 private:
  void serve(int fd);
  std::mutex mu_;
  Mode mode_ = Mode::kAnswer;                   // guarded by mu_
  Category default_ = kNotFound;                // guarded by mu_
  std::map<std::string, Category> categories_;  // guarded by mu_
  std::vector<std::string> requests_;           // guarded by mu_
  UnixServer server_;                           // last: its threads stop before the state goes
};

}  // namespace zlk::testing
