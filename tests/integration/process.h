// Test helpers that run the turn-server binary as a child process: start it
// with arguments (and extra environment), collect its standard output and
// standard error as they arrive, wait for text or for its exit with a bound,
// send it signals; plus starters that put a server, or coturn's echo peer, on
// a free UDP port and wait until it answers, and a plain HTTP GET (for the
// metrics endpoint).
#pragma once

#include "support/loopback_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace integration {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// How a child ended: an exit status or the signal that killed it.
struct ExitStatus {
  bool exited = false;
  int code = -1;    // exit status when `exited`
  int signal = 0;   // terminating signal otherwise
  bool timed_out = false;  // did not end in time; it was killed with SIGKILL
};

class Process {
 public:
  // Starts `path` with `args` (not including the program name); `env` entries
  // ("NAME=value") are added to (or override) the test's own environment.
  // With `stdout_paused` its standard output is not read until ResumeStdout
  // (or until it has ended): a pipe that fills up and blocks the writer.
  // Returns null when the process cannot be started.
  static std::unique_ptr<Process> Start(const std::string& path, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env = {}, bool stdout_paused = false) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]), ::close(out[1]);
      return nullptr;
    }

    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const auto& x : env) overridden |= x.substr(0, x.find('=')) == name;
      if (!overridden) env_s.emplace_back(entry);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The child starts with no blocked signals and default dispositions,
    // whatever the test process's threads have set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]), ::close(err[0]);
      return nullptr;
    }
    return std::unique_ptr<Process>(new Process(pid, out[0], err[0], stdout_paused));
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    if (reader_.joinable()) reader_.join();
    ::close(out_fd_);
    ::close(err_fd_);
  }

  pid_t pid() const { return pid_; }

  std::string Stdout() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Stderr() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Waits until standard output (or error) contains `text`; false on timeout
  // or when the stream ended without it.
  bool WaitForStdout(std::string_view text, Duration timeout = 10s) {
    return WaitFor([&] { return out_.find(text) != std::string::npos; }, timeout);
  }
  bool WaitForStderr(std::string_view text, Duration timeout = 10s) {
    return WaitFor([&] { return err_.find(text) != std::string::npos; }, timeout);
  }
  // Waits until `pred` holds for the standard output collected so far.
  bool WaitForStdoutMatch(const std::function<bool(const std::string&)>& pred, Duration timeout = 10s) {
    return WaitFor([&] { return pred(out_); }, timeout);
  }

  bool Signal(int sig) { return !status_ && ::kill(pid_, sig) == 0; }

  // Starts reading standard output (again); see Start.
  void ResumeStdout() { stdout_paused_ = false; }

  // Waits for the process to end, at most `timeout`; then kills it. Output
  // is complete when this returns (the pipes were drained to their end).
  ExitStatus Wait(Duration timeout = 10s) {
    if (status_) return *status_;
    ExitStatus st;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int raw = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    if (r == 0) {
      st.timed_out = true;
      ::kill(pid_, SIGKILL);
      r = ::waitpid(pid_, &raw, 0);
    }
    if (r == pid_) {
      if (WIFEXITED(raw)) {
        st.exited = true;
        st.code = WEXITSTATUS(raw);
      } else if (WIFSIGNALED(raw)) {
        st.signal = WTERMSIG(raw);
      }
    }
    status_ = st;
    // The child's ends of the pipes are closed now (unless it left children
    // behind); give the reader a bounded time to drain them.
    stdout_paused_ = false;
    WaitFor([&] { return done_; }, 5s);
    return st;
  }

  // True once the process has ended (reaps it without waiting).
  bool Exited() {
    if (status_) return true;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    ExitStatus st;
    if (WIFEXITED(raw)) st.exited = true, st.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) st.signal = WTERMSIG(raw);
    status_ = st;
    stdout_paused_ = false;
    WaitFor([&] { return done_; }, 5s);
    return true;
  }

 private:
  Process(pid_t pid, int out_fd, int err_fd, bool stdout_paused)
      : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), stdout_paused_(stdout_paused) {
    reader_ = std::thread([this] { ReadLoop(); });
  }

  void ReadLoop() {
    const std::array<int, 2> ends = {out_fd_, err_fd_};
    std::array<bool, 2> open = {true, true};
    std::array<pollfd, 2> fds{};
    char buf[4096];
    while (open[0] || open[1]) {
      // A paused or ended stream is left out (a negative descriptor), so
      // that its hang-up does not wake the loop again and again.
      for (size_t i = 0; i < fds.size(); ++i) {
        const bool skip = !open[i] || (i == 0 && stdout_paused_);
        fds[i] = {skip ? -1 : ends[i], POLLIN, 0};
      }
      int n = ::poll(fds.data(), fds.size(), stdout_paused_ ? 20 : 200);
      if (n < 0 && errno != EINTR) break;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          std::lock_guard lock(mu_);
          (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
          cv_.notify_all();
        } else if (got == 0 || errno != EINTR) {
          open[i] = false;
        }
      }
    }
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  template <typename Pred>
  bool WaitFor(Pred pred, Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred() || done_; }) && pred();
  }

  pid_t pid_;
  int out_fd_, err_fd_;
  std::atomic<bool> stdout_paused_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool done_ = false;
  std::optional<ExitStatus> status_;
  std::thread reader_;
};

