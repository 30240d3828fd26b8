// Flow decisions of the built service end to end, on the scenario graph (the
// flow element applies each flow's policy row before the route table), in
// the tunnel fixture: the client c captures every interface (not tarnif
// alone), c0 also holds 10.77.0.1/24 and the private peer 10.77.0.2 sits on
// h0; hubs A and B are the group "g1". What crosses h0 or a hub's TUN is
// read with a packet socket bound to it in h.
//
// Cases: fail-close lifted by a hub coming up (the plain service), and a hub
// on a private address reached under fail-close by the service's own
// process; a drop row that stops one port of the private peer; a row that
// routes a prefix to the first hub of its group that is up, and what happens
// when none is; applications, hosts and owning programs detected for DNS,
// HTTP and TLS, with a drop row on a host-name application; a live
// reconfigure that drops a row, and a policy file that ends the service; the
// device classification, and a leak past the virtual interface. The rows
// need the tunnel marked started, which the client's start command does:
// the last cases send it over IPC, the others run STARTED_SERVICE, which
// marks it at start-up and leaves the flow element's dumps when it stops.
// Needs root.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/registry_values.h"
#include "tests/support/tunnel_service.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing_support::kClientVip;
using testing_support::kHubA;
using testing_support::kHubB;
using testing_support::Since;
using testing_support::TestNetns;
using testing_support::TunnelNetns;
using testing_support::WaitFor;

constexpr char kClientPrivate[] = "10.77.0.1";
constexpr char kPeer[] = "10.77.0.2";
constexpr char kBehindHubs[] = "100.70.9.0/24";
constexpr char kBehind[] = "100.70.9.1";
constexpr uint16_t kPeerPort = 5201;
// The capture filter once fail-close is lifted (no exclusions).
constexpr char kOpenFilter[] =
    "_windivert_filter = (remotePort != 67) && ((impostor && inbound)? false : true)\n";

// The addresses, protocol and ports (0 for other protocols) of an IPv4
// packet.
struct Seen {
  uint32_t src = 0;  // network order
  uint32_t dst = 0;
  uint8_t protocol = 0;
  uint16_t sport = 0;  // host order
  uint16_t dport = 0;
};

// Behind-the-hubs traffic in the clear: either address in their /24.
bool Clear(const Seen& p) {
  const uint32_t net = ntohl(inet_addr(kBehind)) & 0xffffff00u;
  return (ntohl(p.src) & 0xffffff00u) == net || (ntohl(p.dst) & 0xffffff00u) == net;
}
// TLS or DTLS to or from a hub's port.
bool Tunnel(const Seen& p) {
  return (p.protocol == IPPROTO_TCP || p.protocol == IPPROTO_UDP) &&
         (p.dport == testing_support::kHubPort || p.sport == testing_support::kHubPort);
}
// An echo request from the VIP to the address behind the hubs.
bool EchoRequest(const Seen& p) {
  return p.protocol == IPPROTO_ICMP && p.src == inet_addr(kClientVip) &&
         p.dst == inet_addr(kBehind);
}
size_t CountOf(const std::vector<Seen>& packets, bool (*match)(const Seen&)) {
  return static_cast<size_t>(std::count_if(packets.begin(), packets.end(), match));
}
// The IPv4 packets that arrive on one interface of a namespace, through a
// packet socket bound to it there (what the interface sends is left out).
class Sniffer {
 public:
  Sniffer(const TestNetns& netns, const std::string& device) {
    netns.RunInside([&] {
      fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
      if (fd_ < 0) return;
      const int buffer = 8 << 20;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_IP);
      at.sll_ifindex = static_cast<int>(::if_nametoindex(device.c_str()));
      if (at.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    // What any interface gave the socket before the bind.
    Take();
  }
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;
  ~Sniffer() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }

  // Every packet that arrived since the last call.
  std::vector<Seen> Take() {
    std::vector<Seen> packets;
    uint8_t frame[65536];
    while (fd_ >= 0) {
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) break;
      const size_t size = static_cast<size_t>(n);
      if (from.sll_pkttype == PACKET_OUTGOING || size < 20 || frame[0] >> 4 != 4) continue;
      Seen p;
      std::memcpy(&p.src, frame + 12, 4);
      std::memcpy(&p.dst, frame + 16, 4);
      p.protocol = frame[9];
      const size_t header = (frame[0] & 0x0f) * 4u;
      if ((p.protocol == IPPROTO_TCP || p.protocol == IPPROTO_UDP) && size >= header + 4) {
        p.sport = static_cast<uint16_t>(frame[header] << 8 | frame[header + 1]);
        p.dport = static_cast<uint16_t>(frame[header + 2] << 8 | frame[header + 3]);
      }
      packets.push_back(p);
    }
    return packets;
  }

