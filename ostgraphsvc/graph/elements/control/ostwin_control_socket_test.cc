// The control socket and the reconfigure element in graphs: GoBGP route
// messages handed over as message blocks, the sorting by channel kind, IPC
// command texts through the endpoint's server into the graph, and the
// service commands on the policy element, the route table and the overlay's
// page, with the process exit on a policy file that does not build.
#include "ostgraphsvc/graph/elements/control/ostwin_control_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "graph/confparse.h"
#include "graph/ipaddress.h"
#include "graph/packet.h"
#include "ostgraphsvc/graph/elements/local/fromdevice.h"
#include "ostgraphsvc/graph/elements/overlay/ostrel_overlay.h"
#include "ostgraphsvc/graph/elements/overlay/overlay_transport.h"
#include "ostgraphsvc/graph/elements/policy/ost_policy.h"
#include "ostgraphsvc/graph/elements/route/ostrel_route_table.h"
#include "ostgraphsvc/graph/elements/user/ostuser.h"
#include "ostgraphsvc/qmsg/qmsg.h"
#include "ostgraphsvc/tarnipc/tarnipc.h"
#include "platform/fs/paths.h"
#include "platform/shared_page/shared_page.h"
#include "tests/support/graph_harness.h"
#include "tests/support/started_log.h"
#include "tests/support/temp_root.h"

namespace {

using testing_support::GraphHarness;
using testing_support::MakePacket;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Counts overlapping matches, because the search resumes one byte after each hit: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool Has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// A bad text fails the test but still returns a default-constructed address.
IPAddress Ip(const char* text) {
  IPAddress a;
  EXPECT_TRUE(cp_parse_ip_address(String(text), &a)) << text;
  return a;
}

// A GoBGP route message: `n` next hops announced (the hops given when
// negative), the prefix bytes and hops as given, the length word the real
// size; bytes nobody reads are 0xEE.
std::vector<uint8_t> GoBgp(uint16_t command, uint8_t prefix_length,
                           const std::vector<uint8_t>& prefix, const std::vector<const char*>& hops,
                           int n = -1) {
  std::vector<uint8_t> m(26, 0xEE);
  // A negative n announces as many hops as are given. A larger n, such as 3 with two hops, builds
  // a message shorter than its own layout.
  const uint16_t count = static_cast<uint16_t>(n < 0 ? hops.size() : n);
  m[8] = static_cast<uint8_t>(command >> 8);
  m[9] = static_cast<uint8_t>(command);
  m[22] = static_cast<uint8_t>(count >> 8);
  m[23] = static_cast<uint8_t>(count);
  m[25] = prefix_length;
  m.insert(m.end(), prefix.begin(), prefix.end());
  for (const char* hop : hops) {
    // The four bytes of addr() are appended in the order they lie in memory.
    const uint32_t a = Ip(hop).addr();
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    m.insert(m.end(), b, b + 4);
  }
  // The length word is written last, so it matches the final size: 26 header bytes plus 3 prefix
  // bytes plus 2 hops of 4 bytes give 37.
  m[0] = static_cast<uint8_t>(m.size() >> 8);
  m[1] = static_cast<uint8_t>(m.size());
  return m;
}

// Blocks as the IPC endpoint's thread fills them, handed to the capture
// element's block handler as its consumer loop does.
class BlockFeed {
 public:
  explicit BlockFeed(FromDevice* fd) : fd_(fd) {}
  void Post(int type, const char* tag, const std::vector<uint8_t>& data) {
    // The ASSERTs end Post early if the pool is out of blocks or the tag is refused.
    _QMSGBLOCK* b = ring_.take();
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(qmsgblock_set_tag(b, tag));
    b->msgtype = type;
    uint8_t* d = qmsgblock_reserve_data(b, static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(d, data.data(), data.size());
    Handle(b);
  }
  void Handle(_QMSGBLOCK* b) {
    // The block is released only after the capture element has turned it into a packet and pushed
    // that packet down the graph.
    fd_->process_incoming_tun_pkt(b);
    qmsgblock_release(b);
  }

 private:
  FromDevice* fd_;
  QMsgBlockPool ring_{8};
};

class GoBgpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        h_.Load("fd :: FromDevice; fd -> cs :: OstWinControlSocket;"
                "src :: TestSource; src -> rt :: OstrelRouteTable;"))
        << h_.messages();
    fd_ = static_cast<FromDevice*>(h_.Find("fd"));
    rt_ = static_cast<OstrelRouteTable*>(h_.Find("rt"));
    // GoBGP messages go to whichever table is registered, so the test requires it to be this
    // graph's "rt".
    ASSERT_EQ(registered_route_table(), rt_);
  }
  void Post(const std::vector<uint8_t>& message) {
    // The "GoBGP" tag gives channel kind 1 ("client 1" in the size line), while the block's type
    // is 4.
    BlockFeed(fd_).Post(QMSG_CMD_RECONFIGURE, "GoBGP", message);
  }
  // The gateway of the route `dst` matches, "" when none does.
  std::string Gateway(const char* dst) {
    IPAddress gw;
    // A negative result means no route matches.
    if (rt_->table(0)->lookup_route(Ip(dst), gw) < 0) return "";
    return gw.to_string().c_str();
  }

  testing_support::StartedLog log_{0};
  GraphHarness h_;
  FromDevice* fd_ = nullptr;
  OstrelRouteTable* rt_ = nullptr;
};

