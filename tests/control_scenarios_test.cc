// Local commands reaching the graph of the built service on the example work
// directory, in the tunnel fixture's client namespace (no hub), capturing
// every interface: the diagnostic console over IPC after a GoBGP route
// posted inside the process (GoBGP cannot come over IPC), and a soak of
// transfers, reconfigures and console dumps. Needs root.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tunnel_service.h"
#include "tests/support/unix_datagram.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing_support::CountOf;
using testing_support::kTunnelClientAddress;
using testing_support::kTunnelHubAddress;
using testing_support::ReadFile;
using testing_support::Since;
using testing_support::TunnelNetns;
using testing_support::WaitFor;

class ControlScenarioTest : public testing_support::TunnelServiceTest {
 protected:
  explicit ControlScenarioTest(const char* program = DOVADOD_PROGRAM)
      : TunnelServiceTest(program) {}

  void SetUp() override {
    TunnelServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(PrepareClient(DOVADOD_EXAMPLE_WORKDIR));
    std::ofstream(workdir_ + "/ostrel-exclusions.json") << R"({"virtual_interface_only": false})";
    ASSERT_NO_FATAL_FAILURE(InstallIpcClient(CXCOM2_CLIENT_PEER));
    // The console's temporary folder, the service's TMPDIR.
    temp_ = root_.file("tmp");
    std::filesystem::create_directories(temp_);
    ::chmod(temp_.c_str(), 01777);
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old != nullptr ? old : "";
    had_tmpdir_ = old != nullptr;
    ::setenv("TMPDIR", temp_.c_str(), 1);
  }

