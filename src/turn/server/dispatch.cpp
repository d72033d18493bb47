#include "stun/attributes.h"
#include "stun/fingerprint.h"
#include "turn/allocation/addr_helpers.h"
#include "turn/proto/channel_data.h"
#include "turn/server/errors.h"
#include "turn/server/handlers.h"
#include "turn/server/request.h"

namespace turn::server {

common::Error sendErrResult(common::Error sendErr, common::Error cause) {
  if (!sendErr) return cause;
  return common::Error::Wrapf(errFailedToSendError, "failed to send error message {} {}", sendErr, cause);
}

void countAnswer(metrics::Metrics& m, stun::MessageType type) {
  const metrics::Method method = metrics::MethodFromStun(static_cast<uint16_t>(type.Method));
  if (type.Class == stun::ClassSuccessResponse) {
    m.RequestSucceeded(method);
  } else {
    m.RequestFailed(method, 0);
  }
}

namespace {

// A datagram that IsChannelData took for a ChannelData frame.
common::Error handleChannelDataPacket(const Request& r) {
  r.Log->Debugf("received DataPacket from {}", r.SrcAddr);
  // Decoded in place: the frame's data stays in the read loop's buffer.
  proto::ChannelData& frame = r.Buffers.channelData;
  if (common::Error err = frame.Decode(r.Buff)) {
    if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kMalformed);
    return explained(r, err, "failed to create channel data from packet: {}", err);
  }
  if (common::Error err = handleChannelData(r, frame)) {
    return explained(r, err, "unable to handle ChannelData from {}: {}", r.SrcAddr, err);
  }
  return {};
}

common::Error handleTURNPacket(const Request& r) {
  r.Log->Debug("handleTURNPacket");
  // The message gets its own copy of the datagram (into storage the read
  // loop reuses), so values taken from it do not depend on the buffer.
  stun::Message& m = r.Buffers.in;
  if (common::Error err = m.Write(r.Buff)) {
    if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kMalformed);
    return explained(r, err, "failed to create stun message from packet: {}", err);
  }
  auto handler = getMessageHandler(m.Type.Class, m.Type.Method);
  if (!handler) {
    if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kMalformed);
    const common::Error& kind = handler.error();
    if (kind == errUnexpectedClass) {
      return explained(r, kind, "unhandled STUN packet {}-{} from {}: {}: {}", m.Type.Method, m.Type.Class,
                       r.SrcAddr, kind, m.Type.Class);
    }
    return explained(r, kind, "unhandled STUN packet {}-{} from {}: {}: {}", m.Type.Method, m.Type.Class, r.SrcAddr,
                     kind, m.Type.Method);
  }
  if (common::Error err = (*handler)(r, m)) {
    return explained(r, err, "failed to handle {}-{} from {}: {}", m.Type.Method, m.Type.Class, r.SrcAddr, err);
  }
  return {};
}

}  // namespace

common::Error HandleRequest(const Request& r) {
  if (r.Log->Enabled(logging::LogLevel::kDebug)) {
    r.Log->Debugf("received {} bytes of udp from {} on {}", r.Buff.size(), r.SrcAddr, r.Conn->LocalAddr());
  }
  // RFC 5766 section 11: ChannelData starts with the bits 01, STUN with 00.
  // Only a frame with a number in 0x4000-0x7FFF and a length that fits is
  // taken for ChannelData; everything else is tried as STUN.
  if (proto::IsChannelData(r.Buff)) return handleChannelDataPacket(r);
  return handleTURNPacket(r);
}

// The errors are the fixed values (errUnexpectedClass, errUnexpectedMethod):
// the caller names the class or method when it explains the failure.
// Deviation: a message without a handler is never answered, only logged by
// the read loop; nor are unknown comprehension-required attributes answered
// with 420 (RFC 5389 section 7.3.1).
common::Result<Handler> getMessageHandler(stun::MessageClass c, stun::Method method) {
  if (c == stun::ClassIndication) {
    if (method == stun::MethodSend) return &handleSendIndication;
    return common::Fail(errUnexpectedMethod);
  }
  if (c == stun::ClassRequest) {
    if (method == stun::MethodBinding) return &handleBindingRequest;
    if (method == stun::MethodAllocate) return &handleAllocateRequest;
    if (method == stun::MethodRefresh) return &handleRefreshRequest;
    if (method == stun::MethodCreatePermission) return &handleCreatePermissionRequest;
    if (method == stun::MethodChannelBind) return &handleChannelBindRequest;
    return common::Fail(errUnexpectedMethod);
  }
  return common::Fail(errUnexpectedClass);
}

// Binding takes no credentials (RFC 5389 section 10), so there is nothing to
// check before the answer.
common::Error handleBindingRequest(const Request& r, stun::Message& m) {
  r.Log->Debugf("received BindingRequest from {}", r.SrcAddr);
  auto src = allocation::AddrIPPort(r.SrcAddr);
  if (!src) return src.error();
  const stun::XORMappedAddress mapped(src->ip, src->port);
  return sendResponse(r, buildMsg(m.TransactionID, stun::BindingSuccess, mapped, stun::Fingerprint));
}

}  // namespace turn::server
