// The diagnostic console over arbitrary command packets: the input whole is
// the packet's data (no tailroom, so any read past the command is an
// AddressSanitizer error). The graph holds every element the console looks
// up, under its service name: the flow element with flows, the policy and
// firewall elements, the overlay (on the recording transport), the route
// table with routes and the rewriters "nat/iprw" and "nat/icmprw" with a
// mapping each. File dumps go to a temporary folder (TMPDIR), emptied after
// every input; the log is on, its lines dropped, so every line is formatted.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "graph/confparse.h"
#include "graph/error_handler.h"
#include "graph/framework_static.h"
#include "graph/lexer.h"
#include "graph/master.h"
#include "graph/packet.h"
#include "graph/router.h"
#include "graph/router_file.h"
#include "ostgraphsvc/graph/elements/analysis/aggregate_ip_flows.h"
#include "ostgraphsvc/graph/elements/console/ostcliwin.h"
#include "ostgraphsvc/graph/elements/elements.h"
#include "ostgraphsvc/graph/elements/overlay/overlay_transport.h"
#include "tests/fuzz/element_fuzz.h"

namespace {

char g_root[] = "/tmp/fuzz_console.XXXXXX";
std::string* g_tmp = nullptr;

void remove_root() {
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
}

Element* make_source(uintptr_t) { return new element_fuzz::Source; }
Element* make_sink(uintptr_t) { return new element_fuzz::Sink; }

uint32_t no_route(uint32_t, platform::BestRoute*) { return 1168; }

constexpr char kOverlay[] =
    R"({"local": {"overlayIP": "10.10.0.1", "tenantID": "t1", "roles": [{"type": "SPOKE"}],)"
    R"( "nexthop": [{"ipv4": "10.20.0.1", "wanip": "192.0.2.1", "port": 443, "groupid": "g1",)"
    R"( "groupname": "n1"}]}, "remote": [{"overlayIP": "10.20.0.1", "roles": [{"type": "DC"}],)"
    R"( "groupid": "g1"}]})";
constexpr char kRoutes[] =
    R"({"routes": [{"destination": "10.1.2.0/24", "nexthop": "192.0.2.1", "port": 1},)"
    R"( {"destination": "10.9.0.0/16", "port": 1}]})";
constexpr char kPolicy[] = R"({"activated_policies":[{"policy_config":{"pcfg_qos_policies":[]}}]})";

struct Graph {
  Router* router = nullptr;
  OstCliWin* cli = nullptr;
  AggregateIPFlows* agg = nullptr;
  Element* iprw = nullptr;
  Element* icmprw = nullptr;
};

Graph& graph() {
  static Graph g = [] {
    if (::mkdtemp(g_root) == nullptr) __builtin_trap();
    std::atexit(remove_root);
    const std::string root(g_root);
    ::setenv("DOVADOD_ROOT", g_root, 1);
    g_tmp = new std::string(root + "/tmp");
    std::filesystem::create_directories(*g_tmp);
    ::setenv("TMPDIR", g_tmp->c_str(), 1);
    std::ofstream(root + "/overlay.json") << kOverlay;
    std::ofstream(root + "/routes.json") << kRoutes;
    std::ofstream(root + "/policy.json") << kPolicy;
    set_config_directory((root + "/").c_str());

    element_fuzz::log_formatted_and_dropped();

    static RecordingOverlayTransport transport;
    set_overlay_transport(&transport);
    element_fuzz::start_framework();
    register_graph_elements();
    Lexer* lexer = make_global_lexer();
    lexer->add_class(String("FuzzSource"), make_source, 0, false);
    lexer->add_class(String("FuzzSink"), make_sink, 0, false);

    const std::string text =
        "ostOverlay :: OstrelOverlay(CONF " + root +
        "/overlay.json); rt :: OstrelRouteTable(CONF " + root +
        "/routes.json); ostpolicy :: OstPolicy(CONF policy.json);"
        "ostFirewall :: OstFirewall(CONF policy.json); out :: FuzzSink;"
        "FuzzSource -> cli :: OstCliWin; FuzzSource -> agg :: AggregateIPFlows(REAP 3600) -> out;"
        "agg[1] -> out; FuzzSource -> ostOverlay; ostOverlay[0] -> out; ostOverlay[1] -> out;"
        "ostOverlay[2] -> out; ostOverlay[3] -> out; FuzzSource -> rt; rt[0] -> out; rt[1] -> out;"
        "elementclass NAT {"
        "  iprw :: IPRewriter(pattern 10.0.0.5 59500-60000 - - 0 1, drop, GUARANTEE 0);"
        "  icmprw :: ICMPPingRewriter(pattern 10.0.0.5 - 0-65535# 0 1, drop, GUARANTEE 0);"
        "  input[0] -> [0]iprw; input[1] -> [1]iprw; input[2] -> [0]icmprw;"
        "  input[3] -> [1]icmprw; iprw[0] -> [0]output; iprw[1] -> [1]output;"
        "  icmprw[0] -> [0]output; icmprw[1] -> [1]output; }"
        "nat :: NAT; FuzzSource -> [0]nat; FuzzSource -> [1]nat; FuzzSource -> [2]nat;"
        "FuzzSource -> [3]nat; nat[0] -> out; nat[1] -> out;";
    const std::string file = root + "/console.graph";
    std::ofstream(file) << text;
    // Kept for the whole run: torn down among the static destructors at
    // exit, the overlay would reach tables already gone.
    auto* master = new Master;
    Graph made;
    SilentErrorHandler errh;
    made.router = read_router_file(String(file.c_str()), &errh, master);
    if (made.router == nullptr || errh.error_count() != 0) __builtin_trap();
    if (made.router->initialize(&errh) < 0) __builtin_trap();
    made.cli = static_cast<OstCliWin*>(made.router->find_element(String("cli"), nullptr));
    made.agg = static_cast<AggregateIPFlows*>(made.router->find_element(String("agg"), nullptr));
    made.iprw = made.router->find_element(String("nat/iprw"), nullptr);
    made.icmprw = made.router->find_element(String("nat/icmprw"), nullptr);
    if (made.cli == nullptr || made.agg == nullptr || made.iprw == nullptr ||
        made.icmprw == nullptr)
      __builtin_trap();
    made.agg->set_best_route_lookup(no_route);
    // A small limit, so that cut dumps and a full graphout.txt are reached.
    made.cli->set_dump_limit(4096);
    const uint8_t udp[8] = {0x13, 0x88, 0x00, 0x35, 0, 8, 0, 0};
    const uint8_t echo[8] = {8, 0, 0, 0, 0, 9, 0, 1};
    made.iprw->push(0, element_fuzz::captured_packet(17, 2, 1, udp, sizeof udp));
    made.icmprw->push(0, element_fuzz::captured_packet(1, 2, 1, echo, sizeof echo));
    return made;
  }();
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Graph& g = graph();
  // "flushflows" empties the flow table: every input starts with flows.
  if (g.agg->flow_count() == 0) {
    const uint8_t udp[8] = {0x14, 0xe9, 0x00, 0x35, 0, 8, 0, 0};
    const uint8_t tcp[20] = {0x9c, 0x40, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02};
    g.agg->push(0, element_fuzz::captured_packet(17, 3, 9, udp, sizeof udp));
    g.agg->push(0, element_fuzz::captured_packet(6, 4, 9, tcp, sizeof tcp));
  }
  Packet* p = element_fuzz::exact_packet(data, static_cast<uint32_t>(size));
  if (p == nullptr) return 0;
  g.cli->push(0, p);
  std::error_code ignored;
  std::filesystem::remove(*g_tmp + "/graphout.txt", ignored);
  return 0;
}
