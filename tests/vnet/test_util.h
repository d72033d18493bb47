// Helpers for the network tests: bounded reads and a recording logger.
#pragma once

#include "support/addr.h"
#include "support/bytes.h"
#include "support/capturing_logger.h"
#include "common/packet_conn.h"
#include "common/runtime.h"
#include "logging/logger.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vnet::testing {

// Reads one datagram, giving up after `within` (the read deadline is set).
inline common::ReadFromResult ReadWithin(const std::shared_ptr<common::PacketConn>& conn, std::span<uint8_t> buf,
                                         std::chrono::milliseconds within = std::chrono::milliseconds(2000)) {
  conn->SetReadDeadline(common::Clock::now() + within);
  auto r = common::RunSync(conn->ReadFrom(buf));
  conn->SetReadDeadline({});
  return r;
}

// Starts a read on the pool; the future is ready when it ends.
inline std::future<common::ReadFromResult> StartRead(const std::shared_ptr<common::PacketConn>& conn,
                                                     std::span<uint8_t> buf) {
  return asio::co_spawn(common::Executor(), conn->ReadFrom(buf), asio::use_future);
}

using testsupport::Bytes;
using testsupport::UDP;

using RecordingLogger = testsupport::CapturingLogger;

class RecordingFactory final : public logging::LoggerFactory {
 public:
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<logging::LeveledLogger> NewLogger(std::string_view) override { return log; }
};

}  // namespace vnet::testing
