// The diagnostic console: command framing, every command against the
// elements it reads (and without them), the log and file outputs, the log
// splitting, the dump limits and the shared temporary folder.
#include "ostgraphsvc/graph/elements/console/ostcliwin.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graph/json.h"
#include "graph/string_builder.h"
#include "ostgraphsvc/graph/elements/analysis/aggregate_ip_flows.h"
#include "ostgraphsvc/graph/elements/overlay/ostrel_nhselect_test_support.h"
#include "ostgraphsvc/graph/elements/policy/ost_policy.h"
#include "ostgraphsvc/graph/elements/route/ostrel_route_table.h"
#include "tests/support/graph_harness.h"

namespace {

using testing_support::FakeClock;
using testing_support::MakePacket;
using testing_support::PacketSpec;
using testing_support::ReadFile;
using testing_support::WriteFile;
namespace fs = std::filesystem;

std::string Str(const String& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

// One log line as the test log writes it: the message's own trailing line
// ends dropped.
std::string Line(const std::string& tag, std::string message) {
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return " vedororore " + tag + " " + message + "\n";
}

std::string Dumped(const std::string& text) {
  return Line("OstrelUtils::ostwinutls_log", "\n" + text);
}

constexpr char kRoutes[] = R"({"routes": [
  {"destination": "10.1.2.0/24", "nexthop": "192.0.2.1", "port": 1},
  {"destination": "10.9.0.0/16", "port": 2}
]})";

// The neighbours under their service names, each output into the sink:
// agg fed by "src", the overlay by "ovsrc", the rewriters of the "nat"
// compound by nat0-nat3; the console fed by "cmd".
constexpr char kGraph[] =
    "ostpolicy :: OstPolicy(CONF policy.json); ostFirewall :: OstFirewall(CONF policy.json);"
    "src :: TestSource; sink :: TestSink; cmd :: TestSource; cmd -> cli :: OstCliWin;"
    "src -> agg :: AggregateIPFlows(REAP 3600) -> [0]sink; agg[1] -> [1]sink;"
    "ovsrc :: TestSource; ovsrc -> ostOverlay; ostOverlay[0] -> [2]sink;"
    "ostOverlay[1] -> [3]sink; ostOverlay[2] -> [4]sink; ostOverlay[3] -> [5]sink;"
    "rtsrc :: TestSource; rtsrc -> rt; rt[0] -> [6]sink; rt[1] -> [7]sink; rt[2] -> [8]sink;"
    "elementclass NAT {"
    "  iprw :: IPRewriter(pattern 10.0.0.5 59500-60000 - - 0 1, drop, GUARANTEE 0);"
    "  icmprw :: ICMPPingRewriter(pattern 10.0.0.5 - 0-65535# 0 1, drop, GUARANTEE 0);"
    "  input[0] -> [0]iprw; input[1] -> [1]iprw; input[2] -> [0]icmprw; input[3] -> [1]icmprw;"
    "  iprw[0] -> [0]output; iprw[1] -> [1]output; icmprw[0] -> [0]output;"
    "  icmprw[1] -> [1]output; }"
    "nat :: NAT; nat0 :: TestSource; nat1 :: TestSource; nat2 :: TestSource;"
    "nat3 :: TestSource; nat0 -> [0]nat; nat1 -> [1]nat; nat2 -> [2]nat; nat3 -> [3]nat;"
    "nat[0] -> [9]sink; nat[1] -> [10]sink;";

