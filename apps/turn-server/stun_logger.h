// A datagram socket wrapper that prints every STUN message it reads or
// writes to standard output, one line each:
//   "Inbound STUN: Binding request l=0 attrs=0 id=... \n"
//   "Outbound STUN: Binding success response l=44 attrs=3 id=... \n"
#pragma once

#include "common/packet_conn.h"

#include <memory>
#include <span>

namespace app {

class stunLogger final : public common::PacketConn {
 public:
  explicit stunLogger(std::shared_ptr<common::PacketConn> conn) : conn_(std::move(conn)) {}

  // Prints the datagram read when it is a STUN message, before returning it.
  asio::awaitable<common::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  // Prints a STUN message after it was written successfully.
  common::IoResult WriteTo(std::span<const uint8_t> data, const common::Addr& to) override;

  common::Error Close() override { return conn_->Close(); }
  common::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::Error SetDeadline(common::Deadline t) override { return conn_->SetDeadline(t); }
  common::Error SetReadDeadline(common::Deadline t) override { return conn_->SetReadDeadline(t); }
  common::Error SetWriteDeadline(common::Deadline t) override { return conn_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<common::PacketConn> conn_;
};

// Writes "<direction><message text> \n" to standard output in one write when
// `data` decodes as a STUN message; prints nothing otherwise.
void PrintSTUN(std::string_view direction, std::span<const uint8_t> data);

}  // namespace app
