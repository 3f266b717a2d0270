// Texts of an IP-list response for trace lines and errors, written out by hand: the
// message code is built for the lite protobuf runtime, which has no text format and no
// field paths, and these texts must read exactly as the full runtime wrote them.
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "proto/zido.pb.h"

namespace zlk::iplist {

// The message on one line as the full runtime's ShortDebugString gives it: known fields
// in field-number order, then the fields this build does not know, as they came.
std::string ResponseText(const wafdmessage::SearchIPResponse& resp);

// The required fields that are missing, "ips[0].ip, ips[1].category", as the full
// runtime's InitializationErrorString gives them.
std::string MissingFields(const wafdmessage::SearchIPResponse& resp);

}  // namespace zlk::iplist