TEST_F(GoBgpTest, AddsTheRouteViaTheFirstHopAndLogsEveryHop) {
  const uint32_t v0 = rt_->route_version();
  log_.fresh();
  // A /24 carries 3 prefix bytes, and together with two hops this makes a 37-byte message.
  Post(GoBgp(1, 24, {10, 1, 2}, {"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(Gateway("10.1.2.77"), "192.0.2.1");
  EXPECT_EQ(Gateway("10.1.3.1"), "");
  // Each applied message moves the route version up by exactly one.
  EXPECT_EQ(rt_->route_version(), v0 + 1);
  const std::string log = log_.fresh();
  EXPECT_TRUE(Has(log, "OstWinControlSocket: msg size 37, type 4, client 1")) << log;
  EXPECT_TRUE(Has(log, "OstWinControlSocket: received a GOBGP message"));
  EXPECT_TRUE(Has(log, "GoBGPMsgHdr: msgLen=37, cmd=RouteAdd"));
  EXPECT_TRUE(Has(log,
                  "GoBGPIPRoute: Adding prefixlen 24 prefix 10.1.2.0 numNh 2 nh0 192.0.2.1 "
                  "nh1 192.0.2.2"));
  // The dump shows the route with port 0, unset interfaces and the type of
  // a static route.
  EXPECT_TRUE(Has(log, "GoBGPIPRoute: RT "));
  // The columns after the gateway are the port, the two interfaces and the route type.
  EXPECT_TRUE(Has(rt_->dump_routes().c_str(), "10.1.2.0/24\t\t192.0.2.1\t0\t-\t-\twan\t0\t0\n"))
      << rt_->dump_routes().c_str();
  // The socket cached the table on its first GoBGP message.
  EXPECT_EQ(static_cast<OstWinControlSocket*>(h_.Find("cs"))->route_table(), rt_);
}

TEST_F(GoBgpTest, EveryCommandButOneRemoves) {
  struct Case {
    uint16_t command;
    const char* name;
  };
  // Commands 2, 0 and 7 all remove the route; only 2 has a name.
  for (const Case& c : {Case{2, "RouteDel"}, Case{0, ""}, Case{7, ""}}) {
    SCOPED_TRACE(c.command);
    // The route is added again on each pass, because the previous case removed it.
    Post(GoBgp(1, 24, {10, 1, 2}, {"192.0.2.1"}));
    ASSERT_EQ(Gateway("10.1.2.3"), "192.0.2.1");
    const uint32_t v = rt_->route_version();
    log_.fresh();
    Post(GoBgp(c.command, 24, {10, 1, 2}, {"192.0.2.1"}));
    EXPECT_EQ(Gateway("10.1.2.3"), "");
    EXPECT_EQ(rt_->route_version(), v + 1);
    const std::string log = log_.fresh();
    // An empty command name leaves the newline directly after "cmd=".
    EXPECT_TRUE(Has(log, std::string("cmd=") + c.name + "\n")) << log;
    EXPECT_TRUE(Has(log, "GoBGPIPRoute: Removing prefixlen 24 prefix 10.1.2.0 numNh 1"));
  }
}

// The prefix carries p/8 bytes, rounded down; the hops follow them.
TEST_F(GoBgpTest, PrefixBytesAreRoundedDownAndHopsFollowThem) {
  // The default route: the table keeps it in its list of default routes.
  Post(GoBgp(1, 0, {}, {"198.51.100.1"}));
  // Prefix length 0 carries no prefix bytes, and the hop starts at offset 26.
  EXPECT_TRUE(Has(rt_->dump_routes().c_str(), "\n - 0.0.0.0/0\t\t198.51.100.1\t0\t"))
      << rt_->dump_routes().c_str();
  EXPECT_TRUE(Has(log_.text(), "Adding prefixlen 0 prefix 0.0.0.0 numNh 1 nh0 198.51.100.1"));

  // 20/8 rounds down to 2 bytes, so 10.9 is sent and the third byte of the prefix is 0.
  Post(GoBgp(1, 20, {10, 9}, {"198.51.100.2"}));
  EXPECT_EQ(Gateway("10.9.15.1"), "198.51.100.2");
  EXPECT_EQ(Gateway("10.9.16.1"), "0.0.0.0");  // the default
  EXPECT_TRUE(Has(log_.text(), "Adding prefixlen 20 prefix 10.9.0.0 numNh 1 nh0 198.51.100.2"));

  // No next hop: a route without a gateway.
  Post(GoBgp(1, 32, {10, 8, 8, 8}, {}));
  EXPECT_TRUE(Has(rt_->dump_routes().c_str(), "10.8.8.8/32\t\t-\t\t0\t"))
      << rt_->dump_routes().c_str();
}

TEST_F(GoBgpTest, MessagesShorterThanTheirLayoutAreRefused) {
  // A route is added first, so that the refused messages can be shown to leave it and its version
  // unchanged.
  Post(GoBgp(1, 24, {10, 1, 2}, {"192.0.2.1"}));
  const std::string dump = rt_->dump_routes().c_str();
  const uint32_t v = rt_->route_version();
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    const char* line;
  };
  std::vector<uint8_t> short25 = GoBgp(1, 0, {}, {});
  // At 25 bytes the prefix-length byte is missing, so it is reported as -1, while the hop count at
  // 22 and 23 is still read.
  short25.resize(25);
  std::vector<uint8_t> short9 = GoBgp(1, 0, {}, {});
  // At 9 bytes both the hop count and the prefix length are out of reach, and each is reported as
  // -1.
  short9.resize(9);
  std::vector<uint8_t> no_prefix = GoBgp(1, 24, {}, {});
  const Case cases[] = {
      {"p 33", GoBgp(1, 33, {10, 1, 2, 3, 4}, {"192.0.2.9"}),
       "bad message of 35 bytes, prefix length 33, 1 next hops: ignored"},
      {"25 bytes", short25, "bad message of 25 bytes, prefix length -1, 0 next hops: ignored"},
      {"9 bytes", short9, "bad message of 9 bytes, prefix length -1, -1 next hops: ignored"},
      {"n beyond the data", GoBgp(2, 24, {10, 1, 2}, {"192.0.2.1", "192.0.2.2"}, 3),
       "bad message of 37 bytes, prefix length 24, 3 next hops: ignored"},
      {"prefix bytes missing", no_prefix,
       "bad message of 26 bytes, prefix length 24, 0 next hops: ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.fresh();
    Post(c.message);
    const std::string log = log_.fresh();
    EXPECT_TRUE(Has(log, std::string("GoBGPMsgHdr: ") + c.line)) << log;
    // No msgLen line means the header was never read past the fit check.
    EXPECT_FALSE(Has(log, "msgLen="));
    EXPECT_FALSE(Has(log, "GoBGPIPRoute"));
    EXPECT_EQ(rt_->route_version(), v);
    EXPECT_EQ(rt_->dump_routes().c_str(), dump);
  }
}

// Kinds and types as the consumer marks them, pushed straight in.
class ControlSocketKindTest : public ::testing::Test {
 protected:
  void Load(const std::string& outputs) {
    // The socket is fed straight from a test source, and the outputs string decides which of its
    // ports reach the sink.
    ASSERT_TRUE(
        h_.Load("src :: TestSource; sink :: TestSink; src -> cs :: OstWinControlSocket;" + outputs))
        << h_.messages();
  }
  void Push(int type, int kind, const std::string& data = "x") {
    // The type and kind are set directly, as the consumer would mark them.
    Packet* p = MakePacket(std::vector<uint8_t>(data.begin(), data.end()));
    p->set_msgtype(static_cast<uint8_t>(type));
    p->set_control_kind_anno(static_cast<uint8_t>(kind));
    h_.Push("src", p);
  }
  // Which sink port got a packet, -1 for none; the sink is emptied.
  int Landed() {
    int port = -1;
    // All three sink ports are drained, and more than one packet in total fails the test.
    for (int i = 0; i < 3; ++i) {
      while (Packet* p = h_.Take("sink", i)) {
        EXPECT_EQ(port, -1) << "two packets";
        port = i;
        p->release();
      }
    }
    return port;
  }

  testing_support::StartedLog log_{0};
  GraphHarness h_;
};

TEST_F(ControlSocketKindTest, SortsByChannelKind) {
  Load("cs[0] -> [0]sink; cs[1] -> [1]sink; cs[2] -> [2]sink;");
  struct Case {
    int kind;
    const char* line;
    int port;
  };
  // Kind 2 logs only the size line, and kinds 0 and 9 share the default line.
  const Case cases[] = {
      {0, "OstWinControlSocket: received a default message", -1},
      {2, nullptr, 0},
      {3, "OstWinControlSocket: received a OstStats message", -1},
      {4, "OstWinControlSocket: received a graph cmd message", 1},
      {5, "OstWinControlSocket: received a graph user  cmd message", 2},
      {9, "OstWinControlSocket: received a default message", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    log_.fresh();
    Push(QMSG_CMD_RECONFIGURE, c.kind, "abc");
    EXPECT_EQ(Landed(), c.port);
    const std::string log = log_.fresh();
    EXPECT_TRUE(
        Has(log, "OstWinControlSocket: msg size 3, type 4, client " + std::to_string(c.kind)))
        << log;
    // The size line plus at most one kind line; the prefix counts both.
    EXPECT_EQ(Count(log, "OstWinControlSocket: "), c.line != nullptr ? 2u : 1u) << log;
    if (c.line != nullptr) {
      EXPECT_TRUE(Has(log, c.line));
    }
  }

  // Captured traffic is freed without a line, whatever its kind.
  log_.fresh();
  // Kind 4 would be forwarded to port 1, so nothing landing shows the captured type is checked
  // first.
  Push(QMSG_PKT_CAPTURED, 4);
  EXPECT_EQ(Landed(), -1);
  EXPECT_EQ(log_.fresh(), "");
}

TEST_F(ControlSocketKindTest, ReconfigureCommandsAreBounded) {
  Load("cs[0] -> [0]sink;");
  // Exactly 128 bytes is the largest command that is forwarded.
  Push(QMSG_CMD_START, 2, std::string(128, 's'));
  EXPECT_EQ(Landed(), 0);
  for (size_t n : {size_t{0}, size_t{129}}) {
    SCOPED_TRACE(n);
    log_.fresh();
    Push(QMSG_CMD_START, 2, std::string(n, 's'));
    EXPECT_EQ(Landed(), -1);
    EXPECT_TRUE(Has(log_.fresh(),
                    "OstWinControlSocket: command of " + std::to_string(n) + " bytes refused"));
  }
  // Outputs the graph left open: freed (a leak would fail under the
  // sanitizer).
  Push(QMSG_CMD_RECONFIGURE, 4);
  Push(QMSG_CMD_RECONFIGURE, 5);
  EXPECT_EQ(Landed(), -1);
}

// The graph has no route table, so the message is handed on with a null table and the refusal line
// is logged.
TEST_F(ControlSocketKindTest, GoBgpWithoutARouteTableChangesNothing) {
  Load("");
  ASSERT_EQ(registered_route_table(), nullptr);
  const std::vector<uint8_t> m = GoBgp(1, 24, {10, 1, 2}, {"192.0.2.1"});
  Push(QMSG_CMD_RECONFIGURE, 1, std::string(m.begin(), m.end()));
  EXPECT_TRUE(Has(log_.text(), "GoBGPIPRoute: no route table, message ignored"));
}

// IPC texts through the endpoint's server, its queue and the consumer's
// block handler: the subsystem picks the output, an unknown command keeps
// its subsystem's kind as type 4, and a user token reaches OstUser.
TEST(ControlSocketIpcTest, CommandTextsReachTheirElements) {
  testing_support::StartedLog log(0);
  GraphHarness h;
  ASSERT_TRUE(
      h.Load("fd :: FromDevice; sink :: TestSink; user :: OstUser;"
             "fd -> cs :: OstWinControlSocket; cs[0] -> [0]sink; cs[1] -> [1]sink;"
             "cs[2] -> user;"))
      << h.messages();
  QMsgQueue queue;
  TarnIPCServer server(&queue);
  BlockFeed feed(static_cast<FromDevice*>(h.Find("fd")));
  auto send = [&](const char* subsystem, const char* command) {
    // The server is given the JSON text an IPC client would send, and it queues one block for it.
    server.tarn_equeue_msg(std::string(R"({"65535": {"command_subsystem": ")") + subsystem +
                           R"(", "command": ")" + command + R"("}})");
    _QMSGBLOCK* b = queue.wait_for(0);
    ASSERT_NE(b, nullptr);
    feed.Handle(b);
  };
  auto took = [&](int port, int type, const char* data) {
    Packet* p = h.Take("sink", port);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->msgtype(), type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->data()), p->length()), data);
    p->release();
  };

  send("GraphReconfigure", "start");
  took(0, QMSG_CMD_START, "start");
  // A command text the endpoint does not know keeps its subsystem, and so its kind, with type 4.
  send("GraphReconfigure", "something new");
  took(0, QMSG_CMD_RECONFIGURE, "something new");
  send("GraphCmd", "routes");
  took(1, QMSG_CMD_RECONFIGURE, "routes");
  // The user token goes through output 2 to OstUser, so the sink gets nothing.
  send("GraphUserCmd", "token-1");
  EXPECT_EQ(h.Count("sink"), 0u);
  const OstUser* user = static_cast<OstUser*>(h.Find("user"));
  EXPECT_EQ(user->token, "token-1");
  EXPECT_EQ(user->enabled, 1);
  // An unknown subsystem gets the default kind and is freed.
  send("Whatever", "x");
  EXPECT_EQ(h.Count("sink"), 0u);
  EXPECT_TRUE(Has(log.text(), "received a default message"));
}

