// Flow statistics of the built service end to end, in the tunnel fixture's
// namespaces: the service in c on a copy of the example work directory whose
// graph puts captured packets of both directions through the flow element
// "agg" and declares OstrelStats(NOTIFIER agg). Two copies of the IPC test
// client run beside it as "zevudi", one registered as "OstStats", one under
// another name, each writing the frames it gets into a folder. A 4 MB TCP
// transfer from c to h, then 200 one-packet UDP flows, whose records push
// the pending container past 16,384 bytes long before 50 s are up. The
// frames are decoded by protoc with the schema file; the TCP flow's bytes
// are compared with what tcpdump saw on h0. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "flowstatsmsg.pb.h"
#include "tests/support/temp_root.h"
#include "tests/support/tunnel_service.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::ReadFile;
using testing_support::TestNetns;
using testing_support::TunnelNetns;
using testing_support::WaitFor;
using Record = OstrelGraph2OsthostdFlowStatsMessage;

constexpr char kClient[] = "198.51.100.10";  // c0
constexpr char kHub[] = "198.51.100.1";      // h0
constexpr uint16_t kTcpPort = 5001;
constexpr uint16_t kUdpPort = 9999;
constexpr size_t kTransfer = 4 << 20;
constexpr int kUdpFlows = 200;

// The example's pass-through graph with flows on both roads: captured
// packets, inbound and outbound, go through "agg" before the route table.
constexpr char kGraph[] = R"(
fromdevice :: FromDevice;
classifier :: OstrelL3Classifier;
todevice :: OstrelToDevice;
tohost :: OstrelToHost;
ostpolicy :: OstPolicy(CONF policy.json);
ostFirewall :: OstFirewall(CONF firewall.json);
agg :: AggregateIPFlows;
stats :: OstrelStats(NOTIFIER agg);
drop :: Discard;
chk :: CheckIPHeader;
rt :: OstrelRouteTable;
ostOverlay :: OstrelOverlay(CONF ostrel-overlay.json);
ostOverlayMsg :: OstrelOverlayMsg;

fromdevice -> classifier;
classifier[0] -> todevice;
classifier[1] -> agg;
classifier[3] -> chk -> agg -> rt;
agg[1] -> drop;
classifier[6] -> todevice;
chk[1] -> todevice;
rt[0] -> todevice;
rt[1] -> [0]ostOverlay;
classifier[2] -> [1]ostOverlay;
classifier[5] -> [1]ostOverlayMsg;
ostOverlay[0] -> todevice;
ostOverlay[1] -> [0]ostOverlayMsg;
ostOverlay[2] -> todevice;
ostOverlay[3] -> todevice;
ostOverlayMsg[0] -> [0]ostOverlay;
classifier[4] -> tohost;
)";

