// The built service carrying traffic through the tunnel to test hubs: `dovadod
// -console` in the client namespace of the tunnel fixture, on the example work
// directory's graph with an overlay file and certificates of the test's own,
// told "start" over IPC once up as the client does, and one or two test hubs (A on 198.51.100.1, B
// on 198.51.100.3) in the hub namespace, each with its overlay address on its own TUN. Only tarnif
// is captured; what the service does not take from it is dropped. A routeable overlay 100.64.8.0/24
// lies behind A (100.64.8.1 answers in h).
//
// Cases: DTLS and TLS up with data both ways; UDP dropped or rejected on the
// way to the hub (fallback to TLS); hub-group failover on a killed hub and on
// a hub that no longer answers; the client's address changed, removed and
// restored; a hub whose listener flaps for a minute; the endpoint, WAN state
// and user-auth messages with a hub. Each waits only as long as its case
// needs and fails with the service's log. Needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/named_event/named_event.h"
#include "tests/support/tunnel_service.h"
#include "tests/support/unix_datagram.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testing_support::CountOf;
using testing_support::HubSite;
using testing_support::kClientOverlay;
using testing_support::kClientVip;
using testing_support::kConnectedLine;
using testing_support::kDisconnectEvent;
using testing_support::kHubA;
using testing_support::kHubB;
using testing_support::Since;
using testing_support::TunnelNetns;
using testing_support::WaitFor;

constexpr char kRouteable[] = "100.64.8.1";
constexpr char kNewClientAddress[] = "198.51.100.11";

// FNV-1a over a transfer, to compare both ends.
uint64_t Fnv(const std::vector<uint8_t>& data) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : data) h = (h ^ b) * 1099511628211ull;
  return h;
}