constexpr char kRoutes[] = R"({"routes": [{"destination": "10.50.0.0/16", "port": 1}]})";
// The two files route different /16s, so a lookup shows which one the last reload read.
constexpr char kRoutesChanged[] = R"({"routes": [{"destination": "10.60.0.0/16", "port": 1}]})";

class ReconfigureTest : public ::testing::Test {
 protected:
  // The config directory points at a fresh work directory, so the relative CONF policy.json
  // resolves there.
  ReconfigureTest() : work_(platform::root() + "/work/") {
    ::mkdir(work_.c_str(), 0755);
    set_config_directory(work_.c_str());
  }
  // The directory setting is cleared so that later tests start without it.
  ~ReconfigureTest() override { set_config_directory(nullptr); }

  void Load(bool with_policy, const std::string& more = "") {
    WriteFile(work_ + "routes.json", kRoutes);
    WriteFile(work_ + "policy.json",
              ReadFile(std::string(DOVADOD_TEST_DATA) + "/policy/three_rows.json"));
    std::string graph =
        "src :: TestSource; src -> recon :: OstWinCSReconfigure;"
        "rtsrc :: TestSource; rtsrc -> rt :: OstrelRouteTable(CONF " +
        work_ + "routes.json);" + more;
    // The policy element gets the name that OstWinCSReconfigure looks up.
    if (with_policy) graph += "ostpolicy :: OstPolicy(CONF policy.json);";
    ASSERT_TRUE(h_.Load(graph)) << h_.messages();
    rt_ = static_cast<OstrelRouteTable*>(h_.Find("rt"));
    policy_ = with_policy ? static_cast<OstPolicy*>(h_.Find("ostpolicy")) : nullptr;
  }
  void Push(int type) {
    // The 3-byte payload is within the 128-byte bound, and only its type matters to the element.
    Packet* p = MakePacket(std::vector<uint8_t>{'c', 'm', 'd'});
    p->set_msgtype(static_cast<uint8_t>(type));
    p->set_control_kind_anno(CONTROL_CHANNEL_GRAPH_RECONFIGURE);
    h_.Push("src", p);
  }
  // Whether table 0 routes `dst`: a reload shows in the changed file's
  // route.
  bool Routes(const char* dst) {
    IPAddress gw;
    return rt_->table(0)->lookup_route(Ip(dst), gw) >= 0;
  }

