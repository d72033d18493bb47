// A datagram socket wrapper that prints every STUN message it reads or
// writes, one line each, to an output (the program's standard output queue):
//   "Inbound STUN: Binding request l=0 attrs=0 id=... \n"
//   "Outbound STUN: Binding success response l=44 attrs=3 id=... \n"
#pragma once

#include "common/packet_conn.h"
#include "logging/queued_writer.h"
#include "logging/writer.h"

#include <chrono>
#include <memory>
#include <span>

namespace app {

class stunLogger final : public common::PacketConn, public common::BatchReader {
 public:
  stunLogger(std::shared_ptr<common::PacketConn> conn, std::shared_ptr<logging::Writer> out)
      : conn_(std::move(conn)), out_(std::move(out)), batch_(conn_->Batch()) {}

  // Prints the datagram read when it is a STUN message, before returning it.
  asio::awaitable<common::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  // Prints a STUN message after it was written successfully.
  common::IoResult WriteTo(std::span<const uint8_t> data, const common::Addr& to) override;

  common::Error Close() override { return conn_->Close(); }
  common::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::Error SetDeadline(common::Deadline t) override { return conn_->SetDeadline(t); }
  common::Error SetReadDeadline(common::Deadline t) override { return conn_->SetReadDeadline(t); }
  common::Error SetWriteDeadline(common::Deadline t) override { return conn_->SetWriteDeadline(t); }

  // The wrapped socket's batch path, when it has one, printing as ReadFrom
  // does: each datagram's line just before it is handed on.
  common::BatchReader* Batch() override { return batch_ ? this : nullptr; }
  asio::any_io_executor GetExecutor() const override { return batch_->GetExecutor(); }
  asio::awaitable<common::Error> ReadEach(size_t maxSize, common::DatagramFn fn) override;

 private:
  std::shared_ptr<common::PacketConn> conn_;
  std::shared_ptr<logging::Writer> out_;
  common::BatchReader* const batch_;  // conn_'s, or null
};

// Writes "<direction><message text> \n" to `out` in one Write when `data`
// decodes as a STUN message; prints nothing otherwise.
void PrintSTUN(logging::Writer& out, std::string_view direction, std::span<const uint8_t> data);

// The program's standard output: trace lines and log lines go through this
// one bounded queue (kTraceQueueBytes) to a writer thread, so a reader that
// stops reading never stalls the server; lines that find it full are dropped
// and reported as "trace: dropped N lines". Created on first use, never
// destroyed. Its Dropped() counts the lines lost.
inline constexpr size_t kTraceQueueBytes = 256 * 1024;
// Lines trickling in are written (and wake the writer thread) at most once
// per this time; a line reaches standard output at most this much later.
inline constexpr std::chrono::milliseconds kTraceGather{10};
std::shared_ptr<logging::QueuedWriter> TraceOutput();

}  // namespace app
