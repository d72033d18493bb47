// Network namespaces for the XDP tests: two namespaces joined by veth pairs
// (198.18.0.0/15, the benchmarking range), UDP sockets in them, and the
// pass-through program the far ends need for XDP_TX. Shared by the fast
// path's tests and the program's.
#pragma once

#include "turn/xdp/channel_fast_path.skel.h"

#include "common/addr.h"
#include "common/ip.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace turn::xdp::netns_test {

using common::Addr;
using common::IP;
using Bytes = std::vector<uint8_t>;

// Runs a command; its exit status, and its output in `out` when given.
inline int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::array<char, 256> buf{};
  std::string text;
  while (fgets(buf.data(), buf.size(), p) != nullptr) text += buf.data();
  const int status = pclose(p);
  if (out != nullptr) *out = text;
  return status;
}

// Enters a named namespace (/run/netns/NAME) for this thread until destroyed.
class InNetns {
 public:
  explicit InNetns(const std::string& name) {
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = saved_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~InNetns() {
    if (entered_ && setns(saved_, CLONE_NEWNET) != 0) std::abort();  // never leave a test in the wrong namespace
    if (saved_ >= 0) close(saved_);
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool entered() const { return entered_; }

 private:
  int saved_ = -1;
  bool entered_ = false;
};

inline sockaddr_in toSockaddr(const Addr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  std::memcpy(&sa.sin_addr, a.ip.bytes().data(), 4);
  return sa;
}

struct Datagram {
  Bytes data;
  Addr from;
};

// A UDP socket bound to ip:0 in the namespace current when it is made.
class Socket {
 public:
  explicit Socket(const IP& ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto sa = toSockaddr(Addr::UDP(ip, 0));
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = Addr::UDP(ip, ntohs(sa.sin_port));
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  const Addr& addr() const { return addr_; }

  // IP options on what it sends from now on (none: empty).
  void SetIPOptions(const Bytes& options) const {
    ASSERT_EQ(setsockopt(fd_, IPPROTO_IP, IP_OPTIONS, options.data(), static_cast<socklen_t>(options.size())), 0);
  }

  void SendTo(const Bytes& b, const Addr& to) const {
    auto sa = toSockaddr(to);
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)),
              static_cast<ssize_t>(b.size()));
  }

  // The next datagram, waiting at most two seconds.
  std::optional<Datagram> Receive() const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return std::nullopt;
    Datagram d;
    d.data.resize(65536);
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    const ssize_t n = recvfrom(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    d.data.resize(static_cast<size_t>(n));
    d.from = Addr::UDP(IP::FromBytes({reinterpret_cast<const uint8_t*>(&sa.sin_addr), 4}), ntohs(sa.sin_port));
    return d;
  }

 private:
  int fd_ = -1;
  Addr addr_;
};

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A ChannelData frame; `pad` adds the zero padding to four bytes that RFC
// 8656 makes optional over UDP.
inline Bytes frame(uint16_t number, const Bytes& data, bool pad = true, uint16_t length = 0xffff) {
  if (length == 0xffff) length = static_cast<uint16_t>(data.size());
  Bytes b(4 + data.size());
  b[0] = static_cast<uint8_t>(number >> 8);
  b[1] = static_cast<uint8_t>(number);
  b[2] = static_cast<uint8_t>(length >> 8);
  b[3] = static_cast<uint8_t>(length);
  std::copy(data.begin(), data.end(), b.begin() + 4);
  while (pad && b.size() % 4 != 0) b.push_back(0);
  return b;
}

