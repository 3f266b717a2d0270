// What the serving loop needs to know of one protocol: how its requests are framed, the
// deadlines a waiting connection keeps, and what a worker does with a whole request.
// A waiting connection costs a descriptor and a few hundred bytes in the loop, never a
// thread: a worker sees a connection only while it has a whole request (or the error that
// ended the wait) to act on.
// Thread-safety: the functions are called from the loop, the accept tasks and the workers
// at once, each time for a different connection; they must not share mutable state.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "net/conn.hpp"

namespace zlk::net {

// What becomes of a connection once its request has been handled.
enum class Next {
  kWait,   // back to the loop, to wait for its next request
  kClose,  // done: the server closes it
  kHold,   // kept by the handler, which ends it later with ConnServer::Release
  kSlow,   // handling it waits on a slow peer: Service::slow takes it, off the serving workers
};

struct Service {
  // The most bytes one request may take; the loop never keeps more for a connection.
  size_t maxBytes = 4096;
  // The most bytes one read takes; 0 for maxBytes.
  size_t readChunk = 0;
  // At accept, on the accept task: sets the connection's deadlines. False ends the
  // connection at once (after whatever reply the function wrote). None: accept all.
  std::function<bool(Conn&)> accepted;
  // Before each wait for a request, the first included: sets the read deadline at which
  // the wait ends. None: the deadline stays as it is.
  std::function<void(Conn&)> waiting;
  // Given the bytes received so far (`before` of them known not to hold a whole request)
  // and whether the peer's stream has ended: 0 while no whole request is there, else the
  // length of the request (what follows it is dropped), or an error that ends the wait.
  std::function<Result<size_t>(std::string_view got, size_t before, bool ended)> frame;
  // On a worker: a whole request, or the error that ended the wait (the read deadline,
  // IsTimeout; the peer's end, EndOfStream(); a framing or connection error).
  std::function<Next(const std::shared_ptr<Conn>& conn, const Result<std::string_view>& request)> handle;
  // A whole request `handle` returned Next::kSlow for, handled again on a worker of the
  // loop's small pool for requests that wait on a peer (ServeLoop::Options::slowWorkers),
  // so no serving worker ever waits on one. When that pool is full it runs at once on the
  // serving worker with `crowded` set and must then answer without the wait. None, or
  // kSlow returned from here: the connection ends.
  std::function<Next(const std::shared_ptr<Conn>& conn, std::string_view request, bool crowded)> slow;
  // The most connections of this protocol that wait for a request at once; 0 for no
  // bound. One more ends the wait of the one that has waited longest (its handler gets an
  // error with ErrorCode::kBusy), so connections that send nothing never keep out one
  // that does.
  size_t maxWaiting = 0;
};

}  // namespace zlk::net