  void TearDown() override {
    TunnelServiceTest::TearDown();
    if (had_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  std::string temp_;

 private:
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

// The service with an in-process GoBGP peer (gobgp_service.cc).
class ConsoleScenarioTest : public ControlScenarioTest {
 protected:
  ConsoleScenarioTest() : ControlScenarioTest(GOBGP_SERVICE) {}

  void SetUp() override {
    ControlScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    gobgp_ = root_.file("gobgp");
    std::filesystem::create_directories(gobgp_);
    ::setenv("DOVADOD_TEST_GOBGP_DIR", gobgp_.c_str(), 1);
  }
  void TearDown() override {
    ControlScenarioTest::TearDown();
    ::unsetenv("DOVADOD_TEST_GOBGP_DIR");
  }

  // Hands the peer one route message: written beside its folder, then moved
  // in whole.
  void PostGoBGP(const std::vector<uint8_t>& message) {
    const std::string staged = root_.file("gobgp.tmp");
    std::ofstream(staged, std::ios::binary)
        .write(reinterpret_cast<const char*>(message.data()),
               static_cast<std::streamsize>(message.size()));
    std::filesystem::rename(staged, gobgp_ + "/" + std::to_string(++posted_));
  }

  // A route message: `command`, prefix length `p` with its p/8 leading bytes
  // from `prefix`, and the next hops, in the layout of the GoBGP peer.
  static std::vector<uint8_t> GoBGP(uint16_t command, uint8_t p, const char* prefix,
                                    const std::vector<const char*>& hops) {
    std::vector<uint8_t> m(26, 0);
    m[8] = static_cast<uint8_t>(command >> 8);
    m[9] = static_cast<uint8_t>(command);
    m[22] = static_cast<uint8_t>(hops.size() >> 8);
    m[23] = static_cast<uint8_t>(hops.size());
    m[25] = p;
    uint32_t address = 0;
    ::inet_pton(AF_INET, prefix, &address);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    m.insert(m.end(), bytes, bytes + p / 8);
    for (const char* hop : hops) {
      ::inet_pton(AF_INET, hop, &address);
      m.insert(m.end(), bytes, bytes + 4);
    }
    m[0] = static_cast<uint8_t>(m.size() >> 8);
    m[1] = static_cast<uint8_t>(m.size());
    return m;
  }

  std::string gobgp_;
  int posted_ = 0;
};

// A GoBGP add posted in the process shows in the route table; the console's
// "routes", "flows", "policies" and "dns" dump into the log and "filedump
// flows" appends to graphout.txt in the temporary folder, made 0600; a
// symlink planted at that name is refused and its target left as it was.
// Under 10 s.
TEST_F(ConsoleScenarioTest, ConsoleDumpsOverIpcAfterAGoBgpRoute) {
  const auto start = steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartService());
  // A flow for the dumps: pings to h over c0.
  EXPECT_EQ(PingFrom(kTunnelClientAddress, kTunnelHubAddress, 2), 2) << last_ping_;

  PostGoBGP(GoBGP(1, 24, "10.1.2.0", {"198.51.100.1", "198.51.100.3"}));
  ASSERT_TRUE(
      WaitFor([&] { return Log().find("GoBGPIPRoute: RT") != std::string::npos; }, seconds(5)))
      << Log();
  EXPECT_NE(Log().find("GoBGPIPRoute: Adding prefixlen 24 prefix 10.1.2.0 numNh 2 nh0 "
                       "198.51.100.1 nh1 198.51.100.3"),
            std::string::npos)
      << Log();

  EXPECT_TRUE(SendIpcAndWait("GraphCmd", "routes", "10.1.2.0/24\t\t198.51.100.1\t")) << Log();
  EXPECT_TRUE(SendIpcAndWait("GraphCmd", "flows", std::string("==>") + kTunnelHubAddress + ":"))
      << Log();
  EXPECT_TRUE(SendIpcAndWait("GraphCmd", "policies", R"({"name":"dns",)")) << Log();
  // No host learnt: the empty cache.
  EXPECT_TRUE(SendIpcAndWait("GraphCmd", "dns", "\n[]\n")) << Log();

  const std::string out = temp_ + "/graphout.txt";
  EXPECT_TRUE(SendIpcAndWait("GraphCmd", "filedump flows", "command to execute flows")) << Log();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find(kTunnelHubAddress) != std::string::npos; },
                      seconds(5)))
      << ReadFile(out) << Log();
  struct stat st {};
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link planted at the name: refused, its target as it was.
  const std::string target = root_.file("target.txt");
  std::ofstream(target) << "left alone\n";
  std::filesystem::remove(out);
  std::filesystem::create_symlink(target, out);
  EXPECT_TRUE(SendIpcAndWait("GraphCmd", "filedump flows", "Tempfile CreateFile failed")) << Log();
  EXPECT_EQ(ReadFile(target), "left alone\n");
  EXPECT_TRUE(std::filesystem::is_symlink(out));
  EXPECT_TRUE(Running());
  EXPECT_EQ(StopService(), 0) << Log();

  const double took = Since(start);
  std::printf("console scenario: %.2f s\n", took);
  EXPECT_LT(took, 10.0);
}