// Two namespaces and two veth pairs between them (198.18.0.0/24 and
// 198.18.1.0/24), with fixed MACs and permanent neighbour entries (the
// program hands a datagram whose next hop is not resolved yet to the stack),
// and forwarding on the server's ends. Everything goes with the namespaces.
class Topology {
 public:
  Topology() {
    const auto id = static_cast<unsigned>(getpid());
    server_ = fmt::format("turnxdp-s-{}", id);
    far_ = fmt::format("turnxdp-f-{}", id);
    serverIf_ = fmt::format("xs{}", id);
    farIf_ = fmt::format("xf{}", id);
    serverIf2_ = fmt::format("xt{}", id);
    farIf2_ = fmt::format("xg{}", id);
    const std::string s = "ip -n " + server_ + " ";
    const std::string f = "ip -n " + far_ + " ";
    // Namespaces of an earlier run with our process ID that was killed.
    run("ip netns del " + server_);
    run("ip netns del " + far_);
    const std::vector<std::string> steps = {
        "ip netns add " + server_,
        "ip netns add " + far_,
        fmt::format("ip link add {} address 02:00:00:00:00:01 netns {} type veth peer name {} "
                    "address 02:00:00:00:00:02 netns {}",
                    serverIf_, server_, farIf_, far_),
        fmt::format("ip link add {} address 02:00:00:00:00:03 netns {} type veth peer name {} "
                    "address 02:00:00:00:00:04 netns {}",
                    serverIf2_, server_, farIf2_, far_),
        s + "addr add 198.18.0.1/24 dev " + serverIf_,
        s + "addr add 198.18.1.1/24 dev " + serverIf2_,
        f + "addr add 198.18.1.3/24 dev " + farIf2_,
        s + "addr add 198.18.0.4/24 dev " + serverIf_,
        f + "addr add 198.18.0.2/24 dev " + farIf_,
        f + "addr add 198.18.0.3/24 dev " + farIf_,
        "ip netns exec " + server_ + " sysctl -qw net.ipv4.conf." + serverIf_ + ".forwarding=1",
        "ip netns exec " + server_ + " sysctl -qw net.ipv4.conf." + serverIf2_ + ".forwarding=1",
        s + "link set lo up",
        f + "link set lo up",
        s + "link set " + serverIf_ + " up",
        f + "link set " + farIf_ + " up",
        s + "link set " + serverIf2_ + " up",
        f + "link set " + farIf2_ + " up",
        s + "neigh replace 198.18.0.2 lladdr 02:00:00:00:00:02 nud permanent dev " + serverIf_,
        s + "neigh replace 198.18.0.3 lladdr 02:00:00:00:00:02 nud permanent dev " + serverIf_,
        f + "neigh replace 198.18.0.1 lladdr 02:00:00:00:00:01 nud permanent dev " + farIf_,
        f + "neigh replace 198.18.0.4 lladdr 02:00:00:00:00:01 nud permanent dev " + farIf_,
        s + "neigh replace 198.18.1.3 lladdr 02:00:00:00:00:04 nud permanent dev " + serverIf2_,
        f + "neigh replace 198.18.1.1 lladdr 02:00:00:00:00:03 nud permanent dev " + farIf2_,
    };
    for (const auto& step : steps) {
      std::string out;
      if (run(step, &out) != 0) {
        error_ = "`" + step + "` failed: " + out;
        return;
      }
    }
  }
  ~Topology() {
    run("ip netns del " + server_);
    run("ip netns del " + far_);
  }
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  const std::string& error() const { return error_; }
  const std::string& server() const { return server_; }
  const std::string& far() const { return far_; }
  const std::string& serverIf() const { return serverIf_; }
  const std::string& farIf() const { return farIf_; }
  const std::string& serverIf2() const { return serverIf2_; }
  const std::string& farIf2() const { return farIf2_; }

 private:
  std::string server_, far_, serverIf_, farIf_, serverIf2_, farIf2_, error_;
};

// The pass-through program of the same object, attached to the far ends.
class PassProgram {
 public:
  // Empty on success, else why the kernel refused.
  std::string Attach(const std::vector<std::string>& ifnames) {
    skel_ = channel_fast_path_bpf__open();
    if (skel_ == nullptr) return fmt::format("opening the BPF object: {}", std::strerror(errno));
    bpf_program__set_autoload(skel_->progs.turn_channel_fast_path, false);
    if (int err = channel_fast_path_bpf__load(skel_); err != 0) {
      return fmt::format("loading a trivial XDP program: {}", std::strerror(-err));
    }
    for (const auto& ifname : ifnames) {
      bpf_link_create_opts opts{};
      opts.sz = sizeof(opts);
      opts.flags = XDP_FLAGS_DRV_MODE;
      const int link = bpf_link_create(bpf_program__fd(skel_->progs.turn_xdp_pass), if_nametoindex(ifname.c_str()),
                                       BPF_XDP, &opts);
      if (link < 0) return fmt::format("attaching XDP to a veth: {}", std::strerror(errno));
      links_.push_back(link);
    }
    return {};
  }
  PassProgram() = default;
  ~PassProgram() {
    for (int link : links_) close(link);
    if (skel_ != nullptr) channel_fast_path_bpf__destroy(skel_);
  }
  PassProgram(const PassProgram&) = delete;
  PassProgram& operator=(const PassProgram&) = delete;

 private:
  channel_fast_path_bpf* skel_ = nullptr;
  std::vector<int> links_;
};

// What every kernel test needs first: root, the two namespaces in `topo`,
// and `pass` attached to the far ends. Empty when ready, else why the test
// must skip; failing to enter the far namespace fails the test.
inline std::string PrepareTestbed(std::optional<Topology>& topo, PassProgram& pass) {
  if (geteuid() != 0) return "needs root for network namespaces and BPF";
  topo.emplace();
  if (!topo->error().empty()) return "cannot build the namespaces: " + topo->error();
  InNetns in(topo->far());
  if (!in.entered()) {
    ADD_FAILURE() << "cannot enter the far namespace";
    return "the far namespace cannot be entered";
  }
  if (auto why = pass.Attach({topo->farIf(), topo->farIf2()}); !why.empty()) return "the kernel refuses: " + why;
  return {};
}

}  // namespace turn::xdp::netns_test
