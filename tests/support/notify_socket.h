// A stand-in for the service manager's notification socket: an AF_UNIX
// datagram socket bound to a fresh path under a directory (or to a name in
// the abstract namespace) that collects what a program sends to it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

class NotifySocket {
 public:
  enum class Kind { kPath, kAbstract };

  // `dir` holds the socket file for kPath; the name is unique per process
  // and instance.
  explicit NotifySocket(Kind kind, const std::string& dir = "/tmp/") {
    static int serial = 0;
    const std::string unique = "turn-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    name_ = kind == Kind::kPath ? dir + unique : "@" + unique;
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || name_.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    if (kind == Kind::kAbstract) addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() +
                                            (kind == Kind::kPath ? 1 : 0));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (bound_ && kind == Kind::kPath) path_ = name_;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return bound_; }
  // The value for NOTIFY_SOCKET.
  const std::string& name() const { return name_; }

  // The next datagram, or nothing within `timeout`.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string name_, path_;
};

}  // namespace testsupport