bool SendAll(int fd, const std::vector<uint8_t>& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, size_t size, std::vector<uint8_t>* out) {
  out->resize(size);
  size_t at = 0;
  while (at < size) {
    ssize_t n = ::recv(fd, out->data() + at, size - at, 0);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

class TunnelScenarioTest : public testing_support::TunnelServiceTest {
 protected:
  TunnelScenarioTest() : TunnelServiceTest(DOVADOD_PROGRAM, TESTHUB_PROGRAM) {}

  void SetUp() override {
    TunnelServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(PrepareHubSites(DOVADOD_EXAMPLE_WORKDIR));
    ASSERT_NO_FATAL_FAILURE(InstallIpcClient(CXCOM2_CLIENT_PEER));
    // The routeable overlay behind A answers from h itself.
    ASSERT_TRUE(net_.hub().Ip({"addr", "add", std::string(kRouteable) + "/24", "dev", "lo"}));
  }

  // The overlay file, with the routeable overlay behind A.
  void WriteOverlay(const std::vector<HubSite>& hubs, bool tls_only) {
    json overlay = Overlay(hubs, tls_only);
    for (json& entry : overlay["remote"]) {
      if (entry["overlayIP"] == kHubA.overlay) {
        entry["routeableOverlays"] = {{{"ipv4", kRouteable}, {"cost", 10}}};
      }
    }
    TunnelServiceTest::WriteOverlay(overlay);
  }

  // The message element starts its tick timer while the graph initialises,
  // before the packet thread runs, ticking every 5 s until a keepalive with a
  // short time-out asks for 500 ms. The timer takes its next deadline as it
  // posts a tick, before the packet thread has handled it, so the fast rate
  // may only begin after the second slow tick. Failures are timed from a
  // steady tunnel: they wait for that.
  void SettleTicks() const { std::this_thread::sleep_until(packet_thread_ + seconds(11)); }

  // `count` echo requests from the VIP to `to`; the replies received.
  int Ping(const std::string& to, int count, const char* wait = "2") {
    return PingFrom(kClientVip, to, count, wait);
  }

  // A TCP connection from the VIP to `server`:5001 in h; `size` bytes each
  // way, compared at the far end. Empty on success, else the reason.
  std::string TcpBothWays(const std::string& server, size_t size) {
    int listener = -1, client = -1;
    net_.hub().RunInside([&] { listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    net_.client().RunInside([&] { client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    struct Closer {
      int& fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } close_listener{listener}, close_client{client};
    if (listener < 0 || client < 0) return "no socket";
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5001);
    at.sin_addr.s_addr = inet_addr(server.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 1) != 0) {
      return "server cannot listen";
    }
    sockaddr_in vip{};
    vip.sin_family = AF_INET;
    vip.sin_addr.s_addr = inet_addr(kClientVip);
    timeval tv{20, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::bind(client, reinterpret_cast<sockaddr*>(&vip), sizeof vip) != 0) return "bind VIP";

    std::mt19937 random(7);
    std::vector<uint8_t> up(size), down(size);
    for (auto& b : up) b = static_cast<uint8_t>(random());
    for (auto& b : down) b = static_cast<uint8_t>(random());
    uint64_t server_got = 0;
    bool server_ok = false;
    std::thread far([&] {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::vector<uint8_t> got;
      server_ok = ReceiveAll(fd, size, &got) && SendAll(fd, down);
      server_got = Fnv(got);
      // The client's end of data, then a reset: nothing of this connection
      // is left to be retransmitted through a later tunnel.
      char end;
      ::recv(fd, &end, 1, 0);
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    });
    std::string result;
    std::vector<uint8_t> back;
    if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      result = std::string("connect: ") + std::strerror(errno);
      ::shutdown(listener, SHUT_RDWR);
    } else if (!SendAll(client, up)) {
      result = "send failed";
    } else if (!ReceiveAll(client, size, &back)) {
      result = "receive failed";
    }
    ::shutdown(client, SHUT_WR);
    far.join();
    if (!result.empty()) return result;
    if (!server_ok || server_got != Fnv(up)) return "c -> h data differs";
    if (Fnv(back) != Fnv(down)) return "h -> c data differs";
    return "";
  }

  // The path ids of the connected-path lines so far, in order.
  std::vector<std::string> PathIds() const {
    std::vector<std::string> ids;
    const std::string log = Log();
    for (size_t at = log.find(kConnectedLine); at != std::string::npos;
         at = log.find(kConnectedLine, at + 1)) {
      const size_t id = log.find("pathid:", at);
      const size_t end = log.find('\n', at);
      if (id == std::string::npos || id > end) continue;
      ids.push_back(log.substr(id + 7, log.find(' ', id) - id - 7));
    }
    return ids;
  }

  // The page's entry for the path to `overlay`, or an empty object.
  json PageEntry(const std::string& overlay) const {
    const json page = json::parse(PageText(), nullptr, false);
    if (!page.is_array()) return json::object();
    for (const json& entry : page) {
      if (entry.value("dsps_overlay_ip", "") == overlay) return entry;
    }
    return json::object();
  }

  // The path's entry once `done` holds for it (the page is refreshed every
  // few seconds), or an empty object after `limit`.
  json WaitPageEntry(const std::string& overlay, const std::function<bool(const json&)>& done,
                     milliseconds limit) const {
    json entry;
    const bool ok = WaitFor(
        [&] {
          entry = PageEntry(overlay);
          return !entry.empty() && done(entry);
        },
        limit);
    return ok ? entry : json::object();
  }
};

// S1 (DTLS) and S2 (TLS only): the tunnel comes up in under 5 s; the hub
// sees the protocol, the cipher and 16-byte headers; what lies behind the
// hub answers at once; pings and a TCP transfer both ways go through, and
// the hub counts every one of them; with the service stopped nothing passes.
TEST_F(TunnelScenarioTest, TunnelCarriesTrafficOverDtlsAndTls) {
  struct Row {
    bool tls_only;
    const char* protocol;
    const char* version;
    const char* cipher;
  } rows[] = {{false, "dtls", "DTLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384"},
              {true, "tls", "TLSv1.3", "TLS_AES_256_GCM_SHA384"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.protocol);
    const int hub = StartHub(kHubA);
    ASSERT_GE(hub, 0);
    WriteOverlay({kHubA}, row.tls_only);
    ASSERT_NO_FATAL_FAILURE(StartClient());
    const double up = WaitConnected(kHubA, "Primary", 1, started_, seconds(10));
    ASSERT_GE(up, 0) << Log();
    ASSERT_TRUE(WaitReady(hub, seconds(10))) << Stats(hub).dump() << "\n" << Log();
    const double ready = Since(started_);
    json entry = WaitPageEntry(
        kHubA.overlay, [](const json& e) { return e.value("dsps_remote_up", false); }, seconds(10));
    ASSERT_FALSE(entry.empty()) << PageText() << "\n" << Log();
    const double listed = Since(started_);
    // The first path alone must make the routeable overlay reachable.
    EXPECT_EQ(Ping(kRouteable, 3), 3) << Log();

    json s = Stats(hub);
    const json* conn = Ready(s);
    ASSERT_NE(conn, nullptr) << s.dump();
    EXPECT_EQ((*conn)["protocol"], row.protocol);
    EXPECT_EQ((*conn)["tls_version"], row.version);
    EXPECT_EQ((*conn)["cipher"], row.cipher);
    EXPECT_EQ((*conn)["client"], kClientOverlay);
    const int64_t rx = (*conn)["rx_data_packets"], tx = (*conn)["tx_data_packets"];
    entry = PageEntry(kHubA.overlay);
    const uint64_t page_rx = entry.value("dsps_rxpkts", 0u),
                   page_tx = entry.value("dsps_txpkts", 0u);
    EXPECT_EQ(Ping(kHubA.overlay, 10), 10) << Log();
    s = Stats(hub);
    conn = Ready(s);
    ASSERT_NE(conn, nullptr) << s.dump();
    EXPECT_EQ((*conn)["rx_data_packets"].get<int64_t>() - rx, 10) << s.dump() << last_ping_;
    EXPECT_EQ((*conn)["tx_data_packets"].get<int64_t>() - tx, 10) << s.dump() << last_ping_;
    // The page counts the path's probes as well.
    entry = WaitPageEntry(
        kHubA.overlay,
        [&](const json& e) {
          return e.value("dsps_rxpkts", 0u) >= page_rx + 10 &&
                 e.value("dsps_txpkts", 0u) >= page_tx + 10;
        },
        seconds(10));
    EXPECT_FALSE(entry.empty()) << page_rx << "/" << page_tx << " before: " << PageText();
    EXPECT_EQ(TcpBothWays(kHubA.overlay, 256 * 1024), "") << Log();

    EXPECT_EQ(StopService(), 0) << Log();
    EXPECT_EQ(Ping(kHubA.overlay, 2, "1"), 0);
    EXPECT_EQ(net_.StopHub(hub), 0) << net_.HubLog(hub);
    std::printf(
        "%s: path up %.2f s, headers exchanged %.2f s, listed remote-up %.2f s after "
        "start\n",
        row.protocol, up, ready, listed);
    EXPECT_LT(up, 5.0);
  }
}

// S3: UDP to hub A dropped (no answer at all) or rejected (port unreachable)
// in h. The service falls back to TLS with A, within the connect time-out
// when dropped and at once when rejected, and never reports the attempt as
// a time-out: the group's other member B sees nothing.
TEST_F(TunnelScenarioTest, BlockedUdpFallsBackToTls) {
  const int a = StartHub(kHubA);
  const int b = StartHub(kHubB);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  WriteOverlay({kHubA, kHubB}, false);
  struct Row {
    const char* target;
    double at_least, below;
  } rows[] = {{"DROP", 15, 25}, {"REJECT", 0, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const std::vector<std::string> rule = {"INPUT",
                                           "-p",
                                           "udp",
                                           "-d",
                                           kHubA.wan,
                                           "--dport",
                                           std::to_string(testing_support::kHubPort),
                                           "-j",
                                           row.target};
    std::vector<std::string> add = {"iptables", "-w", "-A"};
    add.insert(add.end(), rule.begin(), rule.end());
    int code = -1;
    ASSERT_EQ(TunnelNetns::Run(&net_.hub(), add, &code), "");
    ASSERT_EQ(code, 0);
    ASSERT_NO_FATAL_FAILURE(StartClient());
    const double up = WaitConnected(kHubA, "Primary", 1, started_, seconds(30));
    ASSERT_GE(up, 0) << Log();
    ASSERT_TRUE(WaitReady(a, seconds(10))) << Stats(a).dump() << "\n" << Log();
    const json s = Stats(a);
    EXPECT_EQ((*Ready(s))["protocol"], "tls") << s.dump();
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("Fallback to TLS"));
    EXPECT_THAT(log, testing::Not(HasSubstr("On ssl timeout")));
    EXPECT_EQ(Stats(b)["handshakes"], 0);
    EXPECT_EQ(Ping(kHubA.overlay, 3), 3);
    EXPECT_EQ(StopService(), 0) << Log();
    std::printf("UDP %s: up over TLS %.2f s after start\n", row.target, up);
    EXPECT_GE(up, row.at_least);
    EXPECT_LT(up, row.below);

    std::vector<std::string> del = {"iptables", "-w", "-D"};
    del.insert(del.end(), rule.begin(), rule.end());
    ASSERT_EQ(TunnelNetns::Run(&net_.hub(), del, &code), "");
    Ctl(a, "close");
    ASSERT_TRUE(WaitFor([&] { return Stats(a)["connections"].empty(); }, seconds(5)));
  }
}

// S4a/b: group [A, B] over TLS and over DTLS. A killed: B takes over as
// secondary in under 5 s; A back and B killed: A is primary again.
TEST_F(TunnelScenarioTest, KilledHubFailsOverWithinItsGroup) {
  for (bool tls_only : {false, true}) {
    SCOPED_TRACE(tls_only ? "TLS" : "DTLS");
    int a = StartHub(kHubA);
    const int b = StartHub(kHubB);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    WriteOverlay({kHubA, kHubB}, tls_only);
    ASSERT_NO_FATAL_FAILURE(StartClient());
    ASSERT_GE(WaitConnected(kHubA, "Primary", 1, started_, seconds(10)), 0) << Log();
    ASSERT_TRUE(WaitReady(a, seconds(10))) << Log();
    SettleTicks();

    ::kill(net_.HubPid(a), SIGKILL);
    ASSERT_EQ(net_.WaitHub(a, seconds(5)), 128 + SIGKILL);
    auto killed = steady_clock::now();
    const double to_b = WaitConnected(kHubB, "Secondary", 1, killed, seconds(15));
    ASSERT_GE(to_b, 0) << Log();
    ASSERT_TRUE(WaitReady(b, seconds(5))) << Log();
    EXPECT_EQ(Ping(kHubB.overlay, 3), 3) << Log();

    a = StartHub(kHubA);
    ASSERT_GE(a, 0);
    ::kill(net_.HubPid(b), SIGKILL);
    ASSERT_EQ(net_.WaitHub(b, seconds(5)), 128 + SIGKILL);
    killed = steady_clock::now();
    const double to_a = WaitConnected(kHubA, "Primary", 2, killed, seconds(20));
    ASSERT_GE(to_a, 0) << Log();
    ASSERT_TRUE(WaitReady(a, seconds(5))) << Log();
    EXPECT_EQ(Ping(kHubA.overlay, 3), 3) << Log();

    EXPECT_EQ(StopService(), 0) << Log();
    EXPECT_EQ(net_.StopHub(a), 0) << net_.HubLog(a);
    std::printf("%s: A killed, B secondary after %.2f s; B killed, A primary after %.2f s\n",
                tls_only ? "TLS" : "DTLS", to_b, to_a);
    EXPECT_LT(to_b, 5.0);
  }
}

// S4c: every packet to A dropped. The keepalive (3 s) notices, A is tried
// again over DTLS and then TLS until their time-outs, then B takes over: in
// under 35 s.
TEST_F(TunnelScenarioTest, SilentHubFailsOverAfterItsTimeOuts) {
  const int a = StartHub(kHubA);
  const int b = StartHub(kHubB);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  WriteOverlay({kHubA, kHubB}, false);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(WaitReady(a, seconds(10))) << Log();
  SettleTicks();
  int code = -1;
  ASSERT_EQ(
      TunnelNetns::Run(&net_.hub(),
                       {"iptables", "-w", "-A", "INPUT", "-d", kHubA.wan, "-j", "DROP"}, &code),
      "");
  ASSERT_EQ(code, 0);
  const auto dropped = steady_clock::now();
  const double to_b = WaitConnected(kHubB, "Secondary", 1, dropped, seconds(45));
  ASSERT_GE(to_b, 0) << Log();
  ASSERT_TRUE(WaitReady(b, seconds(5))) << Log();
  EXPECT_EQ(Ping(kHubB.overlay, 3), 3) << Log();
  EXPECT_EQ(StopService(), 0) << Log();
  std::printf("A silent: B secondary after %.2f s\n", to_b);
  EXPECT_LT(to_b, 35.0);
}

// S5: the client's address changes (a new path), goes (the last path goes,
// the disconnect event is set once) and comes back (the tunnel again), each
// noticed within 10 s (a change that leaves no interface is acted on after
// the transport's rescans, about 4 s). Only address changes are watched: the default route
// is put back before the address, as the platform's own order has it.
TEST_F(TunnelScenarioTest, AddressChangesMoveTheTunnel) {
  platform::NamedEventOwner disconnect;
  ASSERT_EQ(disconnect.create(kDisconnectEvent), 0u);
  const testing_support::TestNetns& c = net_.client();
  int code = -1;
  TunnelNetns::Run(&c, {"sysctl", "-w", "net.ipv4.conf.c0.promote_secondaries=1"}, &code);
  ASSERT_EQ(code, 0);
  const int a = StartHub(kHubA);
  ASSERT_GE(a, 0);
  WriteOverlay({kHubA}, false);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_GE(WaitConnected(kHubA, "Primary", 1, started_, seconds(10)), 0) << Log();
  ASSERT_TRUE(WaitReady(a, seconds(10))) << Log();
  const std::string first_path = PathIds().at(0);
  const json first_entry = WaitPageEntry(
      kHubA.overlay, [](const json& e) { return e.contains("dsps_lpathid"); }, seconds(10));
  ASSERT_FALSE(first_entry.empty()) << PageText();

  // Readdressed: a change (event 2) and a path from the new address.
  auto at = steady_clock::now();
  ASSERT_TRUE(c.Ip({"addr", "add", std::string(kNewClientAddress) + "/24", "dev", "c0"}));
  ASSERT_TRUE(c.Ip(
      {"addr", "del", std::string(testing_support::kTunnelClientAddress) + "/24", "dev", "c0"}));
  ASSERT_TRUE(c.Ip({"route", "replace", "default", "via", testing_support::kTunnelHubAddress, "dev",
                    "c0", "onlink"}));
  ASSERT_TRUE(WaitFor(
      [&] {
        return Log().find("Interface mismatched, handle network change") != std::string::npos &&
               Log().find(std::string("ip s:") + kNewClientAddress) != std::string::npos;
      },
      seconds(10)))
      << Log();
  const double readdressed = Since(at);
  std::vector<std::string> ids = PathIds();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_NE(ids.back(), first_path);
  EXPECT_FALSE(WaitPageEntry(
                   kHubA.overlay,
                   [&](const json& e) {
                     return e["dsps_lpathid"] != first_entry["dsps_lpathid"] &&
                            e.value("dsps_local_ip", "") == kNewClientAddress;
                   },
                   seconds(10))
                   .empty())
      << PageText();
  EXPECT_EQ(Ping(kHubA.overlay, 3), 3) << Log();
  disconnect.wait(0);

  // Its address removed: no interface (event 0), the monitor sets the
  // disconnect event once, and the last path goes (with the switch
  // "removeinterfaceontunneldown" off, that sets nothing more).
  at = steady_clock::now();
  ASSERT_TRUE(c.Ip({"addr", "del", std::string(kNewClientAddress) + "/24", "dev", "c0"}));
  ASSERT_TRUE(WaitFor(
      [&] {
        int pending = 0;
        ::ioctl(disconnect.fd(), FIONREAD, &pending);
        return Log().find("No interface is up") != std::string::npos &&
               Log().find(std::string("remove_path peer id UFQDN/") + kHubA.overlay +
                          "@tarn.local type: Primary, ip s:" + kNewClientAddress) !=
                   std::string::npos &&
               pending > 0;
      },
      seconds(10)))
      << Log();
  EXPECT_TRUE(WaitFor([&] { return PageText() == "[]"; }, seconds(10))) << PageText();
  const double removed = Since(at);
  std::this_thread::sleep_for(milliseconds(500));
  int pending = 0;
  ::ioctl(disconnect.fd(), FIONREAD, &pending);
  EXPECT_EQ(pending, 1);

  // Back: a new interface (event 1) and the tunnel again.
  at = steady_clock::now();
  ASSERT_TRUE(c.Ip({"route", "replace", "default", "via", testing_support::kTunnelHubAddress, "dev",
                    "c0", "onlink"}));
  ASSERT_TRUE(c.Ip(
      {"addr", "add", std::string(testing_support::kTunnelClientAddress) + "/24", "dev", "c0"}));
  ASSERT_TRUE(WaitFor(
      [&] {
        return Log().find("New network interface found") != std::string::npos &&
               PathIds().size() >= 3;
      },
      seconds(10)))
      << Log();
  const double back = Since(at);
  // The new path carries data once the hub has agreed its header version
  // (the probe timer's next round): under load the first ping can come
  // before that.
  EXPECT_TRUE(WaitFor([&] { return Ping(kHubA.overlay, 1) == 1; }, seconds(10))) << Log();
  EXPECT_EQ(Ping(kHubA.overlay, 3), 3) << Log();
  EXPECT_EQ(StopService(), 0) << Log();
  std::printf(
      "readdressed: new path after %.2f s; removed: event after %.2f s; back: tunnel "
      "after %.2f s\n",
      readdressed, removed, back);
}

// Hub A's listener closed (with its connections) and reopened every 2-5 s
// for a minute: the service keeps up, the tunnel is up again at the end and
// the service stops cleanly.
TEST_F(TunnelScenarioTest, FlappingHubLeavesTheTunnelUp) {
  const int a = StartHub(kHubA);
  ASSERT_GE(a, 0);
  WriteOverlay({kHubA}, false);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(WaitReady(a, seconds(10))) << Log();
  std::mt19937 random(49);
  std::uniform_int_distribution<int> pause_ms(2000, 5000);
  const auto until = steady_clock::now() + seconds(60);
  bool listening = true;
  int flaps = 0;
  while (steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(pause_ms(random)));
    ASSERT_TRUE(Running()) << Log();
    if (listening) {
      Ctl(a, "listen off");
      Ctl(a, "close");
    } else {
      Ctl(a, "listen on");
    }
    listening = !listening;
    ++flaps;
  }
  if (!listening) Ctl(a, "listen on");
  const auto reopened = steady_clock::now();
  ASSERT_TRUE(WaitReady(a, seconds(30))) << Stats(a).dump() << "\n" << Log();
  const double up = Since(reopened);
  EXPECT_EQ(Ping(kHubA.overlay, 3), 3) << Log();
  EXPECT_EQ(StopService(), 0) << Log();
  std::printf("%d flaps; tunnel up %.2f s after the last reopening\n", flaps, up);
}

// The control messages with hub A. A token handed to the token holder
// over IPC reaches A as a user-auth message of its length, and the client's
// sync shows it took A's endpoint. `wan down` on A's path marks A's side of
// it down (one log line); the probe pass then drops that path and connects
// again, and the page lists the new path with A's id for it, A's MTU, the
// client's address as A sees it, and the user-auth state A sent.
TEST_F(TunnelScenarioTest, ControlMessagesWithTheHub) {
  const int hub = StartHub(kHubA);
  ASSERT_GE(hub, 0);
  WriteOverlay({kHubA}, false);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  // 1 KB: a control packet must fit the interface MTU, since the transport
  // refuses a DTLS record above it and control packets are not fragmented.
  const std::string token = "eyJhbGciOiJSUzI1NiJ9." + std::string(1024 - 21, 'Q');
  ASSERT_TRUE(SendIpc("GraphUserCmd", token)) << Log();

  // A's id of the client's connection once it carries the client's packets
  // (0: none); `other_than` is passed over.
  json s;
  const auto client_path = [&](uint32_t other_than) -> uint32_t {
    s = Stats(hub);
    for (const json& c : s.value("connections", json::array())) {
      if (c["established"] == true && c["client"] == kClientOverlay && c["pathid"] != other_than)
        return c["pathid"];
    }
    return 0;
  };
  uint32_t first = 0;
  ASSERT_TRUE(WaitFor([&] { return (first = client_path(0)) != 0; }, seconds(10)))
      << s.dump() << "\n"
      << Log();
  Ctl(hub, "wan down " + std::to_string(first));
  uint32_t second = 0;
  // The path goes at the next probe pass, up to one 5 s tick away, and is
  // then connected again.
  ASSERT_TRUE(WaitFor([&] { return (second = client_path(first)) != 0; }, seconds(12)))
      << s.dump() << "\n"
      << Log();
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "set state to DOWN"), 1u) << log;
  const size_t down = log.find("set state to DOWN");
  const size_t line = log.rfind('\n', down);
  EXPECT_THAT(log.substr(line + 1, down - line),
              HasSubstr("msgpathid=" + std::to_string(first) +
                        " rpathid:lpathid=" + std::to_string(first) + ":"));
  EXPECT_THAT(log, HasSubstr("keep alive failed for peer 198.51.100.1-198.51.100.10"));
  Ctl(hub, "ua state 3");
  const json entry = WaitPageEntry(
      kHubA.overlay,
      [&](const json& e) {
        return e.value("dsps_rpathid", 0u) == second && e.value("dsps_userauthstate", 0) == 3 &&
               e.value("dsps_remote_up", false);
      },
      seconds(10));
  ASSERT_FALSE(entry.empty()) << PageText() << "\n" << Log();
  EXPECT_EQ(entry["dsps_peermtu"], 1300);
  EXPECT_EQ(entry["dsps_public_ip"], testing_support::kTunnelClientAddress);

  const auto token_and_sync = [&] {
    s = Stats(hub);
    if (s.value("clients", json::array()).empty()) return false;
    const json& c = s["clients"][0];
    return c.value("ua_jwt_length", 0u) == token.size() && c["sync"].is_object() &&
           c["sync"].value("wep", 0u) != 0;
  };
  EXPECT_TRUE(WaitFor(token_and_sync, seconds(10))) << s.dump() << "\n" << Log();
  EXPECT_GE(s["totals"]["rx_kinds"].value("14", 0), 1);
  // The token never reaches the log: the IPC server and the user-auth
  // messages print its length only.
  const std::string all = Log();
  EXPECT_EQ(CountOf(all, token.substr(0, 100)), 0u);
  EXPECT_THAT(all, HasSubstr("Received command (1024 bytes)/GraphUserCmd"));
  EXPECT_THAT(all, HasSubstr("jwt len:1024"));
  std::printf("control messages checked %.2f s after start\n", Since(started_));
}

}  // namespace
