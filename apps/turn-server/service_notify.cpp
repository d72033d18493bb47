/*
 * Tells the service manager about the program's state with single datagrams. ServiceNotifier takes
 * the socket name from the environment at first use and passes it to SendServiceState, which
 * builds the address, opens a socket, sends and closes it again. An empty name turns Notify into a
 * successful no-op, and a failed send is returned to the caller.
 */
#include "service_notify.h"

#include "std_log.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace app {

namespace {

std::string ErrnoText(int err) { return std::system_category().message(err); }

}  // namespace

common::Error SendServiceState(std::string_view socketName, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = socketName.starts_with('@');
  if (!abstract && !socketName.starts_with('/')) {
    return common::Error::Newf("NOTIFY_SOCKET \"{}\" is neither an absolute path nor an abstract name",
                               socketName);
  }
  // A path needs room for its terminating NUL; an abstract name has none.
  if (socketName.size() >= sizeof addr.sun_path + (abstract ? 1 : 0) || socketName.size() < 2) {
    return common::Error::Newf("NOTIFY_SOCKET \"{}\" is not a usable socket name", socketName);
  }
  // The size check above leaves room, and the zeroed structure supplies the NUL that ends a path.
  std::memcpy(addr.sun_path, socketName.data(), socketName.size());
  if (abstract) addr.sun_path[0] = '\0';
  // The length must be exact for an abstract name, where trailing NULs would count as part of it.
  // With sun_path at offset 2, "/run/n" gives 2 + 6 + 1 = 9 and "@ab" gives 2 + 3 = 5.
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Error::Newf("cannot open a notification socket: {}", ErrnoText(errno));
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&addr), addrLen);
  // Saved here because close may overwrite errno.
  const int sendErr = errno;
  ::close(fd);
  if (sent < 0) {
    return common::Error::Newf("cannot notify \"{}\": {}", socketName, ErrnoText(sendErr));
  }
  if (static_cast<size_t>(sent) != state.size()) {
    return common::Error::Newf("cannot notify \"{}\": short write", socketName);
  }
  return {};
}

std::string ServiceReloadingState() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 5 s and 250000000 ns give 5250000.
  const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1'000'000ULL +
                    static_cast<unsigned long long>(now.tv_nsec) / 1'000ULL;
  return fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec);
}

ServiceNotifier& ServiceNotifier::FromEnvironment() {
  // Read once, before any reload could change the environment (nothing
  // does), and kept for the life of the process.
  static auto* notifier = [] {
    const char* name = std::getenv("NOTIFY_SOCKET");
    // Not deleted, so the reference stays valid during static destruction too.
    return new ServiceNotifier(name ? name : "");
  }();
  return *notifier;
}

common::Error ServiceNotifier::Notify(std::string_view state) {
  if (!Active()) return {};
  common::Error err = SendServiceState(socketName_, state);
  // The exchange lets one thread log even if several fail at once.
  if (err && !failureLogged_.exchange(true)) {
    (void)StdLog().Output(fmt::format("service manager notification failed (not repeated): {}", err.Text()));
  }
  return err;
}

}  // namespace app
