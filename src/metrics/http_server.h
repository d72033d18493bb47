// Serves the metrics and the health probes over HTTP, on a thread of its own
// (not an io thread, so that it can report an io thread that is stuck):
// - `GET /metrics`: the exposition;
// - `GET /healthz`: 200 "ok" while every io thread has run a posted probe
//   within HTTPOptions::stuckAfter, else 503 naming the threads that have not;
// - `GET /readyz`: 200 "ready" while HTTPOptions::readiness says so, else 503
//   with its reason;
// HEAD of each gives the same head without the body; everything else gets an
// error status.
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
#include <thread>
#include <functional>
#include <string_view>

namespace metrics {

// What /readyz answers: whether new work is accepted, and if not, why (a
// short text that outlives the call, e.g. the literal "draining").
struct Readiness {
  bool ready = true;
  std::string_view reason{};
};

struct HTTPOptions {
  // From accepting a connection to having sent the answer; a client that
  // sends its request or reads the answer too slowly is cut off.
  std::chrono::milliseconds deadline{5000};
  // A request head (request line and fields) larger than this gets 431.
  size_t maxHeadBytes = 8 * 1024;
  // Connections served at once.
  size_t maxConnections = 8;
  // How often a probe is posted to every io thread, and how long a thread
  // may go without running one before /healthz reports it.
  std::chrono::milliseconds probeInterval{250};
  std::chrono::milliseconds stuckAfter{1000};
  // Asked at each /readyz, on the responder's thread: cheap and thread-safe.
  // Without it /readyz is not served (404).
  std::function<Readiness()> readiness{};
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

  // Stops listening, ends the open connections and the probes, and joins
  // the responder's thread. Idempotent; not from a readiness callback.
  void Close();

 private:
  struct State;

  explicit HTTPServer(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;  // runs state_'s io_context until Close
};

}  // namespace metrics
