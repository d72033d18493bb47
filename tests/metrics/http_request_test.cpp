/*
 * Table tests for the two steps of reading an HTTP request. FindHeadEnd tells where the head stops
 * in the bytes received so far, with 0 meaning that more are needed, and RouteRequest turns a
 * complete head into a verdict plus the index of the matched path. Both are called on plain
 * strings, so no socket is involved. Each failure prints the input that caused it.
 */
#include "metrics/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace metrics {
namespace {

TEST(HTTPRequestTest, FindHeadEnd) {
  struct Case {
    std::string data;
    size_t end;
  };
  // The end is the offset just past the blank line: 21 bytes of request line, 2 of CRLF, 9 for the
  // Host line and 2 for the empty line give 34. Bytes after it do not move it, and bare LF line
  // ends count as well.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 34},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\nextra", 34},
      {"GET /metrics HTTP/1.1\n\n", 23},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r", 0},
      {"GET /metrics HTTP/1.1\r\n", 0},
      // Empty lines before the request line are not its end.
      {"\r\n\r\n\n", 0},
      {"\r\nGET / HTTP/1.1\r\n\r\n", 20},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FindHeadEnd(c.data), c.end) << c.data;

  // Resuming after earlier pieces finds the same end, also when the
  // terminator straddles the pieces.
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
  for (size_t scanned = 0; scanned < head.size(); ++scanned) {
    // Resuming at an offset presumes that no end was found before it, so this is asserted first.
    // At 33 the prefix stops after "\r\n\r" and only the last "\n" is new, so the search has to
    // take earlier bytes into account.
    ASSERT_EQ(FindHeadEnd(std::string_view(head).substr(0, scanned)), 0u);
    EXPECT_EQ(FindHeadEnd(head, scanned), head.size()) << scanned;
  }
}

TEST(HTTPRequestTest, RouteRequest) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    Route route;
  };
  // The rows also fix which verdict wins when several apply: syntax first, then version, method
  // and path. "PRI * HTTP/2.0" is a bad version despite its unknown method, and "DELETE /x" is a
  // refused method despite its unknown path. The row with a NUL needs the s suffix, since a plain
  // literal would end at that byte.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9641\r\nAccept: text/plain\r\n\r\n", Route::kGet},
      {"GET /metrics HTTP/1.0\r\n\r\n", Route::kGet},
      {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", Route::kGet},
      {"\r\nGET /metrics HTTP/1.1\n\n", Route::kGet},
      {"GET http://127.0.0.1:9641/metrics HTTP/1.1\r\n\r\n", Route::kGet},
      {"GET /metrics HTTP/1.1\r\nX-Empty:\r\nX-Bin: \xc3\xa9\t\r\n\r\n", Route::kGet},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", Route::kHead},

      {"GET / HTTP/1.1\r\n\r\n", Route::kNotFound},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", Route::kNotFound},
      {"GET /Metrics HTTP/1.1\r\n\r\n", Route::kNotFound},
      {"GET /%6detrics HTTP/1.1\r\n\r\n", Route::kNotFound},
      {"GET http://host HTTP/1.1\r\n\r\n", Route::kNotFound},
      {"GET * HTTP/1.1\r\n\r\n", Route::kNotFound},

      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Route::kMethodNotAllowed},
      {"get /metrics HTTP/1.1\r\n\r\n", Route::kMethodNotAllowed},
      {"DELETE /x HTTP/1.1\r\n\r\n", Route::kMethodNotAllowed},

      {"GET /metrics HTTP/2.0\r\n\r\n", Route::kBadVersion},
      {"PRI * HTTP/2.0\r\n\r\n", Route::kBadVersion},

      {"garbage\r\n\r\n", Route::kBadRequest},
      {"GET /metrics\r\n\r\n", Route::kBadRequest},
      {"GET  /metrics HTTP/1.1\r\n\r\n", Route::kBadRequest},
      {"GET /metrics HTTP/1.1 \r\n\r\n", Route::kBadRequest},
      {"GET /met rics HTTP/1.1\r\n\r\n", Route::kBadRequest},
      {"GET /metrics HTTP/1.10\r\n\r\n", Route::kBadRequest},
      {"GET /metrics http/1.1\r\n\r\n", Route::kBadRequest},
      {"G(T /metrics HTTP/1.1\r\n\r\n", Route::kBadRequest},
      {"GET metrics HTTP/1.1\r\n\r\n", Route::kBadRequest},
      {"GET ftp://h/metrics HTTP/1.1\r\n\r\n", Route::kBadRequest},
      {"GET /metrics\x01 HTTP/1.1\r\n\r\n", Route::kBadRequest},
      {"GET /metrics HTTP/1.1\r\nNo colon here\r\n\r\n", Route::kBadRequest},
      {"GET /metrics HTTP/1.1\r\nHost : a\r\n\r\n", Route::kBadRequest},
      {"GET /metrics HTTP/1.1\r\n: empty name\r\n\r\n", Route::kBadRequest},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", Route::kBadRequest},
      {"GET /metrics HTTP/1.1\r\nX: a\rb\r\n\r\n", Route::kBadRequest},
      {"GET /metrics HTTP/1.1\r\nX: a\0b\r\n\r\n"s, Route::kBadRequest},
      // A malformed head is refused whatever its method or path.
      {"POST /x HTTP/1.1\r\nbad\r\n\r\n", Route::kBadRequest},
  };
  const std::string_view metricsOnly[] = {"/metrics"};
  for (const auto& c : cases) EXPECT_EQ(RouteRequest(c.head, metricsOnly).route, c.route) << c.head;
}

// Several paths: the one asked for is named by its index, whatever the method.
TEST(HTTPRequestTest, RouteRequestAmongPaths) {
  // The order matters: the expected indexes below are positions in this array.
  const std::string_view paths[] = {"/metrics", "/healthz", "/readyz"};
  struct Case {
    std::string head;
    Route route;
    size_t path;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\n\r\n", Route::kGet, 0},
      {"GET /healthz HTTP/1.1\r\n\r\n", Route::kGet, 1},
      {"HEAD /readyz?verbose HTTP/1.1\r\n\r\n", Route::kHead, 2},
      {"GET http://127.0.0.1:9641/readyz HTTP/1.1\r\n\r\n", Route::kGet, 2},
      {"GET /healthz/ HTTP/1.1\r\n\r\n", Route::kNotFound, 0},
      {"POST /healthz HTTP/1.1\r\n\r\n", Route::kMethodNotAllowed, 0},
  };
  for (const auto& c : cases) {
    Routed r = RouteRequest(c.head, paths);
    EXPECT_EQ(r.route, c.route) << c.head;
    // The index is compared only for served requests; the 0 in the other rows is a filler.
    if (c.route == Route::kGet || c.route == Route::kHead) {
      EXPECT_EQ(r.path, c.path) << c.head;
    }
  }
  // With no paths offered, a well-formed GET still gets a verdict, and it is not found.
  EXPECT_EQ(RouteRequest("GET /metrics HTTP/1.1\r\n\r\n", {}).route, Route::kNotFound);
}

}  // namespace
}  // namespace metrics
