// The flow element's process-name step with 1,000 UDP sockets open:
// - a new UDP flow's first outbound packet, from a socket opened just before
//   it (so no owner is remembered), through the element with the owner
//   lookup, against one `ss -uanp` run per flow that finds the same socket's
//   program (fork, exec, its netlink dump and its /proc walk, the output
//   read and searched). Argument 0: the 1,000 sockets belong to another
//   process, which comes first in /proc; 1000: the flow's own process holds
//   them besides (each lookup then reads all its descriptors);
// - the 2nd to 10th outbound packets of owner-less flows (their first packet
//   asked and found nothing) through the element with the lookup, against
//   the same element with the step off: a flow is asked about once, found or
//   not, so later packets must cost nothing more. The step-off side asks the
//   same questions itself before its timed packets, so that both sides
//   start from caches in the same state.
// Times are taken around the measured packets only (sockets are opened and
// first packets pushed outside them).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/open_file_limit.h"
#include "bench/ratio_reporter.h"
#include "client/lib/cxWinUtils/cxtcpip.h"
#include "graph/confparse.h"
#include "graph/packet.h"
#include "graph/timestamp.h"
#include "ostgraphsvc/failclose/fail_close_mgr.h"
#include "ostgraphsvc/graph/elements/analysis/aggregate_ip_flows.h"
#include "ostgraphsvc/graph/elements/analysis/analysis_test_support.h"
#include "ostgraphsvc/graph/elements/local/capture_record.h"
#include "platform/fs/paths.h"
#include "tests/support/graph_harness.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace {

using analysis_test::PayloadBytes;
using analysis_test::Shape;
using Clock = std::chrono::steady_clock;

constexpr int kOtherSockets = 1000;
// Owner-less flows per iteration of the later-packets pair.
constexpr int kFlowsPerRound = 16;
constexpr char kServer[] = "127.0.0.2";
// No socket has this address: flows from it have no owner.
constexpr char kNobody[] = "127.0.0.3";

uint32_t NoRoute(uint32_t, platform::BestRoute*) { return 1168; }

// A UDP socket on 127.0.0.1 at a port of the kernel's choice; -1 on failure.
int OpenUdp(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(at.sin_port);
  return fd;
}

// An outbound UDP packet as the capture hands it over.
Packet* Outbound(const char* src, uint16_t sport, Timestamp now) {
  Packet* p = testing_support::MakePacket(
      PayloadBytes(Shape(17, src, sport, kServer, 40000), "zqxjkvbwpfmqzqxj"));
  p->set_msgtype(1);
  p->set_timestamp(now);
  WINDIVERT_ADDRESS record{};
  record.Flags = WINDIVERT_ADDRESS_OUTBOUND;
  set_capture_record(p, record);
  return p;
}

// The flow element (with the policy and firewall elements it reads) in a
// work directory of the root; `owner` off takes the step out.
class FlowElement {
 public:
  explicit FlowElement(bool owner) {
    // The harness roots the kernel views in its folder; the owners are this
    // machine's.
    ::setenv("DOVADOD_SYSROOT", "/", 1);
    if (!h_.Load(std::string(analysis_test::kFlowNeighbours) +
                 "src :: TestSource; "
                 "src -> agg :: AggregateIPFlows(REAP 7200); agg[0] -> Discard; "
                 "agg[1] -> Discard;"))
      return;
    agg_ = static_cast<AggregateIPFlows*>(h_.Find("agg"));
    agg_->set_best_route_lookup(NoRoute);
    if (!owner) agg_->set_flow_owner_lookup(nullptr);
  }
  AggregateIPFlows* agg() const { return agg_; }
  std::string messages() { return h_.messages(); }

 private:
  testing_support::GraphHarness h_;
  AggregateIPFlows* agg_ = nullptr;
};

// `count` more UDP sockets of this process, closed when it goes.
class Sockets {
 public:
  explicit Sockets(int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      uint16_t port = 0;
      const int fd = OpenUdp(&port);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    ok_ = static_cast<int64_t>(fds_.size()) == count;
  }
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() {
    for (int fd : fds_) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  std::vector<int> fds_;
  bool ok_ = false;
};

void BM_FirstPacketOwnerStep(benchmark::State& state) {
  FlowElement element(true);
  AggregateIPFlows* agg = element.agg();
  if (agg == nullptr) {
    state.SkipWithError(element.messages().c_str());
    return;
  }
  const Sockets own(state.range(0));
  if (!own.ok()) {
    state.SkipWithError("cannot open the sockets");
    return;
  }
  int64_t msec = 1700000000000;
  std::string name;
  for (auto _ : state) {
    uint16_t port = 0;
    const int fd = OpenUdp(&port);
    if (fd < 0) {
      state.SkipWithError("cannot open a socket");
      break;
    }
    Packet* p = Outbound("127.0.0.1", port, Timestamp::make_msec(++msec));
    const auto start = Clock::now();
    agg->push(0, p);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const AggregateIPFlows::StatFlowInfo* flow = nullptr;
    agg->for_each_flow([&](AggregateIPFlows::StatFlowInfo* fi) {
      if (fi->src_port == port) flow = fi;
    });
    name = flow != nullptr ? flow->process_name : "";
    ::close(fd);
    if (name.empty()) {
      state.SkipWithError("the owner was not found");
      break;
    }
    // Keeps the table small: every flow is new to the element either way.
    agg->clear_handler();
  }
  state.SetLabel(name);
}
BENCHMARK(BM_FirstPacketOwnerStep)
    ->Arg(0)
    ->Arg(kOtherSockets)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Runs `ss -uanp` and returns the program it names for the socket bound to
// 127.0.0.1:`port` ("" when none).
std::string SsOwner(uint16_t port) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char ss[] = "ss", flags[] = "-uanp";
  char* argv[] = {ss, flags, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "ss", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[65536];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0) return "";
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string local = "127.0.0.1:" + std::to_string(port) + " ";
  const size_t at = text.find(local);
  if (at == std::string::npos) return "";
  const size_t users = text.find("users:((\"", at);
  const size_t end = users == std::string::npos ? users : text.find('"', users + 9);
  if (end == std::string::npos || text.find('\n', at) < users) return "";
  return text.substr(users + 9, end - users - 9);
}

