// The service as `dovadod` runs it, with two differences:
// - its "OstPolicy" marks the tunnel started as soon as its own initialize
//   succeeded (on the service thread, before any packet is processed). It
//   stands in for the client's start command over IPC, which the tests that
//   run it do not send: without the flag every flow that is not fail-closed
//   gets the allow-all row, so no configured row could be seen at work;
// - when the graph goes at stop, its flow element first leaves what its
//   handlers show: the "dump-filter" answer for every flow in
//   $DOVADOD_ROOT/var/log/flows_at_stop.json and the host cache through
//   "dns_dump" (var/log/dns_dump.json), so that a test reads them without a
//   console command; the packet thread has ended by then, so the reads race
//   with nothing.
// The flow scenarios and the voice shaping test run it with "-console" in
// their client namespace.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "graph/element_registry.h"
#include "graph/handler.h"
#include "graph/router.h"
#include "ostgraphsvc/graph/elements/analysis/aggregate_ip_flows.h"
#include "ostgraphsvc/graph/elements/policy/ost_policy.h"
#include "platform/fs/paths.h"

#define main dovadod_main
#include "dovadod/main.cc"
#undef main

namespace {

class StartedPolicy : public OstPolicy {
 public:
  int initialize(ErrorHandler* errh) override {
    const int result = OstPolicy::initialize(errh);
    if (result == 0) set_tunnel_started(true);
    return result;
  }
};

class FlowsLeftAtStop : public AggregateIPFlows {
 public:
  void cleanup(CleanupStage stage) override {
    if (stage == kCleanupRouterInitialized) LeaveDumps();
    AggregateIPFlows::cleanup(stage);
  }

 private:
  void LeaveDumps() {
    const std::string folder = platform::root() + "/var/log";
    ::mkdir((platform::root() + "/var").c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    String flows;
    if (dump_filter_handler(Handler::kOpRead, flows, this, nullptr, nullptr) == 0)
      std::ofstream(folder + "/flows_at_stop.json") << flows.c_str();
    if (const Handler* h = Router::find_handler(this, "dns_dump")) h->invoke_read(this, String());
  }
};

}  // namespace

int main(int argc, char** argv) {
  set_element_constructor(static_cast<uint64_t>(element_class_index("OstPolicy")),
                          [] { return static_cast<Element*>(new StartedPolicy); });
  set_element_constructor(static_cast<uint64_t>(element_class_index("AggregateIPFlows")),
                          [] { return static_cast<Element*>(new FlowsLeftAtStop); });
  return dovadod_main(argc, argv);
}