class ConsoleTest : public overlay_test::FlowLegFixture {
 protected:
  ConsoleTest() : tmp_(log_.root().path() + "/tmp") {
    fs::create_directories(tmp_);
    const char* old = ::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    cxLogThreshold = CXLOG_INFO;
  }
  ~ConsoleTest() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // The console with every element it reads; the flow element holds two
  // flows, the rewriters one mapping each.
  void LoadAll() {
    const std::string routes = log_.root().path() + "/routes.json";
    WriteFile(routes, kRoutes);
    ASSERT_TRUE(h_.Load("ostOverlay :: OstrelOverlay(CONF " + WriteConf(overlay_test::kTwoHubs) +
                        "); rt :: OstrelRouteTable(CONF " + routes + ");" + kGraph))
        << h_.messages();
    agg_ = static_cast<AggregateIPFlows*>(h_.Find("agg"));
    cli_ = static_cast<OstCliWin*>(h_.Find("cli"));
    ASSERT_NE(agg_, nullptr);
    ASSERT_NE(cli_, nullptr);
    agg_->set_best_route_lookup([](uint32_t, platform::BestRoute*) { return 1168u; });
    h_.Push("src", overlay_test::Captured(Udp("10.0.0.2", 1234, "192.0.2.1", 53), 1000));
    h_.Push("src", overlay_test::Captured(Udp("10.0.0.3", 4321, "192.0.2.9", 123), 1000));
    PacketSpec ping;
    ping.protocol = 1;
    ping.src = "192.168.1.2";
    PacketSpec tcp = Udp("192.168.1.2", 5001, "192.0.2.1", 443);
    tcp.protocol = 6;
    h_.Push("nat0",
            MakePacket(testing_support::BuildIPv4(Udp("192.168.1.2", 5000, "192.0.2.1", 53))));
    h_.Push("nat0", MakePacket(testing_support::BuildIPv4(tcp)));
    h_.Push("nat2", MakePacket(testing_support::BuildIPv4(ping)));
    ASSERT_EQ(h_.Count("sink"), 5u);
    log_.fresh();
  }

  // Only the console, and the named elements under their names as test
  // sinks (present, but of no class the console reads).
  void LoadBare(const std::string& stand_ins = "") {
    std::string graph = "cmd :: TestSource; cmd -> cli :: OstCliWin;";
    std::string inner;
    for (const char* name : {"agg", "ostpolicy", "ostOverlay", "rt"}) {
      if (stand_ins.find(name) != std::string::npos) graph += std::string(name) + " :: TestSink;";
    }
    if (stand_ins.find("nat") != std::string::npos)
      graph += "elementclass NAT { iprw :: TestSink; icmprw :: TestSink; } nat :: NAT;";
    ASSERT_TRUE(h_.Load(graph)) << h_.messages();
    cli_ = static_cast<OstCliWin*>(h_.Find("cli"));
    ASSERT_NE(cli_, nullptr);
    log_.fresh();
  }

  static PacketSpec Udp(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
    PacketSpec s;
    s.protocol = 17;
    s.src = src;
    s.sport = sport;
    s.dst = dst;
    s.dport = dport;
    return s;
  }