// Runs the binary to its end (bounded) and returns its status and output.
struct RunResult {
  ExitStatus status;
  std::string out, err;
};
inline RunResult RunToEnd(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, Duration timeout = 10s) {
  auto p = Process::Start(path, args, env);
  if (!p) return {};
  RunResult r;
  r.status = p->Wait(timeout);
  r.out = p->Stdout();
  r.err = p->Stderr();
  return r;
}

// A port of `type` (SOCK_DGRAM, SOCK_STREAM) that was free on all IPv4
// interfaces a moment ago (bound to port 0 and closed again); another process
// may take it before we use it, so callers retry on a bind failure.
inline uint16_t FreePort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

inline uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }
inline uint16_t FreeTcpPort() { return FreePort(SOCK_STREAM); }

// A STUN Binding request (header only) with a random transaction ID.
inline std::vector<uint8_t> BindingRequest() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::vector<uint8_t> m = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) m.push_back(static_cast<uint8_t>(rng()));
  return m;
}

// True when `resp` is a Binding success response for `req`'s transaction.
inline bool IsBindingSuccessFor(const std::vector<uint8_t>& resp, const std::vector<uint8_t>& req) {
  return resp.size() >= 20 && resp[0] == 0x01 && resp[1] == 0x01 &&
         std::equal(req.begin() + 4, req.begin() + 20, resp.begin() + 4);
}

// Sends Binding requests to 127.0.0.1:`port`, 50 at most, 200 ms apart,
// until one is answered with success (true) or `p` has exited (false).
inline bool AnswersBinding(Process& p, uint16_t port) {
  testsupport::LoopbackUdpSocket probe;
  for (int i = 0; i < 50 && !p.Exited(); ++i) {
    auto req = BindingRequest();
    probe.SendTo(port, req);
    auto resp = probe.Recv(200ms);
    if (resp && IsBindingSuccessFor(*resp, req)) return true;
  }
  return false;
}

// GET `path` from 127.0.0.1:`port`; the whole answer (head and body), empty
// on failure. Bounded by socket timeouts.
inline std::string HttpGet(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[16384];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

inline std::string Body(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// A turn-server child listening on a loopback-reachable UDP port.
struct RunningServer {
  std::unique_ptr<Process> process;
  uint16_t port = 0;
};

// Starts `binary` (normally TURN_SERVER_BINARY) with `args` plus "-port" and
// a free port (written by `port_text`, decimal by default) and waits until it
// answers a Binding request. Picks another port when the chosen one was taken
// in between (the server then exits with its listener error). Returns a null
// process when no attempt succeeded. `stdout_paused` as in Process::Start.
inline RunningServer StartServer(const std::string& binary, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env = {},
                                 const std::function<std::string(uint16_t)>& port_text = nullptr,
                                 bool stdout_paused = false) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = FreeUdpPort();
    if (port == 0) continue;
    std::vector<std::string> all = args;
    all.push_back("-port");
    all.push_back(port_text ? port_text(port) : std::to_string(port));
    auto p = Process::Start(binary, all, env, stdout_paused);
    if (!p) return {};
    if (AnswersBinding(*p, port)) return {std::move(p), port};
    if (!p->Exited()) return {};  // running but not answering: give up
    if (p->Stderr().find("Failed to create TURN server listener") == std::string::npos) return {};
  }
  return {};
}

// coturn's turnutils_peer, an echo peer, on 127.0.0.1 or ::1.
struct RunningPeer {
  std::unique_ptr<Process> process;
  uint16_t port = 0;
};

// Starts `binary` (turnutils_peer) on a free port of 127.0.0.1 (of ::1 when
// `ipv6`) and waits, at most 5 s per attempt, until a datagram sent there
// comes back. It binds the port it is given and the next one; another pair
// is tried when it exits (one was taken). Returns a null process when no
// attempt succeeded.
inline RunningPeer StartEchoPeer(const std::string& binary = "/usr/bin/turnutils_peer", bool ipv6 = false) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = FreeUdpPort();
    if (port == 0 || port == 65535) continue;
    auto p = Process::Start(binary, {"-L", ipv6 ? "::1" : "127.0.0.1", "-p", std::to_string(port)});
    if (!p) return {};
    testsupport::LoopbackUdpSocket probe(ipv6);
    std::vector<uint8_t> ping(16);
    for (auto& b : ping) b = static_cast<uint8_t>(rng());
    for (int i = 0; i < 50 && !p->Exited(); ++i) {
      probe.SendTo(port, ping);
      auto echo = probe.Recv(100ms);
      if (echo && *echo == ping) return {std::move(p), port};
    }
    if (!p->Exited()) return {};  // running but not echoing: give up
  }
  return {};
}

}  // namespace integration
