// Readiness notifications to the service manager (systemd's Type=notify):
// the documented datagram protocol of sd_notify(3), spoken directly so the
// program needs no libsystemd. Without NOTIFY_SOCKET in the environment
// (started by hand, by a script, by Type=simple) nothing is sent.
#pragma once

#include "common/error.h"

#include <atomic>
#include <string>
#include <string_view>

namespace app {

// Sends `state` ("READY=1", newline-separated assignments) as one datagram
// on a new AF_UNIX datagram socket to `socketName`: an absolute path, or '@'
// followed by a name in the abstract namespace. Never blocks: a full queue
// is an error.
common::Error SendServiceState(std::string_view socketName, std::string_view state);

// The state strings the program sends. RELOADING=1 carries the monotonic
// clock in microseconds, which systemd >= 253 requires for
// Type=notify-reload and older versions ignore.
inline constexpr std::string_view kServiceReady = "READY=1";
inline constexpr std::string_view kServiceStopping = "STOPPING=1";
std::string ServiceReloadingState();

// One notification socket for the life of the process.
class ServiceNotifier {
 public:
  // From NOTIFY_SOCKET; unset or empty makes a notifier that sends nothing.
  static ServiceNotifier& FromEnvironment();

  // `socketName` as for SendServiceState; empty: send nothing.
  explicit ServiceNotifier(std::string socketName) : socketName_(std::move(socketName)) {}
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool Active() const { return !socketName_.empty(); }

  // Sends `state` when active. A failure is logged on standard error the
  // first time only (a manager that stopped listening would otherwise be
  // named at every reload) and returned; the server carries on either way.
  common::Error Notify(std::string_view state);

 private:
  std::string socketName_;
  std::atomic<bool> failureLogged_{false};
};

// The program's notifications, through the environment's notifier: READY=1
// once every listener is open and again after each reload, RELOADING=1
// before a reload (SIGHUP), STOPPING=1 when a stop signal came.
inline void NotifyReady() { (void)ServiceNotifier::FromEnvironment().Notify(kServiceReady); }
inline void NotifyReloading() { (void)ServiceNotifier::FromEnvironment().Notify(ServiceReloadingState()); }
inline void NotifyStopping() { (void)ServiceNotifier::FromEnvironment().Notify(kServiceStopping); }

}  // namespace app