  // Pushes `bytes` into the console; what it logged.
  std::string Send(const std::string& bytes) {
    h_.Push("cmd", MakePacket(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    return log_.fresh();
  }
  std::string Got(const std::string& shown, size_t length) {
    return Line("OstCliWin::push", "Got command " + shown + " len:" + std::to_string(length));
  }
  std::string Filedump(const std::string& command) {
    const std::string whole = "filedump " + command;
    return Got(whole, whole.size()) +
           Line("OstCliWin::push",
                "Filedump command " + whole + " len:" + std::to_string(whole.size())) +
           Line("OstCliWin::push", "command to execute " + command +
                                       " len:" + std::to_string(command.size()) +
                                       " and file dump to " + Out());
  }
  std::string Out() const { return tmp_ + "/graphout.txt"; }
  String OutPath() const { return String(Out().c_str()); }

  std::string tmp_;
  std::optional<std::string> old_tmpdir_;
  FakeClock clock_{1000000};
  OstCliWin* cli_ = nullptr;
};

// "flows" goes to the log, "filedump flows" to graphout.txt, made 0600 and
// holding what the flow element writes into a file of its own.
TEST_F(ConsoleTest, FlowsIntoTheLogAndFiledumpFlowsIntoGraphout) {
  ASSERT_NO_FATAL_FAILURE(LoadAll());
  std::string log = Send("flows");
  EXPECT_EQ(log.rfind(Got("flows", 5), 0), 0u) << log;
  EXPECT_NE(log.find("\t\tUDP Flows\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\n10.0.0.2:1234==>192.0.2.1:53  fid="), std::string::npos) << log;
  EXPECT_NE(log.find("\n10.0.0.3:4321==>192.0.2.9:123  fid="), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(Out()));

  mode_t old_mask = ::umask(0);
  log = Send("filedump flows");
  ::umask(old_mask);
  EXPECT_EQ(log, Filedump("flows"));
  const std::string reference = log_.root().path() + "/reference.txt";
  StringBuilder text;
  agg_->dump_flow_tables(text, String(reference.c_str()));
  EXPECT_EQ(ReadFile(Out()), ReadFile(reference));
  EXPECT_NE(ReadFile(Out()).find("10.0.0.2:1234==>192.0.2.1:53"), std::string::npos);
  EXPECT_EQ(fs::status(Out()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A second dump appends.
  Send("filedump flows");
  EXPECT_EQ(ReadFile(Out()), ReadFile(reference) + ReadFile(reference));
}

// Each text command logs what its element reports (after a newline), or
// appends exactly that to the file; the SNAT tables come under their
// headings, logged line by line.
TEST_F(ConsoleTest, EveryDumpIntoTheLogAndIntoTheFile) {
  struct Case {
    const char* command;
    // What the element itself reports.
    std::function<std::string()> text;
    // The log, when it is not the text after a newline.
    std::function<std::string(const std::string&)> logged;
  };
  // The overlay's summary line of every listing, either way.
  const std::string paths = Line("OstrelOverlay::list_overlays",
                                 "PATH_COUNT: 0. Connected Hubs(i:0) :. vip(d): Not Configured");
  auto snat = [](const char* tag, const char* heading) {
    return [=](const std::string& table) {
      std::string lines = Line(tag, std::string(heading) + "=================\n");
      size_t at = 0;
      for (size_t nl; (nl = table.find('\n', at)) != std::string::npos; at = nl + 1)
        lines += Line("print_split_and_log", table.substr(at, nl - at));
      return lines;
    };
  };
  const Case cases[] = {
      {"policies",
       [this]() { return Str(static_cast<OstPolicy*>(h_.Find("ostpolicy"))->policy_dump()); },
       nullptr},
      {"routes",
       [this]() { return Str(static_cast<OstrelRouteTable*>(h_.Find("rt"))->dump_routes()); },
       nullptr},
      {"overlays", []() { return std::string("[]"); }, nullptr},
      {"dns",
       [this]() {
         String text;
         Json array;
         agg_->dns_cache_to_json(text, array);
         return Str(text);
       },
       nullptr},
      {"filterflows SIP 10.0.0.3",
       [this]() { return h_.Read("agg", "dump-filter", " SIP 10.0.0.3"); }, nullptr},
      {"snattcp", [this]() { return h_.Read("nat/iprw", "tcp_table"); },
       snat("OstCliWin::dump_snat_tcp", "\nSNAT TCP Mappings\n")},
      {"snatudp", [this]() { return h_.Read("nat/iprw", "udp_table"); },
       snat("OstCliWin::dump_snat_udp", "\nSNAT UDP Mappings\n")},
      {"snaticmp", [this]() { return h_.Read("nat/icmprw", "table"); },
       snat("OstCliWin::dump_snat_icmp", "\nSNAT ICMP Mappings\n")},
      {"snatfailudp", [this]() { return h_.Read("nat/iprw", "mapping_failures"); },
       [](const std::string& n) {
         return Line("OstCliWin::dump_snat_udp_failures", "SNAT UDP Failures:") +
                Line("OstCliWin::dump_snat_udp_failures", "Failures:" + n);
       }},
  };
  ASSERT_NO_FATAL_FAILURE(LoadAll());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string text = c.text();
    const std::string own_log = std::string(c.command) == "overlays" ? paths : "";
    ASSERT_FALSE(text.empty());
    fs::remove(Out());
    EXPECT_EQ(cli_->parse_and_execute(String(c.command), String()), 0);
    EXPECT_EQ(log_.fresh(), own_log + (c.logged ? c.logged(text) : Dumped(text)));

    EXPECT_EQ(cli_->parse_and_execute(String(c.command), OutPath()), 0);
    std::string file = ReadFile(Out());
    const std::string command(c.command);
    if (command.rfind("snat", 0) == 0 && command != "snatfailudp") {
      const std::string heading = command == "snattcp"   ? "TCP"
                                  : command == "snatudp" ? "UDP"
                                                         : "ICMP";
      EXPECT_EQ(file, "\nSNAT " + heading + " Mappings\n=================\n" + text);
    } else if (command == "snatfailudp") {
      EXPECT_EQ(file, "SNAT UDP Failures:" + text);
      EXPECT_EQ(log_.fresh(), Line("OstCliWin::dump_snat_udp_failures", "SNAT UDP Failures:"));
    } else {
      EXPECT_EQ(file, text);
    }
    EXPECT_EQ(log_.fresh(), own_log);
  }
  // The mappings the fixture made show, and the routes.
  EXPECT_NE(h_.Read("nat/iprw", "udp_table").find("192.168.1.2"), std::string::npos);
  EXPECT_NE(h_.Read("nat/iprw", "tcp_table").find("192.168.1.2"), std::string::npos);
  EXPECT_NE(h_.Read("nat/icmprw", "table").find("192.168.1.2"), std::string::npos);
  EXPECT_NE(Str(static_cast<OstrelRouteTable*>(h_.Find("rt"))->dump_routes()).find("10.1.2.0/24"),
            std::string::npos);
}

// Commands are exact, case-sensitive texts; "filedump" needs a blank after
// it; the command ends at its first NUL; packets are 1 to 128 bytes.
TEST_F(ConsoleTest, CommandFramingAndUnknownCommands) {
  ASSERT_NO_FATAL_FAILURE(LoadAll());
  const std::string unknown = Line("OstCliWin::parse_and_execute", "UNKNOWN COMMAND - IGNORE");
  const std::string longest(128, 'a');
  struct Case {
    std::string bytes;
    std::string log;
  } cases[] = {
      {"Flows", Got("Flows", 5) + unknown},
      {"flows ", Got("flows ", 6) + unknown},
      {"filedump",
       Got("filedump", 8) + Line("OstCliWin::push", "Filedump command filedump len:8") + unknown},
      {"filedumpflows", Got("filedumpflows", 13) +
                            Line("OstCliWin::push", "Filedump command filedumpflows len:13") +
                            unknown},
      {std::string("flo\0ws", 6), Got("flo", 6) + unknown},
      {std::string("wans\0flows", 10), Got("wans", 10)},
      {"wans", Got("wans", 4)},
      // Control bytes from the client are shown, not written raw.
      {"x\ny", Got("x^Jy", 3) + unknown},
      {longest, Got(longest, 128) + unknown},
      {std::string(129, 'a'), Line("OstCliWin::push", "Unknown command len:129")},
      {"", Line("OstCliWin::push", "Unknown command len:0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Send(c.bytes), c.log);
  }
  EXPECT_FALSE(fs::exists(Out()));
  EXPECT_EQ(h_.Count("sink"), 5u);
}

// A NUL ends the command, so "flows" with bytes after it still runs.
TEST_F(ConsoleTest, TheCommandEndsAtItsFirstNul) {
  ASSERT_NO_FATAL_FAILURE(LoadAll());
  const std::string log = Send(std::string("flows\0policies", 14));
  EXPECT_EQ(log.rfind(Got("flows", 14), 0), 0u) << log;
  EXPECT_NE(log.find("10.0.0.2:1234==>192.0.2.1:53"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"name\""), std::string::npos) << log;
}

// Every command whose element is missing logs its line and answers -1; an
// element of another class counts as missing, and a rewriter without the
// read handler says which.
TEST_F(ConsoleTest, MissingElementsAndHandlers) {
  struct Case {
    const char* command;
    std::string log;
    int result;
  };
  const std::string flows = Line("OstCliWin::dump_flows", "AggregatorIP element not found-1");
  const Case missing[] = {
      {"flows", flows, -1},
      {"filterflows SIP 10.0.0.3",
       Line("OstCliWin::dump_filter_flows", "AggregatorIP element not found-1"), -1},
      {"dns", Line("OstCliWin::dump_dns", "AggregatorIP element not found-1"), -1},
      {"flushflows", Line("OstCliWin::flush_flows", "agg element not found-1"), -1},
      {"policies", Line("OstCliWin::dump_policies", "ostpolicy element not found-1"), -1},
      {"overlays", Line("OstCliWin::dump_overlays", "ostOverlay element not found-1"), -1},
      {"routes", Line("OstCliWin::dump_routes", "rt element not found-1"), -1},
      {"snattcp", Line("OstCliWin::dump_snat_tcp", "iprw element not found-1"), -1},
      {"snatudp", Line("OstCliWin::dump_snat_udp", "iprw element not found-1"), -1},
      {"snatfailudp", Line("OstCliWin::dump_snat_udp_failures", "iprw element not found-1"), -1},
      {"snaticmp", Line("OstCliWin::dump_snat_icmp", "icmprw element not found-1"), -1},
      {"wans", "", 0},
  };
  ASSERT_NO_FATAL_FAILURE(LoadBare());
  for (const Case& c : missing) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(cli_->parse_and_execute(String(c.command), OutPath()), c.result);
    EXPECT_EQ(log_.fresh(), c.log);
  }

  const Case stand_ins[] = {
      {"flows", flows, -1},
      {"policies", Line("OstCliWin::dump_policies", "ostpolicy element not found-1"), -1},
      {"overlays", Line("OstCliWin::dump_overlays", "ostOverlay element not found-1"), -1},
      {"routes", Line("OstCliWin::dump_routes", "rt element not found-1"), -1},
      {"snattcp", Line("OstCliWin::dump_snat_tcp", "SNAT handler tcp_table not found on nat/iprw"),
       -1},
      {"snatudp", Line("OstCliWin::dump_snat_udp", "SNAT handler udp_table not found on nat/iprw"),
       -1},
      {"snaticmp", Line("OstCliWin::dump_snat_icmp", "SNAT handler table not found on nat/icmprw"),
       -1},
      {"snatfailudp",
       Line("OstCliWin::dump_snat_udp_failures", "SNAT UDP Failures:") +
           Line("OstCliWin::dump_snat_udp_failures",
                "SNAT handler mapping_failures not found on nat/iprw"),
       -1},
      {"flushflows", Line("OstCliWin::flush_flows", "Clear flows (nil)"), 0},
  };
  ASSERT_NO_FATAL_FAILURE(LoadBare("agg ostpolicy ostOverlay rt nat"));
  for (const Case& c : stand_ins) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(cli_->parse_and_execute(String(c.command), OutPath()), c.result);
    EXPECT_EQ(log_.fresh(), c.log);
  }
  EXPECT_FALSE(fs::exists(Out()));
}

TEST_F(ConsoleTest, FlushflowsClearsTheFlowTable) {
  ASSERT_NO_FATAL_FAILURE(LoadAll());
  ASSERT_EQ(agg_->flow_count(), 2u);
  EXPECT_EQ(cli_->parse_and_execute(String("flushflows"), String()), 0);
  EXPECT_EQ(agg_->flow_count(), 0u);
  const std::string log = log_.fresh();
  EXPECT_EQ(log.rfind(" vedororore OstCliWin::flush_flows Clear flows 0x", 0), 0u) << log;
}

// A filter result of 2000 characters or more stays out of the log; the file
// takes it whole. A filter that does not parse says so and dumps nothing.
TEST_F(ConsoleTest, FilterDumpTooLargeForTheLogAndBadFilters) {
  ASSERT_NO_FATAL_FAILURE(LoadAll());
  for (int i = 0; i < 4; ++i) {
    h_.Push("src", overlay_test::Captured(
                       Udp("10.0.0.2", static_cast<uint16_t>(2000 + i), "192.0.2.1", 53), 1000));
  }
  const std::string all = h_.Read("agg", "dump-filter", "");
  ASSERT_GE(all.size(), 2000u);
  log_.fresh();
  EXPECT_EQ(cli_->parse_and_execute(String("filterflows"), String()), 0);
  EXPECT_EQ(log_.fresh(), Line("OstCliWin::dump_filter_flows",
                               "too large to dump the filter flows in the console log"));
  EXPECT_EQ(cli_->parse_and_execute(String("filterflows"), OutPath()), 0);
  EXPECT_EQ(ReadFile(Out()), all);

  EXPECT_EQ(cli_->parse_and_execute(String("filterflows SIP bogus"), String()), -1);
  EXPECT_EQ(log_.fresh(), Line("OstCliWin::dump_filter_flows", "error parsing arguments"));
}

TEST_F(ConsoleTest, PrintSplitAndLog) {
  ASSERT_NO_FATAL_FAILURE(LoadBare());
  auto lines = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += Line("print_split_and_log", p);
    return out;
  };
  const std::string many_lines = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "x\n";
    return s;
  }();
  struct Case {
    const char* name;
    std::string text;
    std::string log;
  } cases[] = {
      {"line by line", "a\nbb\nccc", lines({"a", "bb", "ccc"})},
      {"a final newline leaves nothing more", "a\nbb\n", lines({"a", "bb"})},
      // A newline in first place does not split: it stays with the line
      // after it.
      {"leading newline", "\nab\ncd", lines({"\nab", "cd"})},
      {"empty", "", ""},
      // What is left counts every newline dropped: 1 + 1998 and 1 + 1999
      // characters.
      {"remainder under 2000", "a\n" + std::string(1998, 'r'),
       lines({"a", std::string(1998, 'r')})},
      {"remainder dropped at 2000", "a\n" + std::string(1999, 'r'), lines({"a"})},
      {"newlines count against the remainder", many_lines + std::string(999, 'r'),
       [&] {
         std::vector<std::string> v(1000, "x");
         v.push_back(std::string(999, 'r'));
         return lines(v);
       }()},
      {"and drop it", many_lines + std::string(1000, 'r'),
       lines(std::vector<std::string>(1000, "x"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    print_split_and_log(String(c.text.data(), static_cast<int>(c.text.size())));
    EXPECT_EQ(log_.fresh(), c.log);
  }
}

// graphout.txt sits in a folder others write into: a link, a second name, a
// FIFO or another account's file there is refused once, the command is not
// run, and nothing is written through it.
TEST_F(ConsoleTest, PlantedGraphoutIsRefusedAndItsTargetUnchanged) {
  ASSERT_NO_FATAL_FAILURE(LoadAll());
  const std::string target = log_.root().path() + "/target.txt";
  const std::string refused = Filedump("flows") + Line("OstrelUtils::ostwinutls_write_txt2file",
                                                       "Tempfile CreateFile failed");
  enum Plant { kSymlink, kHardLink, kFifo, kOtherUsersFile };
  for (Plant plant : {kSymlink, kHardLink, kFifo, kOtherUsersFile}) {
    SCOPED_TRACE(plant);
    if (plant == kOtherUsersFile && ::geteuid() != 0) {
      std::printf("another account's file: needs root to make one, not checked\n");
      continue;
    }
    fs::remove(Out());
    WriteFile(target, "keep");
    int reader = -1;
    if (plant == kSymlink) {
      ASSERT_EQ(::symlink(target.c_str(), Out().c_str()), 0);
    }
    if (plant == kHardLink) {
      ASSERT_EQ(::link(target.c_str(), Out().c_str()), 0);
    }
    if (plant == kFifo) {
      ASSERT_EQ(::mkfifo(Out().c_str(), 0666), 0);
      reader = ::open(Out().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    }
    if (plant == kOtherUsersFile) {
      WriteFile(Out(), "keep");
      ASSERT_EQ(::chown(Out().c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(Send("filedump flows"), refused);
    EXPECT_EQ(ReadFile(target), "keep");
    if (plant == kOtherUsersFile) {
      EXPECT_EQ(ReadFile(Out()), "keep");
    }
    if (reader >= 0) {
      char buf[8];
      EXPECT_EQ(::read(reader, buf, sizeof buf), 0);
      ::close(reader);
    }
  }
}

// Each dump stops at the limit on a line end and counts what it left out;
// a graphout.txt that already holds the limit is not appended to.
TEST_F(ConsoleTest, DumpLimits) {
  ASSERT_NO_FATAL_FAILURE(LoadAll());
  const std::string routes = Str(static_cast<OstrelRouteTable*>(h_.Find("rt"))->dump_routes());
  ASSERT_EQ(routes.back(), '\n');
  const size_t limit = routes.size() - 1;
  cli_->set_dump_limit(limit);
  EXPECT_EQ(cli_->parse_and_execute(String("routes"), OutPath()), 0);
  // Whole lines of the dump, then the count of the lines left out.
  const std::string out = ReadFile(Out());
  EXPECT_LE(out.size(), limit);
  const size_t note = out.rfind('\n', out.size() - 2) + 1;
  const std::string kept = out.substr(0, note);
  EXPECT_EQ(routes.rfind(kept, 0), 0u) << out;
  const std::string rest = routes.substr(kept.size());
  const auto left_out = std::count(rest.begin(), rest.end(), '\n');
  EXPECT_GE(left_out, 1);
  EXPECT_EQ(out.substr(note), std::to_string(left_out) + " records left out (dump limit 64 MiB)\n");

  fs::remove(Out());
  WriteFile(Out(), std::string(100, 'x'));
  ::chmod(Out().c_str(), 0600);
  cli_->set_dump_limit(100);
  EXPECT_EQ(Send("filedump routes"),
            Filedump("routes") +
                Line("OstCliWin::file_usable", Out() + " already holds 100 bytes (dump limit 64 "
                                                       "MiB): remove it for further dumps"));
  EXPECT_EQ(ReadFile(Out()), std::string(100, 'x'));
}

// Without a usable temporary folder a file dump is dropped, never written
// elsewhere.
TEST_F(ConsoleTest, NoTemporaryFolderNoDump) {
  ASSERT_NO_FATAL_FAILURE(LoadAll());
  const std::string deep = tmp_ + "/" + std::string(300, 'd');
  ::setenv("TMPDIR", deep.c_str(), 1);
  const std::string whole = "filedump flows";
  EXPECT_EQ(Send(whole), Got(whole, whole.size()) +
                             Line("OstCliWin::push", "Filedump command " + whole + " len:14") +
                             Line("OstrelUtils::ostwinutls_get_temppath", "GetTempPath failed"));
}

// The command lines a client can cause are limited per element: a flood of
// junk writes a bounded number of them.
TEST_F(ConsoleTest, CommandLinesAreLimited) {
  ASSERT_NO_FATAL_FAILURE(LoadBare());
  std::string log;
  for (int i = 0; i < 50; ++i) log += Send("junk");
  size_t unknown = 0;
  for (size_t at = log.find("UNKNOWN COMMAND"); at != std::string::npos;
       at = log.find("UNKNOWN COMMAND", at + 1))
    ++unknown;
  EXPECT_GE(unknown, 1u);
  EXPECT_LE(unknown, 2 * static_cast<size_t>(kCxLogBurstLines));
}

}  // namespace