// `args` in `netns` (null: the test's own namespace), standard input from
// `input`, standard output and error into `output`; it dies with the test.
pid_t Start(const TestNetns* netns, const std::vector<std::string>& args, const std::string& output,
            const std::string& input = "/dev/null") {
  const int ns =
      netns != nullptr ? ::open(("/run/netns/" + netns->name()).c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (netns != nullptr && ns < 0) return -1;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int in = ::open(input.c_str(), O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::getppid() != parent || in < 0 || out < 0 || (ns >= 0 && ::setns(ns, CLONE_NEWNET) != 0))
      ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (ns >= 0) ::close(ns);
  return pid;
}

// Sends `signal` (0: none) and waits at most `limit`; the exit status, or
// -1 after a SIGKILL.
int Finish(pid_t pid, int signal, milliseconds limit) {
  if (pid <= 0) return -1;
  if (signal != 0) ::kill(pid, signal);
  int status = 0;
  const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (ended) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

uint32_t WireAddress(const char* dotted) {
  const uint32_t a = inet_addr(dotted);  // network order in memory
  const auto* b = reinterpret_cast<const unsigned char*>(&a);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// What tcpdump wrote for the TCP flow: IP bytes each way, up to and with
// the packet that carried the second FIN, and what followed it.
struct Wire {
  uint64_t to_hub = 0;
  uint64_t to_client = 0;
  int fins = 0;
  int after = 0;  // packets after the second FIN
  bool ok = false;
};

Wire ReadCapture(const std::string& path, uint16_t client_port) {
  Wire w;
  const std::string pcap = ReadFile(path);
  uint32_t magic = 0, link = 0;
  if (pcap.size() < 24) return w;
  std::memcpy(&magic, pcap.data(), 4);
  std::memcpy(&link, pcap.data() + 20, 4);
  if (magic != 0xa1b2c3d4 || link != 1) return w;  // host order, Ethernet
  const uint32_t client = inet_addr(kClient);
  for (size_t at = 24; at + 16 <= pcap.size();) {
    uint32_t captured = 0;
    std::memcpy(&captured, pcap.data() + at + 8, 4);
    const auto* frame = reinterpret_cast<const unsigned char*>(pcap.data() + at + 16);
    at += 16 + captured;
    if (at > pcap.size() || captured < 14 + 20 || frame[12] != 0x08 || frame[13] != 0x00) continue;
    const unsigned char* ip = frame + 14;
    const size_t ihl = (ip[0] & 0x0F) * 4u;
    if (ip[9] != IPPROTO_TCP || captured < 14 + ihl + 14) continue;
    const unsigned char* tcp = ip + ihl;
    uint32_t src = 0;
    std::memcpy(&src, ip + 12, 4);
    const uint16_t sport = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]);
    const uint16_t dport = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
    const bool up = src == client;
    if ((up ? sport : dport) != client_port) continue;
    if (w.fins >= 2) {
      ++w.after;
      continue;
    }
    const uint16_t length = static_cast<uint16_t>(ip[2] << 8 | ip[3]);
    (up ? w.to_hub : w.to_client) += length;
    if ((tcp[13] & 0x01) != 0) ++w.fins;
  }
  w.ok = true;
  return w;
}

class FlowStatsScenarioTest : public testing_support::TunnelServiceTest {
 protected:
  FlowStatsScenarioTest() : TunnelServiceTest(DOVADOD_PROGRAM) {}

  void SetUp() override {
    TunnelServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(PrepareClient(DOVADOD_EXAMPLE_WORKDIR));
    std::ofstream(workdir_ + "/ostrel.graph") << kGraph;
    std::ofstream(workdir_ + "/policy.json")
        << R"({"activated_policies":[{"policy_config":{"pcfg_qos_policies":[]}}]})";
    std::ofstream(workdir_ + "/firewall.json")
        << R"({"activated_policies": [{"policy_config_parsed": {"pcfg_firewall": )"
           R"({"fw_enable": false}}}]})";
    std::ofstream(workdir_ + "/ostrel-exclusions.json") << R"({"virtual_interface_only": false})";
    ASSERT_NO_FATAL_FAILURE(InstallIpcClient(CXCOM2_CLIENT_PEER, "zevudi"));
    // One IP packet per frame on the wire, as the service captures them.
    for (const auto& [netns, device] :
         {std::pair{&net_.client(), "c0"}, std::pair{&net_.hub(), "h0"}}) {
      int code = -1;
      TunnelNetns::Run(netns, {"ethtool", "-K", device, "tso", "off", "gso", "off", "gro", "off"},
                       &code);
      ASSERT_EQ(code, 0) << device;
    }
  }

  // Frame files of `dir`, in order, checked against the client's lines. The
  // client prints a frame's line once its file is whole: a file whose line
  // has not come yet is still being written and waits for the next call.
  std::vector<std::string> Frames(const std::string& dir, const std::string& lines) {
    std::vector<std::string> frames;
    for (int n = 1;; ++n) {
      char name[16];
      std::snprintf(name, sizeof name, "/%04d.bin", n);
      if (!std::filesystem::exists(dir + name)) break;
      const std::string line = "frame " + std::to_string(n) + " ";
      const size_t at = lines.find(line);
      if (at == std::string::npos) break;
      const std::string bytes = ReadFile(dir + name);
      EXPECT_EQ(lines.substr(at + line.size(), lines.find('\n', at) - at - line.size()),
                std::to_string(bytes.size()))
          << n;
      frames.push_back(bytes);
    }
    return frames;
  }

  // protoc's reading of a frame's container (the frame less its 2-byte
  // length), taken back into the message for the checks.
  bool Decode(const std::string& frame, OstrelGraph2OsthostdMessages* out) {
    EXPECT_GE(frame.size(), 2u);
    const size_t m = size_t{static_cast<uint8_t>(frame[0])} << 8 | static_cast<uint8_t>(frame[1]);
    EXPECT_EQ(m, frame.size() - 2);
    const std::string input = net_.path("payload.bin");
    const std::string output = net_.path("decoded.txt");
    std::ofstream(input, std::ios::binary) << frame.substr(2);
    const pid_t pid = Start(nullptr,
                            {PROTOC_PROGRAM, "--decode=OstrelGraph2OsthostdMessages",
                             "-I" FLOWSTATS_PROTO_DIR, "flowstatsmsg.proto"},
                            output, input);
    EXPECT_EQ(Finish(pid, 0, seconds(10)), 0) << ReadFile(output);
    return google::protobuf::TextFormat::ParseFromString(ReadFile(output), out);
  }

  // kTransfer bytes over TCP from c to h; h closes once it has read them
  // all. The client's port, or 0 after a failed expectation.
  uint16_t Transfer() {
    int listener = -1, sender = -1;
    net_.hub().RunInside([&] { listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    net_.client().RunInside([&] { sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    const sockaddr_in hub = HubAddress(kTcpPort);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sender < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&hub), sizeof hub) != 0 ||
        ::listen(listener, 1) != 0) {
      ADD_FAILURE() << "sockets: " << std::strerror(errno);
      ::close(listener);
      ::close(sender);
      return 0;
    }
    std::atomic<size_t> received{0};
    std::thread server([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      char buffer[65536];
      for (ssize_t n; fd >= 0 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        received += static_cast<size_t>(n);
      if (fd >= 0) ::close(fd);
    });
    uint16_t port = 0;
    if (::connect(sender, reinterpret_cast<const sockaddr*>(&hub), sizeof hub) == 0) {
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ::getsockname(sender, reinterpret_cast<sockaddr*>(&local), &length);
      port = ntohs(local.sin_port);
      const std::string data(kTransfer, 'd');
      for (size_t sent = 0; sent < data.size();) {
        const ssize_t n = ::send(sender, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          ADD_FAILURE() << "send: " << std::strerror(errno);
          break;
        }
        sent += static_cast<size_t>(n);
      }
      ::shutdown(sender, SHUT_WR);
      char byte;
      EXPECT_EQ(::recv(sender, &byte, 1, 0), 0);  // h's FIN
    } else {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    ::shutdown(listener, SHUT_RDWR);  // ends an accept still waiting
    server.join();
    EXPECT_EQ(received.load(), kTransfer);
    // The last ACK goes out before the socket is closed.
    std::this_thread::sleep_for(milliseconds(100));
    ::close(sender);
    ::close(listener);
    return received.load() == kTransfer ? port : 0;
  }

  static sockaddr_in HubAddress(uint16_t port) {
    sockaddr_in hub{};
    hub.sin_family = AF_INET;
    hub.sin_addr.s_addr = inet_addr(kHub);
    hub.sin_port = htons(port);
    return hub;
  }

  // Whatever a failed expectation left running goes with the test.
  void TearDown() override {
    for (pid_t pid : running_) Finish(pid, SIGKILL, seconds(5));
    TunnelServiceTest::TearDown();
  }
  pid_t Spawn(const TestNetns* netns, const std::vector<std::string>& args,
              const std::string& output) {
    const pid_t pid = Start(netns, args, output);
    if (pid > 0) running_.push_back(pid);
    return pid;
  }
  int Stop(pid_t pid, int signal, milliseconds limit) {
    std::erase(running_, pid);
    return Finish(pid, signal, limit);
  }

  std::vector<pid_t> running_;

  // The service's IPC port in c accepts connections.
  bool IpcListening() {
    return !TunnelNetns::Run(&net_.client(), {"ss", "-Hltn", "sport", "=", ":4444"}).empty();
  }
};

TEST_F(FlowStatsScenarioTest, FlowRecordsReachTheStatisticsClient) {
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitFor([&] { return IpcListening(); }, seconds(5))) << Log();

  // The statistics client and another one, and tcpdump on h0.
  const std::string stats_dir = net_.path("frames-stats");
  const std::string other_dir = net_.path("frames-other");
  std::filesystem::create_directories(stats_dir);
  std::filesystem::create_directories(other_dir);
  const std::string stats_out = net_.path("client-stats.txt");
  const std::string other_out = net_.path("client-other.txt");
  const pid_t stats_client = Spawn(
      &net_.client(),
      {ipc_client(), "4444", "OstStats", "--frames", stats_dir, "--wait-ms", "20000"}, stats_out);
  const pid_t other_client =
      Spawn(&net_.client(),
            {ipc_client(), "4444", "OstStatsOther", "--frames", other_dir, "--wait-ms", "20000"},
            other_out);
  const std::string capture = net_.path("h0.pcap");
  const std::string tcpdump_out = net_.path("tcpdump.txt");
  const pid_t tcpdump = Spawn(&net_.hub(),
                              {"tcpdump", "-i", "h0", "-n", "-U", "-s", "128", "-B", "32768", "-w",
                               capture, "tcp", "port", std::to_string(kTcpPort)},
                              tcpdump_out);
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFile(stats_out).find("ack\n") != std::string::npos &&
               ReadFile(other_out).find("ack\n") != std::string::npos &&
               ReadFile(tcpdump_out).find("listening on") != std::string::npos;
      },
      seconds(5)))
      << ReadFile(stats_out) << ReadFile(other_out) << ReadFile(tcpdump_out);

  const uint16_t client_port = Transfer();
  ASSERT_NE(client_port, 0);

  // 200 one-packet UDP flows to one port of h, from 200 ports of c; h
  // takes them without an answer.
  int udp_in = -1;
  net_.hub().RunInside([&] { udp_in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  const sockaddr_in hub = HubAddress(kUdpPort);
  ASSERT_EQ(::bind(udp_in, reinterpret_cast<const sockaddr*>(&hub), sizeof hub), 0);
  net_.client().RunInside([&] {
    for (int i = 0; i < kUdpFlows; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&hub), sizeof hub);
      ::close(fd);
    }
  });

  // The TCP flow's records, from the frames as they come.
  const uint32_t client_wire = WireAddress(kClient);
  std::vector<Record> flow;
  std::vector<std::string> frames;
  int udp_new = 0;
  size_t decoded = 0;
  WaitFor(
      [&] {
        frames = Frames(stats_dir, ReadFile(stats_out));
        for (; decoded < frames.size(); ++decoded) {
          OstrelGraph2OsthostdMessages c;
          EXPECT_TRUE(Decode(frames[decoded], &c)) << decoded;
          for (const Record& r : c.flowstatsmsgs()) {
            if (r.proto() == IPPROTO_UDP && r.dstport() == kUdpPort &&
                r.fmsgtype() == Record::NEW_FLOW)
              ++udp_new;
            if (r.proto() == IPPROTO_TCP && r.srcip4() == client_wire &&
                r.srcport() == client_port && r.dstport() == kTcpPort)
              flow.push_back(r);
          }
        }
        return !flow.empty() && flow.back().fmsgtype() == Record::DELETE_FLOW;
      },
      seconds(4));
  ::close(udp_in);
  // tcpdump writes each packet as it reads it: stop it once the flow's end
  // is in the file.
  WaitFor(
      [&] {
        const Wire w = ReadCapture(capture, client_port);
        return w.fins >= 2 && w.after >= 1;
      },
      seconds(3));
  EXPECT_EQ(Stop(tcpdump, SIGINT, seconds(5)), 0) << ReadFile(tcpdump_out);
  EXPECT_NE(ReadFile(tcpdump_out).find("\n0 packets dropped by kernel"), std::string::npos)
      << ReadFile(tcpdump_out);
  Stop(stats_client, SIGTERM, seconds(2));
  Stop(other_client, SIGTERM, seconds(2));

  ASSERT_FALSE(frames.empty()) << ReadFile(stats_out) << Log();
  for (const std::string& f : frames) {
    // Sent by size, well before 50 s had passed.
    EXPECT_GE(f.size() - 2, 16384u);
    EXPECT_LE(f.size() - 2, 32768u);
  }
  EXPECT_GT(udp_new, 0);  // their records pushed the TCP flow's out
  ASSERT_GE(flow.size(), 3u);
  EXPECT_FALSE(flow.front().has_fmsgtype());  // the first packet's update
  EXPECT_EQ(flow.front().txpkts() + flow.front().rxpkts(), 0u);
  EXPECT_EQ(flow.front().tslastpkt(), 0u);
  EXPECT_EQ(flow[1].fmsgtype(), Record::NEW_FLOW);
  EXPECT_EQ(flow.back().fmsgtype(), Record::DELETE_FLOW);
  EXPECT_EQ(flow.back().direction(), 2u);
  uint64_t tx = 0, rx = 0;
  for (const Record& r : flow) {
    EXPECT_EQ(r.flowid(), flow.front().flowid());
    tx += r.txbytes();
    rx += r.rxbytes();
  }
  // The flow's records cover every packet up to the FIN that ended it; the
  // last ACK follows the delete record and would be in the flow's next.
  const Wire wire = ReadCapture(capture, client_port);
  ASSERT_TRUE(wire.ok);
  EXPECT_EQ(wire.fins, 2);
  EXPECT_EQ(wire.after, 1);
  EXPECT_GT(tx, kTransfer);
  EXPECT_EQ(tx, wire.to_hub);
  EXPECT_EQ(rx, wire.to_client);

  // The client of another name got nothing.
  EXPECT_TRUE(std::filesystem::is_empty(other_dir));
  EXPECT_EQ(ReadFile(other_out).find("frame"), std::string::npos) << ReadFile(other_out);
  EXPECT_EQ(StopService(), 0) << Log();
  std::printf("flow statistics scenario: %.1f s\n", testing_support::Since(begin));
}

}  // namespace
