// Serves the metrics over HTTP on the runtime's io_context: `GET /metrics`
// answers with the exposition, everything else with an error status.
//
// Scrapers are outside input, so every connection is bounded: one deadline
// for the whole exchange (head in, answer out), a limit on the size of the
// request head, and a cap on connections open at once (beyond it a new
// connection gets 503 and is closed). Each connection answers one request and
// closes ("Connection: close"). The work per scrape is a few microseconds of
// summing and formatting, so the relay never waits on it.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "metrics/metrics.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace metrics {

struct HTTPOptions {
  // From accepting a connection to having sent the answer; a client that
  // sends its request or reads the answer too slowly is cut off.
  std::chrono::milliseconds deadline{5000};
  // A request head (request line and fields) larger than this gets 431.
  size_t maxHeadBytes = 8 * 1024;
  // Connections served at once.
  size_t maxConnections = 8;
};

class HTTPServer {
 public:
  // Listens on `address` ("host:port", an IP literal host, IPv6 in brackets;
  // port 0 lets the system choose) and serves `source`'s exposition. Fails
  // with "listen tcp <address>: <reason>".
  static common::Result<std::unique_ptr<HTTPServer>> Listen(std::string_view address,
                                                            std::shared_ptr<const Metrics> source,
                                                            HTTPOptions options = {});

  // Closes, as Close does.
  ~HTTPServer();

  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The address it listens on (with the chosen port).
  common::Addr LocalAddr() const;

  // Stops listening and ends the open connections. Idempotent; returns at
  // once, the connections' tasks finish on the io threads.
  void Close();

 private:
  struct State;

  explicit HTTPServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace metrics
