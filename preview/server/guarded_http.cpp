#include "preview/server/guarded_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::preview {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set while a request is handled on this thread: its connection ends after
// the answer.
thread_local bool t_close_after_answer = false;
// A connection refused beyond the limit, its answer sent, whose client
// may still be sending: what arrives is dropped until `end`, until it is
// quiet until `quiet_end`, or `dropped` passes the bound, then it closes.
struct Lingering {
  int sock;
  Clock::time_point end;
  Clock::time_point quiet_end;
  std::size_t dropped = 0;
};
// Set on the thread that refuses connections beyond the limit: the
// connections it refused that linger.
thread_local std::vector<Lingering>* t_lingering = nullptr;

// Milliseconds until `deadline`, at most `cap` (0 when past).
int WaitMs(Clock::time_point deadline, milliseconds cap) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, milliseconds{0}, cap).count());
}

bool Poll(int sock, short events, int timeout_ms) {
  pollfd entry{sock, events, 0};
  int result = 0;
  do {
    result = ::poll(&entry, 1, timeout_ms);
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

// An answer written straight to the socket, without waiting for room: for
// connections refused before the library reads them.
void SendPlainAnswer(int sock, const char* status, const std::string& message) {
  const std::string body = "{\"error\":\"" + message + "\"}";
  const std::string answer = std::string("HTTP/1.1 ") + status +
                             "\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
                             "Connection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  static_cast<void>(::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
}

void CloseSocket(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

// Closes a connection whose request was answered without reading all of
// it: the answer is sent (write side shut), and what the client still sends
// (the rest of a body it is in the middle of sending) is read and dropped,
// up to `max_bytes`, until it closes, stops sending for `stall`, or
// `within` has passed. Closing with unread bytes resets the connection and
// destroys the answer before the client, still sending, reads it.
void CloseUnread(int sock, std::size_t max_bytes, milliseconds within, milliseconds stall,
                 const std::function<bool()>& stopping) {
  ::shutdown(sock, SHUT_WR);
  const Clock::time_point end = Clock::now() + within;
  Clock::time_point quiet_end = Clock::now() + stall;
  std::array<char, 65536> sink{};
  std::size_t dropped = 0;
  while (!stopping() && dropped <= max_bytes) {
    const int wait = WaitMs(std::min(end, quiet_end), milliseconds{50});
    if (wait == 0) break;
    if (!Poll(sock, POLLIN, wait)) continue;
    const ssize_t got = ::recv(sock, sink.data(), sink.size(), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (got > 0) {
      dropped += static_cast<std::size_t>(got);
      quiet_end = Clock::now() + stall;
    }
  }
  ::close(sock);
}

void AddressOf(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int result = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                          : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  if (result != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    if (inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size()) != nullptr) ip = text.data();
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof v6);
    if (inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size()) != nullptr) ip = text.data();
    port = ntohs(v6.sin6_port);
  }
}

// The socket as the library reads and writes it, with the deadlines of one
// request at a time. Reads go through a small buffer: the library reads the
// head a byte at a time.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int sock, const ConnectionLimits& limits) : sock_(sock), limits_(limits) {}

  // A request's head is in the socket's buffer: its body may come until
  // request_time from now; its answer's deadline is set by its first byte.
  void StartRequest() {
    read_deadline_ = Clock::now() + limits_.request_time;
    answering_ = false;
  }
  bool Buffered() const { return begin_ < end_; }
  // A read failed (its deadline passed, or the socket's): what follows on
  // the connection is the rest of a body, not a request.
  bool CutOff() const { return cut_off_; }

  bool is_readable() const override {
    return Buffered() || Poll(sock_, POLLIN, WaitMs(read_deadline_, limits_.stall_time));
  }
  bool is_writable() const override { return Poll(sock_, POLLOUT, WaitMs(write_deadline(), limits_.stall_time)); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!Buffered()) {
      if (!is_readable()) {
        cut_off_ = true;
        return -1;
      }
      const ssize_t got = ::recv(sock_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (got < 0) cut_off_ = true;
      if (got <= 0) return got == 0 ? 0 : -1;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!answering_) {
      answering_ = true;
      write_deadline_ = Clock::now() + limits_.answer_time;
    }
    std::size_t sent = 0;
    while (sent < size) {
      if (!is_writable()) return -1;
      const ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) return -1;
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  Clock::time_point write_deadline() const { return answering_ ? write_deadline_ : Clock::now() + limits_.answer_time; }

  int sock_;
  const ConnectionLimits& limits_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Clock::time_point read_deadline_ = Clock::now();
  Clock::time_point write_deadline_ = Clock::now();
  bool answering_ = false;
  bool cut_off_ = false;
};

enum class Head { kComplete, kTooLarge, kTooSlow, kClosed };

// Waits, looking at the socket's buffer without taking from it, until it
// holds a whole head (up to its blank line) within the limits. Each wait is
// for more bytes than are there already (SO_RCVLOWAT), so a slow client
// costs no busy loop.
Head WaitForHead(int sock, const ConnectionLimits& limits, const std::function<bool()>& stopping) {
  const Clock::time_point deadline = Clock::now() + limits.head_time;
  std::vector<char> peeked(limits.max_head_bytes + 1);
  const auto set_low_mark = [sock](int bytes) {
    static_cast<void>(::setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes));
  };
  Head result = Head::kTooSlow;
  int low_mark = 1;
  while (!stopping()) {
    const int wait = WaitMs(deadline, milliseconds{50});
    if (wait == 0) break;
    set_low_mark(low_mark);
    if (!Poll(sock, POLLIN, wait)) continue;
    const ssize_t got = ::recv(sock, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got <= 0) {
      result = Head::kClosed;
      break;
    }
    const std::string_view head(peeked.data(), static_cast<std::size_t>(got));
    std::size_t end = head.find("\r\n\r\n");
    if (end == std::string_view::npos) end = head.find("\n\n");
    const std::string_view lines = end == std::string_view::npos ? head : head.substr(0, end);
    // The request line, the headers, and their ends.
    if (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) > limits.max_header_lines) {
      result = Head::kTooLarge;
      break;
    }
    if (end != std::string_view::npos && end + 4 <= limits.max_head_bytes + 2) {
      result = Head::kComplete;
      break;
    }
    if (head.size() > limits.max_head_bytes) {
      result = Head::kTooLarge;
      break;
    }
    low_mark = static_cast<int>(got) + 1;
  }
  set_low_mark(1);
  return result;
}

