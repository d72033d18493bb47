// The handlers of the STUN and TURN methods, called by the dispatch on the
// read loop that received the datagram. Each sends its own answers (error
// responses included) and returns the cause of a failure for the read loop
// to log.
#pragma once

#include "common/error.h"
#include "stun/message.h"
#include "turn/proto/channel_data.h"
#include "turn/server/request.h"

#include <chrono>

namespace turn::server {

using Handler = common::Error (*)(const Request& r, stun::Message& m);

// The handler for a message's class and method, or "unexpected method: <m>"
// or "unexpected class: <c>".
common::Result<Handler> getMessageHandler(stun::MessageClass c, stun::Method method);

common::Error handleBindingRequest(const Request& r, stun::Message& m);
common::Error handleAllocateRequest(const Request& r, stun::Message& m);
common::Error handleRefreshRequest(const Request& r, stun::Message& m);
common::Error handleCreatePermissionRequest(const Request& r, stun::Message& m);
common::Error handleSendIndication(const Request& r, stun::Message& m);
common::Error handleChannelBindRequest(const Request& r, stun::Message& m);
common::Error handleChannelData(const Request& r, const proto::ChannelData& c);

// Default allocation lifetime (RFC 5766 section 6.2), also used for a
// requested lifetime at or above kMaxAllocationLifetime.
inline constexpr std::chrono::seconds kDefaultAllocationLifetime{600};
inline constexpr std::chrono::seconds kMaxAllocationLifetime{3600};

// The lifetime a request asks for: its LIFETIME when that is below an hour
// (zero included), else the default of 600 s.
std::chrono::nanoseconds allocationLifeTime(const stun::Message& m);

// The request's scratch messages (the read loop's, or `local`).
inline Scratch& scratchOf(const Request& r, Scratch& local) { return r.Buffers ? *r.Buffers : local; }

}  // namespace turn::server