  testing_support::StartedLog log_{CXLOG_FMT_LEVEL_NAME};
  GraphHarness h_;
  std::string work_;
  OstrelRouteTable* rt_ = nullptr;
  OstPolicy* policy_ = nullptr;
};

TEST_F(ReconfigureTest, CommandsOnThePolicyElement) {
  Load(true);
  struct Case {
    int type;
    int bump;
    const char* line;
  };
  const Case cases[] = {
      {QMSG_CMD_START, 1, nullptr},
      {QMSG_CMD_STOP, 1, nullptr},
      {QMSG_CMD_SET_FAIL_OPEN, 0, nullptr},
      {QMSG_CMD_SET_FAIL_CLOSE, 0, nullptr},
      {QMSG_CMD_SET_ALLOW_CWP, 0, nullptr},
      {QMSG_CMD_SET_BLOCK_CWP, 0, nullptr},
      {QMSG_CMD_SET_DC_MANAGED, 1, "Device is managed, datapath will be allowed"},
      {QMSG_CMD_SET_DC_UNMANAGED, 1, "Device is unmanaged, datapath will be blocked"},
  };
  WriteFile(work_ + "routes.json", kRoutesChanged);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const uint32_t v = policy_->policy_table_version();
    log_.fresh();
    Push(c.type);
    EXPECT_EQ(policy_->policy_table_version(), v + c.bump);
    const std::string log = log_.fresh();
    EXPECT_EQ(Count(log, "OstPolicy: Updating policy table version from " + std::to_string(v) +
                             " to " + std::to_string(v + 1)),
              static_cast<size_t>(c.bump))
        << log;
    EXPECT_TRUE(c.line == nullptr || Has(log, c.line));
    // Commands that bump nothing must log nothing at all.
    EXPECT_TRUE(c.bump != 0 || log.empty()) << log;
    EXPECT_FALSE(Has(log, "Reconfig"));
    if (c.type == QMSG_CMD_START || c.type == QMSG_CMD_STOP) {
      EXPECT_EQ(policy_->tunnel_started(), c.type == QMSG_CMD_START ? 1 : 0);
    }
  }
  // The last case set the device unmanaged.
  EXPECT_EQ(policy_->device_classification(), 1u);
  EXPECT_FALSE(Routes("10.60.1.1"));
}

