// cpp-httplib's server with every connection bounded, so that no client
// can starve the server or make it hold memory:
//  - each connection has a thread of its own, up to max_connections at
//    once; one more is answered 503 without reading it, and what its
//    client still sends (its head, a body) is dropped for refused_linger
//    (up to 1 MiB, until it is quiet for half a second) before it closes,
//    so that the client reads the answer, not a reset; slow clients never
//    hold up the others;
//  - a request's head (request line and headers) is looked at in the
//    socket's buffer before the library reads it: more than max_head_bytes
//    or max_header_lines is answered 431, and a head not complete within
//    head_time of its first byte 408, so the library only ever parses a
//    whole, small head;
//  - the library reads and writes through a stream with deadlines: the
//    body within request_time of the head, the answer within answer_time of
//    its first byte, and no read or write waits more than stall_time for
//    progress; a body cut off ends its connection after the answer (what
//    follows is the rest of the body, never a request);
//  - a connection carries at most requests_per_connection requests, with at
//    most idle_time between them.
// Bodies are bounded by the routes (content length checked before a byte
// is read); see server.cpp. A request answered without reading its body
// (CloseAfterAnswer) has the rest of its body read and dropped, up to the
// payload limit and within request_time, so the client, still sending,
// gets the answer rather than a reset connection.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace kestrune::preview {

struct ConnectionLimits {
  std::size_t max_connections = 64;
  std::size_t max_head_bytes = std::size_t{16} << 10;
  std::size_t max_header_lines = 64;
  std::chrono::milliseconds head_time{10'000};
  std::chrono::milliseconds request_time{60'000};
  std::chrono::milliseconds answer_time{60'000};
  std::chrono::milliseconds stall_time{10'000};
  std::chrono::milliseconds idle_time{5'000};
  std::size_t requests_per_connection = 100;
  std::chrono::milliseconds refused_linger{2'000};
};

class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(const ConnectionLimits& limits = {});

  // The connection of the request being handled on this thread ends after
  // its answer: for answers sent without reading the request's body.
  static void CloseAfterAnswer();

  // After a bind: connections waiting to be accepted may number
  // max_connections (the library's own backlog is 5, and a burst beyond it
  // waits for the client's retry, a second or more).
  void WidenBacklog();

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
};

} // namespace kestrune::preview