// 60 s of iperf3 from c to h through the graph (0.1 s intervals, at a rate
// that leaves the machine room, so that an empty interval means a stall of
// the service rather than a busy machine) while the policy file alternates
// between two tables and is reconfigured every 2 s, and console dumps come
// every 2 s in between: no interval without data,
// the policy table version up by exactly 30, no exit, nothing from the
// sanitizers. The capture's queue drops are reported.
TEST_F(ControlScenarioTest, SoakOfTransfersReconfiguresAndDumps) {
  constexpr int kSeconds = 60;
  constexpr int kReconfigures = 30;
  auto policy = [](const char* name, const char* priority) {
    const json row = {
        {"qos_match",
         {{"cmap_name", name},
          {"cmap_match_criteria",
           {{"mtch_dest_ip", kTunnelHubAddress}, {"mtch_l4_protocol", "tcp"}}}}},
        {"qos_action", {{"traffic_action", {{"priority", priority}, {"class", "bulk"}}}}}};
    const json config = {{"pcfg_qos_policies", json::array({row})}};
    return json{{"activated_policies", json::array({json{{"apc_name", "soak"},
                                                         {"policy_config", config},
                                                         {"policy_config_parsed", config}}})}}
        .dump();
  };
  const std::string tables[] = {policy("soak-high", "high"), policy("soak-low", "low")};
  std::ofstream(workdir_ + "/policy.json") << tables[1];
  ASSERT_NO_FATAL_FAILURE(StartService());

  int server_code = -1;
  std::string server_out;
  std::thread server([&] {
    server_out = TunnelNetns::Run(&net_.hub(), {"iperf3", "-s", "-1", "-B", kTunnelHubAddress},
                                  &server_code, seconds(kSeconds + 30));
  });
  ASSERT_TRUE(WaitFor(
      [&] {
        return !TunnelNetns::Run(&net_.hub(), {"ss", "-Hltn", "sport", "=", ":5201"}).empty();
      },
      seconds(5)));
  int client_code = -1;
  std::string client_out;
  std::thread client([&] {
    client_out = TunnelNetns::Run(&net_.client(),
                                  {"iperf3", "-c", kTunnelHubAddress, "-t",
                                   std::to_string(kSeconds), "-i", "0.1", "-b", "100M", "-J"},
                                  &client_code, seconds(kSeconds + 20));
  });

  const unsigned long before = PolicyVersion();
  ASSERT_GT(before, 0u);
  const auto soak = steady_clock::now();
  int reconfigured = 0;
  int dumps = 0;
  const char* dump_commands[] = {"flows", "filedump flows", "routes", "policies"};
  for (int i = 0; i < 2 * kReconfigures; ++i) {
    std::this_thread::sleep_until(soak + milliseconds(1000 * (i + 1)));
    if (i % 2 == 0) {
      const int n = reconfigured++;
      std::ofstream(workdir_ + "/policy.json") << tables[n % 2];
      EXPECT_TRUE(SendIpcAndWait("GraphReconfigure", "reconfigure", "Reconfig: Reload route table"))
          << n;
    } else {
      EXPECT_TRUE(SendIpc("GraphCmd", dump_commands[dumps++ % 4]));
    }
  }
  client.join();
  server.join();
  EXPECT_TRUE(Running());
  EXPECT_EQ(PolicyVersion(), before + kReconfigures);
  EXPECT_EQ(StopService(), 0);

  // Every 0.1 s interval carried data.
  EXPECT_EQ(client_code, 0) << client_out.substr(0, 2000);
  const json report = json::parse(client_out, nullptr, false);
  ASSERT_TRUE(report.is_object() && report.contains("intervals")) << client_out.substr(0, 2000);
  size_t empty = 0;
  for (const json& interval : report["intervals"])
    if (interval["sum"].value("bytes", int64_t{0}) == 0) ++empty;
  EXPECT_GE(report["intervals"].size(), static_cast<size_t>(kSeconds * 10 - 5));
  EXPECT_EQ(empty, 0u);

  const std::string log = Log();
  EXPECT_EQ(log.find("EXITING TARN SERVICE"), std::string::npos);
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log.substr(log.size() - 4000);
  EXPECT_EQ(log.find("runtime error:"), std::string::npos);
  EXPECT_EQ(log.find("LeakSanitizer"), std::string::npos);

  // The stop's counters are the last such line.
  static const std::regex kCounters(R"(Capture counters: .*, queue drops (\d+),)");
  std::string drops = "?";
  for (std::sregex_iterator it(log.begin(), log.end(), kCounters), end; it != end; ++it)
    drops = (*it)[1].str();
  EXPECT_NE(drops, "?");
  const double mbits = report["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
  std::printf(
      "soak: %zu intervals, %.0f Mbit/s, %d reconfigures, %d console dumps; queue drops %s, "
      "\"capture queue full\" lines %zu\n",
      report["intervals"].size(), mbits, reconfigured, dumps, drops.c_str(),
      CountOf(log, "capture queue full:"));
}

}  // namespace
