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

namespace {

common::Error handleDataPacket(const Request& r, Scratch& s) {
  r.Log->Debugf("received DataPacket from {}", r.SrcAddr);
  // Decoded in place: the frame's data stays in the read loop's buffer.
  if (common::Error err = s.channelData.Decode(r.Buff)) {
    return common::Error::Wrapf(err, "failed to create channel data from packet: {}", err);
  }
  if (common::Error err = handleChannelData(r, s.channelData)) {
    return common::Error::Wrapf(err, "unable to handle ChannelData from {}: {}", r.SrcAddr, err);
  }
  return {};
}

common::Error handleTURNPacket(const Request& r, Scratch& s) {
  r.Log->Debug("handleTURNPacket");
  // The message gets its own copy of the datagram (into storage the read
  // loop reuses), so values taken from it do not depend on the buffer.
  stun::Message& m = s.in;
  if (common::Error err = m.Write(r.Buff)) {
    return common::Error::Wrapf(err, "failed to create stun message from packet: {}", err);
  }
  auto handler = getMessageHandler(m.Type.Class, m.Type.Method);
  if (!handler) {
    return common::Error::Wrapf(handler.error(), "unhandled STUN packet {}-{} from {}: {}", m.Type.Method,
                                m.Type.Class, r.SrcAddr, handler.error());
  }
  if (common::Error err = (*handler)(r, m)) {
    return common::Error::Wrapf(err, "failed to handle {}-{} from {}: {}", m.Type.Method, m.Type.Class, r.SrcAddr,
                                err);
  }
  return {};
}

}  // namespace

common::Error HandleRequest(const Request& r) {
  if (r.Log->Enabled(logging::LogLevel::kDebug)) {
    r.Log->Debugf("received {} bytes of udp from {} on {}", r.Buff.size(), r.SrcAddr, r.Conn->LocalAddr());
  }
  if (r.Buffers == nullptr) {
    Scratch local;
    Request withScratch = r;
    withScratch.Buffers = &local;
    return HandleRequest(withScratch);
  }
  if (proto::IsChannelData(r.Buff)) return handleDataPacket(r, *r.Buffers);
  return handleTURNPacket(r, *r.Buffers);
}

common::Result<Handler> getMessageHandler(stun::MessageClass c, stun::Method method) {
  if (c == stun::ClassIndication) {
    if (method == stun::MethodSend) return &handleSendIndication;
    return common::Fail(common::Error::Wrapf(errUnexpectedMethod, "unexpected method: {}", method));
  }
  if (c == stun::ClassRequest) {
    if (method == stun::MethodBinding) return &handleBindingRequest;
    if (method == stun::MethodAllocate) return &handleAllocateRequest;
    if (method == stun::MethodRefresh) return &handleRefreshRequest;
    if (method == stun::MethodCreatePermission) return &handleCreatePermissionRequest;
    if (method == stun::MethodChannelBind) return &handleChannelBindRequest;
    return common::Fail(common::Error::Wrapf(errUnexpectedMethod, "unexpected method: {}", method));
  }
  return common::Fail(common::Error::Wrapf(errUnexpectedClass, "unexpected class: {}", c));
}

common::Error handleBindingRequest(const Request& r, stun::Message& m) {
  r.Log->Debugf("received BindingRequest from {}", r.SrcAddr);
  auto src = allocation::AddrIPPort(r.SrcAddr);
  if (!src) return src.error();
  Scratch local;
  const stun::XORMappedAddress mapped(src->ip, src->port);
  return buildAndSend(*r.Conn, r.SrcAddr, scratchOf(r, local).out,
                      buildMsg(m.TransactionID, stun::BindingSuccess, mapped, stun::Fingerprint));
}

}  // namespace turn::server