TEST_F(ReconfigureTest, WithoutAPolicyElementEveryCommandReloadsTheRouteTable) {
  Load(false);
  for (int type : {QMSG_CMD_START, QMSG_CMD_STOP, QMSG_CMD_SET_FAIL_OPEN, QMSG_CMD_SET_DC_MANAGED,
                   QMSG_CMD_SET_DC_UNMANAGED, QMSG_CMD_RECONFIGURE}) {
    SCOPED_TRACE(type);
    // Odd types read kRoutes and even types read kRoutesChanged, so the two lookups show which
    // file each reload read.
    const char* file = type % 2 == 0 ? kRoutesChanged : kRoutes;
    WriteFile(work_ + "routes.json", file);
    log_.fresh();
    Push(type);
    EXPECT_EQ(Routes("10.60.1.1"), file == kRoutesChanged);
    EXPECT_EQ(Routes("10.50.1.1"), file == kRoutes);
    const std::string log = log_.fresh();
    EXPECT_TRUE(Has(log, "Reconfig: Reload route table")) << log;
    EXPECT_TRUE(Has(log, "RT: route table"));
    EXPECT_FALSE(Has(log, "Reconfiguring graph pipeline"));
    EXPECT_FALSE(Has(log, "Updating policy table version"));
    // Only the reconfigure command re-reads the virtual-interface settings
    // (this root has none).
    EXPECT_EQ(Has(log, "Failed to read virtual interface info from config file."),
              type == QMSG_CMD_RECONFIGURE);
  }
}