// One pass over the lingering connections: waits up to `wait` for any to
// have bytes, drops what arrived, and closes those that ended (closed by
// the client, quiet, past their time or their bound).
void DropWhatArrives(std::vector<Lingering>& lingering, std::size_t max_bytes, milliseconds stall, milliseconds wait) {
  std::vector<pollfd> entries;
  entries.reserve(lingering.size());
  for (const Lingering& l : lingering) entries.push_back({l.sock, POLLIN, 0});
  int ready = 0;
  do {
    ready = ::poll(entries.data(), entries.size(), static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  std::array<char, 65536> sink{};
  const Clock::time_point now = Clock::now();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lingering.size(); ++i) {
    Lingering l = lingering[i];
    bool ended = now >= l.end || now >= l.quiet_end;
    if (!ended && entries[i].revents != 0) {
      const ssize_t got = ::recv(l.sock, sink.data(), sink.size(), MSG_DONTWAIT);
      if (got > 0) {
        l.dropped += static_cast<std::size_t>(got);
        l.quiet_end = now + stall;
      }
      ended =
          got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || l.dropped > max_bytes;
    }
    if (ended) {
      ::close(l.sock);
    } else {
      lingering[kept++] = l;
    }
  }
  lingering.resize(kept);
}

// One thread per connection, up to `limit` at once; threads stay for the
// next connections. Connections beyond the limit go to one thread that
// answers them without reading and lets each linger (their answers sent,
// what their clients still send dropped, within `linger`, up to `limit`
// of them at once, the oldest closed first) so that a client still sending
// reads the answer rather than a reset connection.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  ConnectionThreads(std::size_t limit, std::size_t linger_bytes, milliseconds linger, milliseconds stall)
      : limit_(limit), linger_bytes_(linger_bytes), linger_(linger), stall_(stall), refuser_([this] { Refuse(); }) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    const std::lock_guard lock(mutex_);
    if (open_ >= limit_) {
      refused_.push_back(std::move(fn));
      refused_ready_.notify_one();
      return;
    }
    ++open_;
    jobs_.push_back(std::move(fn));
    if (idle_ >= jobs_.size()) {
      ready_.notify_one();
    } else {
      threads_.emplace_back([this] { Work(); });
    }
  }

  void shutdown() override {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_all();
    refused_ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    refuser_.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      --open_;
    }
  }

  void Refuse() {
    std::vector<Lingering> lingering;
    t_lingering = &lingering;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (lingering.empty()) refused_ready_.wait(lock, [this] { return stopping_ || !refused_.empty(); });
      if (stopping_ && refused_.empty()) break;
      if (!refused_.empty()) {
        std::function<void()> job = std::move(refused_.front());
        refused_.pop_front();
        lock.unlock();
        job(); // answers, then lingers (GuardedHttpServer::process_and_close_socket)
        if (lingering.size() > limit_) {
          ::close(lingering.front().sock);
          lingering.erase(lingering.begin());
        }
        for (Lingering& l : lingering) {
          if (l.end == Clock::time_point{}) {
            l.end = Clock::now() + linger_;
            l.quiet_end = Clock::now() + stall_;
          }
        }
      } else {
        lock.unlock();
        DropWhatArrives(lingering, linger_bytes_, stall_, milliseconds{10});
      }
      lock.lock();
    }
    for (const Lingering& l : lingering) ::close(l.sock);
  }

  const std::size_t limit_;
  const std::size_t linger_bytes_;
  const milliseconds linger_;
  const milliseconds stall_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable refused_ready_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> refused_;
  std::vector<std::thread> threads_;
  std::size_t open_ = 0; // connections queued or served
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::thread refuser_;
};

} // namespace

