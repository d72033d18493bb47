// Reads arbitrary bytes as the request head of a metrics scrape or probe, arriving in
// two pieces, as the HTTP responder does.
#include "metrics/http_request.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says where the first piece ends.
  size_t split = data[0] % size;
  std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  split = split > all.size() ? all.size() : split;

  size_t whole = metrics::FindHeadEnd(all);
  if (whole > all.size()) std::abort();
  // Resuming after a first piece without an end finds the same end.
  if (metrics::FindHeadEnd(all.substr(0, split)) == 0 && metrics::FindHeadEnd(all, split) != whole) std::abort();
  // The paths of the responder; the path found must be one of them.
  static constexpr std::string_view kPaths[] = {"/metrics", "/healthz", "/readyz"};
  auto route = [](std::string_view head) {
    metrics::Routed r = metrics::RouteRequest(head, kPaths);
    if ((r.route == metrics::Route::kGet || r.route == metrics::Route::kHead) && r.path >= std::size(kPaths)) {
      std::abort();
    }
  };
  if (whole != 0) route(all.substr(0, whole));
  route(all);
  return 0;
}