TEST_F(ReconfigureTest, ReconfigureRebuildsAChangedPolicyInPlace) {
  Load(true);
  const uint32_t v = policy_->policy_table_version();

  // Unchanged policy: the route table is reloaded, the version stays.
  WriteFile(work_ + "routes.json", kRoutesChanged);
  log_.fresh();
  Push(QMSG_CMD_RECONFIGURE);
  std::string log = log_.fresh();
  EXPECT_TRUE(Has(log, "Reconfiguring graph pipeline")) << log;
  EXPECT_TRUE(Has(log, "Reconfig: Reload route table"));
  EXPECT_TRUE(Routes("10.60.1.1"));
  EXPECT_EQ(policy_->policy_table_version(), v);

  // A changed file that builds: the new table, one bump, no exit.
  WriteFile(work_ + "policy.json", ReadFile(work_ + "policy.json") + "\n");
  WriteFile(work_ + "routes.json", kRoutes);
  Push(QMSG_CMD_RECONFIGURE);
  log = log_.fresh();
  EXPECT_EQ(policy_->policy_table_version(), v + 1);
  EXPECT_FALSE(Has(log, "EXITING TARN SERVICE"));
  EXPECT_TRUE(Has(log, "Reconfig: Reload route table"));
  EXPECT_TRUE(Routes("10.50.1.1"));
}

