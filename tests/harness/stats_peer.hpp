// The product's statistics service: the recording HTTP server on the port of the build's
// statistics address, in a network namespace of its own that the agent joins
// (AgentProcess::UseNetwork(NetnsFd())). It answers 200 "ok" unless told otherwise.
#pragma once

#include <memory>

#include "testing/http_server.hpp"

namespace zlk::e2e {

using StatsPeer = testing::RecordingHttpServer;

std::unique_ptr<StatsPeer> StatsPeerForAgent();

}  // namespace zlk::e2e
