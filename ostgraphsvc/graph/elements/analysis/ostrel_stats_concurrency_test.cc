// OstrelStats sending from the packet thread while statistics clients
// connect, read and drop on the IPC endpoint's own thread, for 10 s. Every
// frame a client reads must be whole: the endpoint's length, the 2-byte
// length and a container that parses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/lib/cxcom2/CXCom2.h"
#include "client/lib/cxcom2/CXCom2RecordingListener.h"
#include "client/lib/cxcom2/CXComWire.h"
#include "graph/confparse.h"
#include "ostgraphsvc/graph/elements/analysis/analysis_test_support.h"
#include "ostgraphsvc/graph/elements/analysis/ostrel_stats.h"
#include "ostgraphsvc/tarnipc/tarnipc.h"
#include "platform/fs/paths.h"
#include "tests/support/fake_proc.h"
#include "tests/support/graph_harness.h"
#include "tests/support/started_log.h"
#include "tests/support/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using Flow = AggregateIPFlows::StatFlowInfo;

// Runs OstrelStats sends on a packet thread while four client threads keep connecting to the real
// IPC endpoint, registering as "OstStats" or "OstStatsX", reading a few frames and hanging up.
// ReadExactly polls and receives until a fixed byte count has arrived or a shared deadline passes.
// ClientOnce uses it for the handshake ack and for each frame's 6-byte prefix and body, and counts
// whole and broken frames in atomics that the test reads at the end. The test passes when there
// were many sends, some frames were read whole and none was broken.
bool ReadExactly(int fd, char* out, size_t size, Clock::time_point deadline) {
  size_t have = 0;
  while (have < size) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    const ssize_t n = ::recv(fd, out + have, size - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

// One client's life: connect, register as `name`, read up to `frames`
// frames, hang up. Counts whole frames, and broken ones.
void ClientOnce(uint16_t port, const std::string& name, int frames, std::atomic<long>* whole,
                std::atomic<long>* broken) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string hello = cxComBuildClientHandshake(0, cxComTlv(kCxComTlvClientName, name));
  // One 2-second deadline covers the ack and every frame, so a client that is sent nothing times
  // out and leaves its loop without counting a broken frame.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  std::string ack(kCxComHandshakeAck.size(), '\0');
  // Frames are read only after the whole handshake has been sent and an ack of the expected length
  // has arrived. The ack's bytes are not compared.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()) &&
      ReadExactly(fd, ack.data(), ack.size(), deadline)) {
    for (int i = 0; i < frames; ++i) {
      unsigned char prefix[6];
      if (!ReadExactly(fd, reinterpret_cast<char*>(prefix), sizeof prefix, deadline)) break;
      // The endpoint's 4-byte big-endian length N covers the element's 2-byte length M plus the M
      // container bytes, so a whole frame has N == M + 2.
      const uint32_t n = uint32_t{prefix[0]} << 24 | uint32_t{prefix[1]} << 16 |
                         uint32_t{prefix[2]} << 8 | prefix[3];
      const uint32_t m = uint32_t{prefix[4]} << 8 | prefix[5];
      std::string body(m, '\0');
      OstrelStats::Container c;
      // A frame is broken if the two lengths disagree, if M exceeds kMaxPayload, if the body
      // misses the deadline, or if it parses to a container without flow records. The packet
      // thread makes only flow records, so every sent container has some.
      if (n != m + 2 || m > OstrelStats::kMaxPayload ||
          !ReadExactly(fd, body.data(), body.size(), deadline) || !c.ParseFromString(body) ||
          c.flowstatsmsgs_size() == 0) {
        broken->fetch_add(1);
        break;
      }
      whole->fetch_add(1);
    }
  }
  ::close(fd);
}

TEST(OstrelStatsConcurrency, SendsWhileClientsComeAndGo) {
  testing_support::StartedLog log(0);
  testing_support::GraphHarness h;
  analysis_test::FlowWorkDirectory();
  ASSERT_TRUE(h.Load(std::string(analysis_test::kFlowNeighbours) +
                     "src :: TestSource; sink :: TestSink; src -> agg :: AggregateIPFlows -> sink; "
                     "stats :: OstrelStats(NOTIFIER agg);"))
      << h.messages();
  auto* stats = static_cast<OstrelStats*>(h.Find("stats"));

  // Registers this process in the test root's process table so that the endpoint admits the test's
  // own client sockets.
  testing_support::PlantProcess(platform::sysroot(), ::getpid(),
                                testing_support::BesideThisProgram("zevudi"));
  CXCom2RecordingListener listener;
  CCXCom2& endpoint = TarnIPCServer::GetInstance().endpoint();
  ASSERT_TRUE(endpoint.startServer("127.0.0.1", 0, &listener));
  while (endpoint.boundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint16_t port = endpoint.boundPort();

  const auto end = Clock::now() + std::chrono::seconds(10);
  std::atomic<long> whole{0}, broken{0}, sends{0};
  std::thread packets([&] {
    auto f = std::make_unique<Flow>();
    f->protocol = 6;
    // A 200-byte hostname makes each record large, so the 16384-byte threshold is reached after
    // fewer events and sends happen often.
    f->detection.first_name = String(std::string(200, 'h').c_str());
    uint32_t id = 0;
    while (Clock::now() < end) {
      // A zero report time makes every UPDATE_AGG pass the 20-second rule, so each event adds a
      // record.
      f->last_report_time = Timestamp();
      const int before = stats->pending().flowstatsmsgs_size();
      stats->notify_flow_event(++id, UPDATE_AGG, f.get(), nullptr);
      // The record count only drops when the container was sent and cleared, so this counts sends
      // without hooking the endpoint.
      if (stats->pending().flowstatsmsgs_size() < before) sends.fetch_add(1);
      // A short pause every 64 events gives the client threads a chance to connect and hang up
      // between sends.
      if (id % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      // Mostly the statistics client, now and then another name; some read
      // many frames, some hang up at once.
      for (int round = 0; Clock::now() < end; ++round) {
        const std::string name = (round + c) % 5 == 0 ? "OstStatsX" : "OstStats";
        // For "OstStats", round % 4 * 3 gives 0, 3, 6 or 9 frames to read. Zero hangs up right
        // after the handshake.
        ClientOnce(port, name, name == "OstStats" ? round % 4 * 3 : 1, &whole, &broken);
      }
    });
  }
  packets.join();
  for (std::thread& t : clients) t.join();
  endpoint.stop();
  // Resets the process-wide configuration directory so it does not outlive this test.
  set_config_directory(nullptr);

  std::printf("sends %ld, frames read whole %ld\n", sends.load(), whole.load());
  EXPECT_GT(sends.load(), 100);
  EXPECT_GT(whole.load(), 10);
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