// A changed policy file that does not build ends the process with exit code
// 0, both lines in the log before it goes; the route table is not reloaded.
TEST_F(ReconfigureTest, APolicyThatDoesNotBuildEndsTheProcess) {
  Load(true);
  WriteFile(work_ + "policy.json", R"({"activated_policies": [)");
  log_.fresh();
  // The command runs in a child process, so the exit ends only the child. Reaching _exit(42) would
  // mean the exit never happened.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Push(QMSG_CMD_RECONFIGURE);
    ::_exit(42);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = log_.fresh();
  const size_t parse = log.find("Unable to parse policies");
  ASSERT_NE(parse, std::string::npos) << log;
  const size_t exiting = log.find("EXITING TARN SERVICE");
  ASSERT_NE(exiting, std::string::npos) << log;
  EXPECT_LT(parse, exiting);
  // The level-0 exit line is named "critical" by this log's level-name format.
  const size_t line_start = log.rfind('\n', exiting);
  EXPECT_TRUE(Has(log.substr(line_start, exiting - line_start), "critical")) << log;
  EXPECT_FALSE(Has(log, "Reconfig: Reload route table"));
}

TEST_F(ReconfigureTest, StopRewritesTheOverlayPathPage) {
  RecordingOverlayTransport transport;
  // A recording transport is installed before the overlay is built.
  set_overlay_transport(&transport);
  WriteFile(work_ + "overlay.json", R"({"local": {"overlayIP": "10.10.0.1", "tenantID": "t1",
      "roles": [{"type": "SPOKE"}], "nexthop": []}, "remote": []})");
  Load(true, "ovsrc :: TestSource; ovsink :: TestSink; ovsrc -> ov :: OstrelOverlay(CONF " + work_ +
                 "overlay.json) -> ovsink;");
  // The page as initialize wrote it, then scribbled over.
  const std::string page = platform::SharedPage::page_path("Global\\shmgraphpathstats");
  // The first seven bytes as initialize wrote them, compared byte for byte.
  const std::string fresh = std::string("\x02\0\0\0[]\0", 7);
  ASSERT_EQ(ReadFile(page).substr(0, 7), fresh);
  auto scribble = [&] {
    std::fstream(page, std::ios::in | std::ios::out | std::ios::binary) << "XXXXXXX";
    ASSERT_EQ(ReadFile(page).substr(0, 7), "XXXXXXX");
  };
  scribble();
  Push(QMSG_CMD_START);
  // Start leaves the page untouched; only stop rewrites it.
  EXPECT_EQ(ReadFile(page).substr(0, 7), "XXXXXXX");
  Push(QMSG_CMD_STOP);
  EXPECT_EQ(ReadFile(page).substr(0, 7), fresh);
  // Loading an empty graph tears the overlay down before its transport is removed.
  h_.Load("");
  set_overlay_transport(nullptr);
}

}  // namespace
