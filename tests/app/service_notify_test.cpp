// The readiness notifications to the service manager: one datagram per
// state on a path or abstract socket, nothing without a socket, and an
// error (never a crash or a block) when nobody listens or the name is bad.
#include "turn-server/service_notify.h"

#include "support/notify_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

namespace app {
namespace {

using namespace std::chrono_literals;
using testsupport::NotifySocket;

TEST(ServiceNotify, DeliversEachStateAsOneDatagram) {
  for (const auto kind : {NotifySocket::Kind::kPath, NotifySocket::Kind::kAbstract}) {
    NotifySocket manager(kind, ::testing::TempDir());
    ASSERT_TRUE(manager.ok()) << manager.name();
    ServiceNotifier notifier(manager.name());
    ASSERT_TRUE(notifier.Active());
    EXPECT_FALSE(notifier.Notify(kServiceReady)) << manager.name();
    EXPECT_EQ(manager.Recv(2s), "READY=1");
    EXPECT_FALSE(notifier.Notify(ServiceReloadingState()));
    const auto reloading = manager.Recv(2s);
    ASSERT_TRUE(reloading);
    EXPECT_TRUE(std::regex_match(*reloading, std::regex("RELOADING=1\nMONOTONIC_USEC=[1-9][0-9]*"))) << *reloading;
    EXPECT_FALSE(notifier.Notify(kServiceStopping));
    EXPECT_EQ(manager.Recv(2s), "STOPPING=1");
  }
}

// The monotonic time is the clock systemd compares against, in microseconds.
TEST(ServiceNotify, ReloadingCarriesTheMonotonicClock) {
  timespec before{}, after{};
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  const std::string state = ServiceReloadingState();
  ::clock_gettime(CLOCK_MONOTONIC, &after);
  const unsigned long long usec = std::stoull(state.substr(state.find('=', 12) + 1));
  EXPECT_GE(usec, static_cast<unsigned long long>(before.tv_sec) * 1'000'000 + before.tv_nsec / 1000);
  EXPECT_LE(usec, static_cast<unsigned long long>(after.tv_sec) * 1'000'000 + after.tv_nsec / 1000);
}

TEST(ServiceNotify, WithoutASocketNothingIsSent) {
  ServiceNotifier notifier("");
  EXPECT_FALSE(notifier.Active());
  EXPECT_FALSE(notifier.Notify(kServiceReady));
}

TEST(ServiceNotify, FailuresAreErrorsNamingTheSocket) {
  const std::string nobody = ::testing::TempDir() + "turn-notify-nobody-listens";
  const struct {
    std::string name, expected;
  } cases[] = {
      {nobody, nobody},
      {"@turn-notify-nobody-listens", "@turn-notify-nobody-listens"},
      {"relative/socket", "neither an absolute path nor an abstract name"},
      {"vsock:2:1234", "neither an absolute path nor an abstract name"},
      {"/" + std::string(200, 'x'), "not a usable socket name"},
      {"@", "not a usable socket name"},
  };
  for (const auto& c : cases) {
    ServiceNotifier notifier(c.name);
    const common::Error err = notifier.Notify(kServiceReady);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.expected), std::string::npos) << err.Text();
    // Each call still reports its failure (only the log line is once).
    EXPECT_TRUE(notifier.Notify(kServiceStopping)) << c.name;
  }
}

}  // namespace
}  // namespace app