void BM_SsPerFlow(benchmark::State& state) {
  const Sockets own(state.range(0));
  if (!own.ok()) {
    state.SkipWithError("cannot open the sockets");
    return;
  }
  std::string name;
  for (auto _ : state) {
    uint16_t port = 0;
    const int fd = OpenUdp(&port);
    if (fd < 0) {
      state.SkipWithError("cannot open a socket");
      break;
    }
    const auto start = Clock::now();
    name = SsOwner(port);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ::close(fd);
    if (name.empty()) {
      state.SkipWithError("ss did not name the owner");
      break;
    }
  }
  state.SetLabel(name);
}
BENCHMARK(BM_SsPerFlow)->Arg(0)->Arg(kOtherSockets)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Per iteration: the first packets of kFlowsPerRound owner-less flows
// (untimed), then their 2nd to 10th packets, packet by packet across the
// flows (timed), then the flows are cleared.
void LaterPackets(benchmark::State& state, bool owner) {
  FlowElement element(owner);
  AggregateIPFlows* agg = element.agg();
  if (agg == nullptr) {
    state.SkipWithError(element.messages().c_str());
    return;
  }
  int64_t msec = 1700000000000;
  std::vector<Packet*> later;
  later.reserve(9 * kFlowsPerRound);
  for (auto _ : state) {
    for (int f = 0; f < kFlowsPerRound; ++f) {
      const uint16_t port = static_cast<uint16_t>(20000 + f);
      if (!owner) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = inet_addr(kNobody);
        std::string name;
        uint32_t pid = 0;
        cxGetFlowProcessName(reinterpret_cast<const sockaddr*>(&local), 17, &name, &pid, false);
      }
      agg->push(0, Outbound(kNobody, port, Timestamp::make_msec(msec)));
    }
    later.clear();
    for (int n = 2; n <= 10; ++n)
      for (int f = 0; f < kFlowsPerRound; ++f)
        later.push_back(
            Outbound(kNobody, static_cast<uint16_t>(20000 + f), Timestamp::make_msec(msec + n)));
    const auto start = Clock::now();
    for (Packet* p : later) agg->push(0, p);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    agg->clear_handler();
    msec += 1000;
  }
  state.SetItemsProcessed(state.iterations() * 9 * kFlowsPerRound);
}

void BM_LaterPacketsOwnerStepOn(benchmark::State& state) { LaterPackets(state, true); }
void BM_LaterPacketsOwnerStepOff(benchmark::State& state) { LaterPackets(state, false); }
// Each round's untimed first packets read the socket tables (about 200 times
// the timed part): a fixed count keeps the run to seconds.
BENCHMARK(BM_LaterPacketsOwnerStepOn)->UseManualTime()->Iterations(500);
BENCHMARK(BM_LaterPacketsOwnerStepOff)->UseManualTime()->Iterations(500);

}  // namespace

int main(int argc, char** argv) {
  bench::RaiseOpenFileLimit(4096);
  // This process keeps the 1,000 sockets; a child, later in /proc, measures.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child > 0) {
    ::close(ready[0]);
    Sockets others(kOtherSockets);
    if (!others.ok()) std::fprintf(stderr, "cannot open %d sockets\n", kOtherSockets);
    const char go = others.ok() ? 1 : 0;
    if (::write(ready[1], &go, 1) != 1) std::perror("write");
    ::close(ready[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  ::close(ready[1]);
  char go = 0;
  if (::read(ready[0], &go, 1) != 1 || go != 1) return 1;
  ::close(ready[0]);

  testing_support::TempRoot root;
  analysis_test::FlowWorkDirectory();

  const int rc = bench::RunWithRatios(
      argc, argv,
      {{"BM_FirstPacketOwnerStep/0/manual_time", "BM_SsPerFlow/0/manual_time"},
       {"BM_FirstPacketOwnerStep/1000/manual_time", "BM_SsPerFlow/1000/manual_time"},
       {"BM_LaterPacketsOwnerStepOn/iterations:500/manual_time",
        "BM_LaterPacketsOwnerStepOff/iterations:500/manual_time"}});
  set_config_directory(nullptr);
  return rc;
}