GuardedHttpServer::GuardedHttpServer(const ConnectionLimits& limits) : limits_(limits) {
  new_task_queue = [this] {
    return new ConnectionThreads(limits_.max_connections, limits_.max_head_bytes + (std::size_t{1} << 20),
                                 limits_.refused_linger, std::min(limits_.stall_time, milliseconds{500}));
  };
  // The library's own timeouts (on the accepted socket) match the stream's.
  const auto stall = std::chrono::duration_cast<std::chrono::seconds>(limits_.stall_time).count();
  set_read_timeout(stall);
  set_write_timeout(stall);
  set_keep_alive_max_count(limits_.requests_per_connection);
}

void GuardedHttpServer::CloseAfterAnswer() { t_close_after_answer = true; }

void GuardedHttpServer::WidenBacklog() {
  static_cast<void>(::listen(svr_sock_, static_cast<int>(limits_.max_connections)));
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  if (t_lingering != nullptr) {
    SendPlainAnswer(sock, "503 Service Unavailable", "busy: too many connections; try again");
    ::shutdown(sock, SHUT_WR);
    t_lingering->push_back({sock, {}, {}});
    return true;
  }
  const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
  DeadlineStream stream(sock, limits_);
  for (std::size_t served = 0; served < limits_.requests_per_connection && !stopping(); ++served) {
    // The next request's first byte, within idle_time; a client that sends
    // more than one request before its answer (pipelining) is not served on.
    if (stream.Buffered()) break;
    const Clock::time_point idle_end = Clock::now() + limits_.idle_time;
    bool arrived = false;
    while (!arrived && !stopping() && Clock::now() < idle_end) {
      arrived = Poll(sock, POLLIN, WaitMs(idle_end, milliseconds{50}));
    }
    if (!arrived) break;
    const Head head = WaitForHead(sock, limits_, stopping);
    if (head == Head::kTooLarge) {
      SendPlainAnswer(sock, "431 Request Header Fields Too Large", "the request's head is too large");
      break;
    }
    if (head == Head::kTooSlow) {
      SendPlainAnswer(sock, "408 Request Timeout", "the request's head came too slowly");
      break;
    }
    if (head != Head::kComplete) break;
    stream.StartRequest();
    t_close_after_answer = false;
    bool closed = false;
    const bool last = served + 1 == limits_.requests_per_connection;
    const bool ok = process_request(stream, last, closed, nullptr);
    if (t_close_after_answer) {
      t_close_after_answer = false;
      // At most a body the server would have taken, and its head.
      const std::size_t most = payload_max_length_ > SIZE_MAX - limits_.max_head_bytes
                                   ? SIZE_MAX
                                   : payload_max_length_ + limits_.max_head_bytes;
      // A client that has stopped sending (a refused request of a browser
      // keeping the connection) is let go after a short quiet.
      CloseUnread(sock, most, limits_.request_time, std::min(limits_.stall_time, milliseconds{2000}), stopping);
      return true;
    }
    if (!ok || closed || stream.CutOff()) break;
  }
  CloseSocket(sock);
  return true;
}

} // namespace kestrune::preview