 private:
  int fd_ = -1;
};

// A UDP server on `address`:`port` in a namespace, until destroyed: each
// datagram gets `answer(datagram)` back unless that is empty.
class UdpServer {
 public:
  using Answer = std::function<std::string(const std::string&)>;
  UdpServer(const TestNetns& netns, const char* address, uint16_t port, Answer answer)
      : answer_(std::move(answer)) {
    netns.RunInside([&] { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = inet_addr(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    thread_ = std::thread([this] {
      char buffer[2048];
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        const std::string reply = answer_(std::string(buffer, static_cast<size_t>(n)));
        if (reply.empty()) continue;
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;
  ~UdpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return thread_.joinable(); }

 private:
  Answer answer_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Echo(const std::string& datagram) { return datagram; }

// The answer of a DNS server to `query`: its question with one A record,
// `address`; nothing for what holds no whole question.
std::string DnsAnswer(const std::string& query, const char* address) {
  if (query.size() < 12) return "";
  size_t end = 12;
  while (end < query.size() && query[end] != 0) end += 1 + static_cast<uint8_t>(query[end]);
  end += 5;  // the root label, type and class
  if (end > query.size()) return "";
  std::string reply = query.substr(0, 2) + std::string("\x81\x80", 2) + query.substr(4, 2) +
                      std::string("\x00\x01\x00\x00\x00\x00", 6) + query.substr(12, end - 12) +
                      std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
  const uint32_t a = inet_addr(address);
  reply.append(reinterpret_cast<const char*>(&a), sizeof a);
  return reply;
}

// An HTTP server on `address`:80 in a namespace, until destroyed: every
// request gets "ok".
class HttpServer {
 public:
  HttpServer(const TestNetns& netns, const char* address) {
    netns.RunInside([&] { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    const int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(80);
    at.sin_addr.s_addr = inet_addr(address);
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 8) != 0)
      return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        Serve(client);
        ::close(client);
      }
    });
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return thread_.joinable(); }

 private:
  // Reads the request head (for at most 2 s) and answers it.
  void Serve(int client) {
    std::string request;
    const auto deadline = steady_clock::now() + seconds(2);
    while (request.find("\r\n\r\n") == std::string::npos && steady_clock::now() < deadline) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[2048];
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    static const char kAnswer[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ::send(client, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One UDP flow in a namespace from `from` (a port of the kernel's choice) to
// `to`:`port`.
class UdpFlow {
 public:
  UdpFlow(const TestNetns& netns, const char* from, const char* to, uint16_t port) {
    netns.RunInside([&] { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(from);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = inet_addr(to);
    if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  UdpFlow(const UdpFlow&) = delete;
  UdpFlow& operator=(const UdpFlow&) = delete;
  ~UdpFlow() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }

  // Sends the next numbered datagram; true when it came back within `wait`.
  // Late answers to earlier ones are skipped.
  bool Echo(milliseconds wait) {
    const uint32_t number = ++sent_;
    if (::send(fd_, &number, sizeof number, 0) != sizeof number) return false;
    const auto deadline = steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
      uint32_t back = 0;
      if (::recv(fd_, &back, sizeof back, 0) == sizeof back && back == number) return true;
    }
  }

 private:
  int fd_ = -1;
  uint32_t sent_ = 0;
};

class FlowScenarioTest : public testing_support::TunnelServiceTest {
 protected:
  explicit FlowScenarioTest(const char* program = STARTED_SERVICE)
      : TunnelServiceTest(program, TESTHUB_PROGRAM) {}

  void SetUp() override {
    TunnelServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(PrepareHubSites(DOVADOD_SCENARIO_WORKDIR));
    std::ofstream(workdir_ + "/ostrel-exclusions.json") << R"({"virtual_interface_only": false})";
    ASSERT_TRUE(
        net_.client().Ip({"addr", "add", std::string(kClientPrivate) + "/24", "dev", "c0"}));
    ASSERT_TRUE(net_.hub().Ip({"addr", "add", std::string(kPeer) + "/24", "dev", "h0"}));
    // Answers to the VIP that no hub carries go back over c0.
    ASSERT_TRUE(net_.hub().Ip(
        {"route", "add", "100.64.1.0/24", "via", testing_support::kTunnelClientAddress}));
  }

  // What the service's flow element showed when it stopped (STARTED_SERVICE
  // leaves it): the "dump-filter" answer for every flow, and the host cache
  // as "dns_dump" wrote it.
  json FlowsAtStop() const {
    return json::parse(testing_support::ReadFile(root_.file("var/log/flows_at_stop.json")), nullptr,
                       false);
  }
  json HostCacheAtStop() const {
    return json::parse(testing_support::ReadFile(root_.file("var/log/dns_dump.json")), nullptr,
                       false);
  }

  void WritePolicy(const json& rows) const {
    const json config = {{"pcfg_qos_policies", rows}};
    const json doc = {{"activated_policies", json::array({json{{"policy_config", config}}})}};
    std::ofstream(workdir_ + "/policy.json") << doc.dump();
  }

  // iperf3 from the VIP to the peer's `port`, against a one-off server there
  // that is made to finish by a client of h's own when the VIP's did not
  // reach it. The VIP client's exit code; its output goes to `*out`.
  int Iperf(uint16_t port, std::string* out) {
    const std::string p = std::to_string(port);
    int server_code = -1;
    std::string server_out;
    std::thread server([&] {
      server_out = TunnelNetns::Run(&net_.hub(), {"iperf3", "-s", "-1", "-B", kPeer, "-p", p},
                                    &server_code, seconds(30));
    });
    const bool listening = WaitFor(
        [&] {
          return !TunnelNetns::Run(&net_.hub(), {"ss", "-Hltn", "sport", "=", ":" + p}).empty();
        },
        seconds(5));
    EXPECT_TRUE(listening);
    int code = -1;
    *out = TunnelNetns::Run(
        &net_.client(),
        {"iperf3", "-c", kPeer, "-p", p, "-B", kClientVip, "-n", "1M", "--connect-timeout", "2000"},
        &code, seconds(15));
    if (code != 0 && listening) {
      int local = -1;
      TunnelNetns::Run(&net_.hub(), {"iperf3", "-c", kPeer, "-p", p, "-n", "64K"}, &local,
                       seconds(15));
    }
    server.join();
    EXPECT_EQ(server_code, 0) << server_out;
    return code;
  }

  // Pings from the VIP behind the hubs all answered, carried by `hub` (its
  // TUN sees the requests) with only TLS and DTLS on h0.
  void ExpectCarriedBy(const testing_support::HubSite& hub, Sniffer& h0) {
    SCOPED_TRACE(hub.name);
    Sniffer tun(net_.hub(), hub.name);
    ASSERT_TRUE(tun.ok());
    h0.Take();
    EXPECT_EQ(PingFrom(kClientVip, kBehind, 3), 3) << last_ping_ << Log();
    const std::vector<Seen> seen = h0.Take();
    EXPECT_EQ(CountOf(seen, Tunnel), seen.size()) << "h0 carried more than TLS/DTLS";
    EXPECT_GE(CountOf(seen, Tunnel), 3u);
    EXPECT_EQ(CountOf(tun.Take(), EchoRequest), 3u);
  }
};

class FailCloseScenarioTest : public FlowScenarioTest {
 protected:
  FailCloseScenarioTest() : FlowScenarioTest(DOVADOD_PROGRAM) {}
};

// The service itself, driven over IPC as the client drives it: "start" once
// it is up, then reconfigure and device-classification commands.
class ClientScenarioTest : public FlowScenarioTest {
 protected:
  ClientScenarioTest() : FlowScenarioTest(DOVADOD_PROGRAM) {}

  void SetUp() override {
    FlowScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InstallIpcClient(CXCOM2_CLIENT_PEER));
  }
};

// A "drop" row for the private peer's port 5201, from the VIP.
json DropRow() {
  const json criteria = {{"mtch_src_ip", kClientVip},
                         {"mtch_dest_ip", kPeer},
                         {"mtch_dest_port", std::to_string(kPeerPort)}};
  return json::array(
      {json{{"qos_match", {{"cmap_name", "drop-iperf"}, {"cmap_match_criteria", criteria}}},
            {"qos_action", {{"traffic_action", {{"priority", "drop"}}}}}}});
}

// A row from the VIP to 100.70.9.0/24 routed to group g1; with `direct`, a
// "direct" entry in its list.
json GroupRow(bool direct) {
  json action = {{"pbr_action", {{"pbr_next_hop_site", "hubs"}, {"pbr_next_hop_group_id", "g1"}}}};
  if (direct) action["pbr_list_action"] = json::array({json{{"pbr_next_hop_site", "direct"}}});
  const json criteria = {{"mtch_src_ip", kClientVip}, {"mtch_dest_ip", kBehindHubs}};
  return json::array(
      {json{{"qos_match", {{"cmap_name", "behind-hubs"}, {"cmap_match_criteria", criteria}}},
            {"qos_action", action}}});
}

// Fail-close, capture not limited to the virtual interface, no hub up: the
// private peer gets nothing. Hub A coming up lifts fail-close, which bumps
// the policy table version once; the flow that was blocked is looked up
// again and passes, in under 15 s. The plain service: a path up is enough,
// the tunnel need not be marked started.
TEST_F(FailCloseScenarioTest, HubComingUpLetsThePrivatePeerThrough) {
  testing_support::SetRegText(testing_support::kTarnKey, "failclose_testing_variable", "enabled");
  WriteOverlay(Overlay({kHubA}, false));
  ASSERT_NO_FATAL_FAILURE(StartService());
  UdpServer echo(net_.hub(), kPeer, kPeerPort, Echo);
  UdpFlow flow(net_.client(), kClientPrivate, kPeer, kPeerPort);
  ASSERT_TRUE(echo.ok() && flow.ok());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(flow.Echo(milliseconds(300)));
  EXPECT_EQ(PingFrom(kClientPrivate, kPeer, 2, "1"), 0);
  const size_t log_before = Log().size();

  const auto hub_start = steady_clock::now();
  ASSERT_GE(StartHub(kHubA), 0);
  // While the capture is reopened with the wider filter nothing is queued
  // to the service: only an answer after that counts.
  auto reopened = [&] {
    const std::string log = Log();
    const size_t filter = log.find(kOpenFilter, log_before);
    return filter != std::string::npos &&
           log.find("consumer packet thread started.", filter) != std::string::npos;
  };
  bool through = false;
  while (!through && Since(hub_start) < 20) {
    if (!reopened()) {
      std::this_thread::sleep_for(milliseconds(50));
      continue;
    }
    through = flow.Echo(milliseconds(200));
  }
  const double after = Since(hub_start);
  ASSERT_TRUE(through) << Log();
  EXPECT_EQ(PingFrom(kClientPrivate, kPeer, 3), 3) << Log();

  // The blocked flow was looked up again once, in the version that
  // followed its last; no other flow from before had packets since.
  static const std::regex kChanged(R"(Policy table version changed f:\d+ old (\d+) new (\d+))");
  std::vector<std::pair<unsigned long, unsigned long>> changes;
  WaitFor(
      [&] {
        const std::string log = Log().substr(log_before);
        changes.clear();
        for (std::sregex_iterator it(log.begin(), log.end(), kChanged), end; it != end; ++it)
          changes.emplace_back(std::stoul((*it)[1].str()), std::stoul((*it)[2].str()));
        return !changes.empty();
      },
      seconds(2));
  ASSERT_EQ(changes.size(), 1u) << Log().substr(log_before);
  EXPECT_EQ(changes[0].second, changes[0].first + 1);
  EXPECT_EQ(StopService(), 0) << Log();
  std::printf("private peer reached %.2f s after the hub started\n", after);
  EXPECT_LT(after, 15.0);
}

// A drop row for the private peer's port 5201, from the VIP: iperf3 to that
// port fails and none of its packets reaches h0, while iperf3 to another
// port of the peer and pings pass.
TEST_F(FlowScenarioTest, DropRowStopsOnePortOfThePrivatePeer) {
  const auto start = steady_clock::now();
  WritePolicy(DropRow());
  WriteOverlay(Overlay({}, false));
  ASSERT_NO_FATAL_FAILURE(StartService());
  Sniffer h0(net_.hub(), "h0");
  ASSERT_TRUE(h0.ok());

  EXPECT_EQ(PingFrom(kClientVip, kPeer, 3), 3) << last_ping_ << Log();
  struct Row {
    uint16_t port;
    bool passes;
  } rows[] = {{kPeerPort + 1, true}, {kPeerPort, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port);
    h0.Take();
    std::string out;
    const int code = Iperf(row.port, &out);
    const std::vector<Seen> seen = h0.Take();
    const size_t to_port =
        static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](const Seen& p) {
          return p.protocol == IPPROTO_TCP && p.src == inet_addr(kClientVip) && p.dport == row.port;
        }));
    if (row.passes) {
      EXPECT_EQ(code, 0) << out << Log();
      EXPECT_GT(to_port, 0u);
    } else {
      EXPECT_NE(code, 0) << out;
      EXPECT_EQ(to_port, 0u);
    }
  }
  EXPECT_EQ(StopService(), 0) << Log();
  std::printf("drop row: %.2f s\n", Since(start));
}

// A row from the VIP to 100.70.9.0/24 (the first address answers behind
// both hubs) routed to group g1 [A, B]. Without the row the flow crosses h0
// in the clear although the tunnel is up; with it h0 sees only TLS/DTLS and
// A's TUN the flow; A killed, B carries it; both down, nothing of it leaves
// the client; with a "direct" entry in the row's list it crosses h0 in the
// clear again. In under 20 s.
TEST_F(FlowScenarioTest, RowRoutesAPrefixToTheFirstHubUpInItsGroup) {
  const auto start = steady_clock::now();
  const json routes = {{"routes", {kBehindHubs}}};
  const int a = StartHub(kHubA, routes);
  const int b = StartHub(kHubB, routes);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  WriteOverlay(Overlay({kHubA, kHubB}, false));
  Sniffer h0(net_.hub(), "h0");
  ASSERT_TRUE(h0.ok());

  WritePolicy(json::array());
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_GE(WaitConnected(kHubA, "Primary", 1, started_, seconds(10)), 0) << Log();
  h0.Take();
  PingFrom(kClientVip, kBehind, 2, "1");
  EXPECT_GE(CountOf(h0.Take(), EchoRequest), 2u) << "without the row";
  EXPECT_EQ(StopService(), 0) << Log();
  // A's connection from this run must not pass for the next run's.
  Ctl(a, "close");
  ASSERT_TRUE(WaitFor([&] { return Stats(a)["connections"].empty(); }, seconds(5)));

  WritePolicy(GroupRow(false));
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitReady(a, seconds(10))) << Log();
  ASSERT_NO_FATAL_FAILURE(ExpectCarriedBy(kHubA, h0));

  ::kill(net_.HubPid(a), SIGKILL);
  ASSERT_EQ(net_.WaitHub(a, seconds(5)), 128 + SIGKILL);
  const auto killed = steady_clock::now();
  ASSERT_GE(WaitConnected(kHubB, "Secondary", 1, killed, seconds(15)), 0) << Log();
  ASSERT_TRUE(WaitReady(b, seconds(5))) << Log();
  const double to_b = Since(killed);
  ASSERT_NO_FATAL_FAILURE(ExpectCarriedBy(kHubB, h0));

  ::kill(net_.HubPid(b), SIGKILL);
  ASSERT_EQ(net_.WaitHub(b, seconds(5)), 128 + SIGKILL);
  ASSERT_TRUE(WaitFor([] { return PageText() == "[]"; }, seconds(10))) << PageText() << Log();
  h0.Take();
  EXPECT_EQ(PingFrom(kClientVip, kBehind, 2, "1"), 0);
  EXPECT_EQ(CountOf(h0.Take(), Clear), 0u) << "both down";
  EXPECT_EQ(StopService(), 0) << Log();

  WritePolicy(GroupRow(true));
  ASSERT_NO_FATAL_FAILURE(StartService());
  h0.Take();
  PingFrom(kClientVip, kBehind, 2, "1");
  EXPECT_GE(CountOf(h0.Take(), EchoRequest), 2u) << "both down, a direct entry";
  EXPECT_EQ(StopService(), 0) << Log();

  const double took = Since(start);
  std::printf("policy routing: B carried the flow %.2f s after A was killed; %.2f s in all\n", to_b,
              took);
  EXPECT_LT(took, 20.0);
}

// The drop row for the private peer's port 5201 goes with a reconfigure over
// IPC that brings a policy file without it: the table version moves on by
// one, the service stays, and iperf3 to that port passes. A policy file that
// does not parse then ends the service at the next reconfigure, with exit
// code 0, so that the service manager starts it again. Under 10 s.
TEST_F(ClientScenarioTest, ReconfigureDropsARowLiveAndABadPolicyEndsTheService) {
  const auto start = steady_clock::now();
  WritePolicy(DropRow());
  WriteOverlay(Overlay({}, false));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  EXPECT_EQ(PingFrom(kClientVip, kPeer, 3), 3) << last_ping_ << Log();
  std::string out;
  EXPECT_NE(Iperf(kPeerPort, &out), 0) << out;

  const unsigned long version = PolicyVersion();
  WritePolicy(json::array());
  ASSERT_TRUE(SendIpcAndWait("GraphReconfigure", "reconfigure", "Reconfig: Reload route table"))
      << Log();
  EXPECT_EQ(PolicyVersion(), version + 1) << Log();
  EXPECT_EQ(Iperf(kPeerPort, &out), 0) << out << Log();
  EXPECT_TRUE(Running());

  std::ofstream(workdir_ + "/policy.json") << R"({"activated_policies": [)";
  // The IPC thread answers once the command is queued: the service may
  // already have ended by then.
  const std::string answer = IpcExchange("GraphReconfigure", "reconfigure");
  EXPECT_TRUE(answer == "ack\ntext OK\n" || answer == "ack\nclosed\n") << answer;
  EXPECT_EQ(WaitExit(seconds(5)), 0) << Log();
  const std::string log = Log();
  const size_t unable = log.find("Unable to parse policies");
  ASSERT_NE(unable, std::string::npos) << log;
  const size_t exiting = log.find("EXITING TARN SERVICE");
  ASSERT_NE(exiting, std::string::npos) << log;
  EXPECT_LT(unable, exiting);
  const size_t line = log.rfind('\n', exiting) + 1;
  EXPECT_NE(log.substr(line, exiting - line).find(" critical "), std::string::npos)
      << log.substr(line, exiting - line);
  EXPECT_EQ(PolicyVersion(), version + 1);

  const double took = Since(start);
  std::printf("reconfigure: %.2f s\n", took);
  EXPECT_LT(took, 10.0);
}

// Hub A up and a row that routes the prefix behind the hubs to their group.
// Unmanaged, the device's overlay-bound flow is refused while the private
// peer (direct) still answers; managed, both pass. Then, capturing on the
// virtual interface only with the tunnel started, a packet into the tunnel
// adapter from an address other than the VIP is a leak: logged, blocked,
// and none of it reaches h. Under 15 s.
TEST_F(ClientScenarioTest, UnmanagedDeviceRefusesOverlayFlowsAndLeaksAreBlocked) {
  const auto start = steady_clock::now();
  const int a = StartHub(kHubA, {{"routes", {kBehindHubs}}});
  ASSERT_GE(a, 0);
  WriteOverlay(Overlay({kHubA}, false));
  WritePolicy(GroupRow(false));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(WaitReady(a, seconds(10))) << Log();
  EXPECT_EQ(PingFrom(kClientVip, kBehind, 2), 2) << last_ping_ << Log();

  struct Step {
    const char* command;
    const char* line;
    int behind_hubs;  // replies through the tunnel
  } steps[] = {{"set_dc_unmanaged", "Device is unmanaged, datapath will be blocked", 0},
               {"set_dc_managed", "Device is managed, datapath will be allowed", 2}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_TRUE(SendIpcAndWait("GraphReconfigure", step.command, step.line)) << Log();
    EXPECT_EQ(PingFrom(kClientVip, kBehind, 2, "1"), step.behind_hubs) << last_ping_;
    EXPECT_EQ(PingFrom(kClientVip, kPeer, 2), 2) << last_ping_;
  }
  EXPECT_EQ(StopService(), 0) << Log();

  std::ofstream(workdir_ + "/ostrel-exclusions.json") << R"({"virtual_interface_only": true})";
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(WaitReady(a, seconds(10))) << Log();
  Sniffer tun(net_.hub(), kHubA.name);
  Sniffer h0(net_.hub(), "h0");
  ASSERT_TRUE(tun.ok() && h0.ok());
  // The path carries data once its header version is agreed at the next
  // probe round.
  EXPECT_TRUE(WaitFor([&] { return PingFrom(kClientVip, kHubA.overlay, 1, "1") == 1; }, seconds(5)))
      << last_ping_ << Log();
  EXPECT_EQ(PingFrom(kClientVip, kHubA.overlay, 2), 2) << last_ping_ << Log();
  tun.Take();
  h0.Take();
  // The client's outer address, routed into tarnif with the overlay /16.
  EXPECT_EQ(PingFrom(testing_support::kTunnelClientAddress, kHubA.overlay, 2, "1"), 0);
  const uint32_t leaker = inet_addr(testing_support::kTunnelClientAddress);
  auto from_leaker = [&](const Seen& p) { return p.protocol == IPPROTO_ICMP && p.src == leaker; };
  const std::vector<Seen> in_tun = tun.Take();
  const std::vector<Seen> on_h0 = h0.Take();
  EXPECT_EQ(std::count_if(in_tun.begin(), in_tun.end(), from_leaker), 0);
  EXPECT_EQ(std::count_if(on_h0.begin(), on_h0.end(), from_leaker), 0);
  EXPECT_NE(
      Log().find(std::string("Configured Bypass Internet Traffic but leaked traffic blocked ") +
                 testing_support::kTunnelClientAddress + ":"),
      std::string::npos)
      << Log();
  EXPECT_EQ(StopService(), 0) << Log();

  const double took = Since(start);
  std::printf("device classification and leak: %.2f s\n", took);
  EXPECT_LT(took, 15.0);
}

// The hub's leaf and overlay address as kHubA, on a private WAN address of
// h0.
constexpr testing_support::HubSite kPrivateHub{"huba", "10.77.0.3", kHubA.overlay};

// Fail-close in force, and hub A on a private WAN address that comes up
// after the service: fail-close captures private destinations and lets them
// through only for the service's own processes, so the tunnel comes up
// because the process-name lookup names the service's connections to A
// "dovadod" (the service runs as "dovadod" here). In under 15 s.
TEST_F(FlowScenarioTest, FailCloseLetsTheServiceReachAHubOnAPrivateAddress) {
  const auto start = steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(InstallServiceAs("dovadod"));
  testing_support::SetRegText(testing_support::kTarnKey, "failclose_testing_variable", "enabled");
  std::string error;
  ASSERT_TRUE(net_.AddHubAddress(kPrivateHub.wan, &error)) << error;
  WriteOverlay(Overlay({kPrivateHub}, false));
  ASSERT_NO_FATAL_FAILURE(StartService());
  const auto hub_start = steady_clock::now();
  const int a = StartHub(kPrivateHub);
  ASSERT_GE(a, 0);
  ASSERT_GE(WaitConnected(kPrivateHub, "Primary", 1, hub_start, seconds(10)), 0) << Log();
  ASSERT_TRUE(WaitReady(a, seconds(5))) << Log();
  const double up = Since(hub_start);
  // Fail-close is lifted when a path listing counts the new connection,
  // which can be the periodic one about 6 s later.
  EXPECT_TRUE(
      WaitFor([&] { return PingFrom(kClientVip, kPrivateHub.overlay, 1, "1") == 1; }, seconds(9)))
      << last_ping_ << Log();
  EXPECT_EQ(PingFrom(kClientVip, kPrivateHub.overlay, 2), 2) << last_ping_ << Log();
  ASSERT_EQ(StopService(), 0) << Log();

  const json flows = FlowsAtStop();
  ASSERT_TRUE(flows.is_array()) << flows.dump();
  size_t to_hub = 0;
  for (const json& f : flows) {
    if (f.value("dip", "") != kPrivateHub.wan) continue;
    ++to_hub;
    EXPECT_EQ(f.value("dport", 0), testing_support::kHubPort) << f.dump();
    EXPECT_EQ(f.value("pname", ""), "dovadod") << f.dump();
  }
  EXPECT_GT(to_hub, 0u) << flows.dump();
  const double took = Since(start);
  std::printf("private hub: tunnel ready %.2f s after the hub started, %.2f s in all\n", up, took);
  EXPECT_LT(took, 15.0);
}

// Detection in the service: from c a DNS question, an HTTP GET and two TLS
// connections that name their server go to servers in h. Host names under
// "example.test" are the custom application "exampletest" (hostapps.json),
// which a drop row refuses. The DNS question is for such a name: the
// resolver must neither take that application (the HTTP server shares its
// address) nor enter the host cache. The first TLS connection is dropped
// once its server name is known, and the host cache then names the server
// at the second connection's SYN, which never reaches h. The flows carry
// their hosts and the names of the programs that opened them. In under 20 s.
TEST_F(FlowScenarioTest, DetectedApplicationsHostsAndOwners) {
  const auto start = steady_clock::now();
  // Public addresses: the policy walks its rows for these from any source.
  constexpr char kServer[] = "198.51.100.20";
  constexpr char kTlsServer[] = "198.51.100.21";
  constexpr char kTlsName[] = "tls.example.test";
  std::string error;
  for (const char* address : {kServer, kTlsServer})
    ASSERT_TRUE(net_.AddHubAddress(address, &error)) << error;
  ASSERT_TRUE(net_.MakeLeaf("ca", "tls", {kTlsName}, &error)) << error;
  std::ofstream(workdir_ + "/hostapps.json") << R"([{"app_name": "exampletest", "appid": -21,
    "host_attrs": {"hna_host_parts": ["test", "example", "*"]}}])";
  const json criteria = {{"mtch_app_id", {-21}}};
  WritePolicy(json::array(
      {json{{"qos_match", {{"cmap_name", "drop-example"}, {"cmap_match_criteria", criteria}}},
            {"qos_action", {{"traffic_action", {{"priority", "drop"}}}}}}}));
  WriteOverlay(Overlay({}, false));

  UdpServer dns(net_.hub(), kServer, 53,
                [&](const std::string& query) { return DnsAnswer(query, kTlsServer); });
  HttpServer http(net_.hub(), kServer);
  ASSERT_TRUE(dns.ok() && http.ok());
  ASSERT_GE(
      net_.StartInHub({"openssl", "s_server", "-quiet", "-accept", std::string(kTlsServer) + ":443",
                       "-cert", net_.path("tls/cert.pem"), "-key", net_.path("tls/key.pem")},
                      &error),
      0)
      << error;
  ASSERT_TRUE(WaitFor(
      [&] {
        return !TunnelNetns::Run(&net_.hub(), {"ss", "-Hltn", "sport", "=", ":443"}).empty();
      },
      seconds(5)));
  ASSERT_NO_FATAL_FAILURE(StartService());
  Sniffer h0(net_.hub(), "h0");
  ASSERT_TRUE(h0.ok());

  int code = -1;
  // Two questions from one port: one flow that goes on after it is
  // detected.
  std::string out = TunnelNetns::Run(
      &net_.client(),
      {"dig", "-b", std::string(testing_support::kTunnelClientAddress) + "#35353",
       std::string("@") + kServer, kTlsName, "www.example.test", "+short", "+tries=1", "+time=2"},
      &code, seconds(5));
  EXPECT_EQ(out, std::string(kTlsServer) + "\n" + kTlsServer + "\n") << "exit " << code;
  out = TunnelNetns::Run(&net_.client(),
                         {"curl", "-s", "-m", "3", "--resolve",
                          std::string("web.plain.test:80:") + kServer, "http://web.plain.test/"},
                         &code, seconds(5));
  EXPECT_EQ(out, "ok") << "exit " << code;
  const std::vector<std::string> tls = {
      "openssl", "s_client", "-connect", std::string(kTlsServer) + ":443", "-servername", kTlsName};
  TunnelNetns::Run(&net_.client(), tls, &code, seconds(3));
  out = TunnelNetns::Run(&net_.client(), tls, &code, seconds(2));
  EXPECT_EQ(out.find("BEGIN CERTIFICATE"), std::string::npos) << out;
  // Only the first connection ever reached the server.
  std::vector<uint16_t> tls_ports;
  for (const Seen& p : h0.Take()) {
    if (p.protocol == IPPROTO_TCP && p.dst == inet_addr(kTlsServer) && p.dport == 443 &&
        std::find(tls_ports.begin(), tls_ports.end(), p.sport) == tls_ports.end())
      tls_ports.push_back(p.sport);
  }
  EXPECT_EQ(tls_ports.size(), 1u);
  ASSERT_EQ(StopService(), 0) << Log();

  const json flows = FlowsAtStop();
  ASSERT_TRUE(flows.is_array()) << flows.dump();
  auto to = [&](const char* server, int port) {
    std::vector<json> found;
    for (const json& f : flows)
      if (f.value("dip", "") == server && f.value("dport", 0) == port) found.push_back(f);
    return found;
  };
  struct Want {
    const char* server;
    int port;
    const char* app;        // null: not compared
    const char* host;       // the library's server name
    const char* flow_host;  // the flow's own host
    const char* program;
    const char* policy;
  };
  const Want wants[] = {
      // The library names the latest question.
      {kServer, 53, "DNS", "www.example.test", "", "dig", "ost-control-allow-dns-dhcp"},
      {kServer, 80, "HTTP", "web.plain.test", "web.plain.test", "curl", "ost-control-allow-all"},
      // The first connection's application is not compared: the packet that
      // ends the library's extra look names it TLS again, until the next
      // one takes the host cache's entry.
      {kTlsServer, 443, nullptr, kTlsName, kTlsName, "openssl", "drop-example"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.port);
    std::vector<json> found = to(w.server, w.port);
    ASSERT_EQ(found.size(), w.port == 443 ? 2u : 1u) << flows.dump();
    // Of the two TLS connections, the first learned the server name.
    if (found.back().value("hostnameuri", "") == kTlsName) std::swap(found.front(), found.back());
    const json& f = found.front();
    if (w.app != nullptr) {
      EXPECT_EQ(f.value("appid", ""), w.app) << f.dump();
    }
    EXPECT_EQ(f.value("host", ""), w.host) << f.dump();
    EXPECT_EQ(f.value("hostnameuri", ""), w.flow_host) << f.dump();
    EXPECT_EQ(f.value("pname", ""), w.program) << f.dump();
    EXPECT_EQ(f.value("policyname", ""), w.policy) << f.dump();
  }
  // The second connection: named by the host cache at its first packet.
  for (const json& f : to(kTlsServer, 443)) {
    if (f.value("hostnameuri", "") == kTlsName) continue;
    EXPECT_EQ(f.value("appid", ""), "exampletest") << f.dump();
    EXPECT_EQ(f.value("policyname", ""), "drop-example") << f.dump();
    EXPECT_EQ(f.value("pname", ""), "openssl") << f.dump();
  }

  const json cache = HostCacheAtStop();
  ASSERT_TRUE(cache.is_array() && cache.size() == 1u) << cache.dump();
  EXPECT_EQ(cache[0].value("dstaddr", ""), kTlsServer);
  EXPECT_EQ(cache[0].value("hostname", ""), kTlsName);
  EXPECT_EQ(cache[0].value("appid", 0), -21);

  const double took = Since(start);
  std::printf("detection: %.2f s\n", took);
  EXPECT_LT(took, 20.0);
}

}  // namespace
