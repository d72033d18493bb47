// Reading the head of an HTTP/1.x request (RFC 9112), as much of it as the
// metrics and probe endpoints need: where the head ends, whether it is well formed, and
// what to answer.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace metrics {

// The length of the request head in `data`, its closing empty line included,
// or 0 while that line has not arrived. Lines end with CRLF or a bare LF
// (RFC 9112 section 2.2 lets a recipient accept the latter). `scanned` says
// that an earlier call found no end in the first `scanned` bytes, so a head
// that arrives in pieces is not searched again from the start.
size_t FindHeadEnd(std::string_view data, size_t scanned = 0);

enum class Route {
  kGet,               // GET of a served path: 200 with its answer
  kHead,              // HEAD of it: the same head, no body
  kNotFound,          // GET or HEAD of another path: 404
  kMethodNotAllowed,  // any other method: 405
  kBadRequest,        // not a well-formed request head: 400
  kBadVersion,        // a request of an HTTP version other than 1.x: 505
};

struct Routed {
  Route route = Route::kBadRequest;
  size_t path = 0;  // for kGet and kHead: the index of the path asked for
};

// Judges a complete request head (as delimited by FindHeadEnd). The request
// line must be `method SP target SP HTTP/d.d`, every field line `name: value`
// with a token name and no control characters; obsolete line folding is
// refused (RFC 9112 section 5.2). Field values are not interpreted. The path
// of an origin-form or absolute-form target is compared with each of
// `paths`, byte for byte; a query is ignored.
Routed RouteRequest(std::string_view head, std::span<const std::string_view> paths);

}  // namespace metrics
