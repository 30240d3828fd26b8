// Packet shapes shared by the flow element's tests.
#ifndef OSTGRAPHSVC_GRAPH_ELEMENTS_ANALYSIS_ANALYSIS_TEST_SUPPORT_H_
#define OSTGRAPHSVC_GRAPH_ELEMENTS_ANALYSIS_ANALYSIS_TEST_SUPPORT_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "graph/confparse.h"
#include "ostgraphsvc/failclose/fail_close_mgr.h"
#include "platform/fs/paths.h"
#include "tests/support/graph_harness.h"
#include "tests/support/temp_root.h"

namespace analysis_test {

// Declarations of what the flow element "agg" needs beside it, for graphs
// loaded in a FlowWorkDirectory.
inline constexpr char kFlowNeighbours[] =
    "rt :: TestSink; ostpolicy :: OstPolicy(CONF policy.json); "
    "ostFirewall :: OstFirewall(CONF fw.json); ";

// A "work" folder below the current root, made the configuration
// directory, with what the flow element's neighbours read (a firewall
// section "fw.json" and an empty policy table "policy.json"), fail-close
// off. Its path, ending in "/".
inline std::string FlowWorkDirectory() {
  const std::string work = platform::root() + "/work/";
  ::mkdir(work.c_str(), 0755);
  set_config_directory(work.c_str());
  testing_support::WriteFile(work + "fw.json", "{\"x\":1}");
  testing_support::WriteFile(
      work + "policy.json",
      R"({"activated_policies":[{"policy_config":{"pcfg_qos_policies":[]}}]})");
  FailCloseMgr::GetInstance().Initialize();
  FailCloseMgr::GetInstance().ReplaceConfigured(false);
  return work;
}

inline testing_support::PacketSpec Shape(uint8_t protocol, const char* src, uint16_t sport,
                                         const char* dst, uint16_t dport, uint8_t flags = 0) {
  testing_support::PacketSpec s;
  s.protocol = protocol;
  s.src = src;
  s.sport = sport;
  s.dst = dst;
  s.dport = dport;
  s.tcp_flags = flags;
  return s;
}

// A packet of `shape` carrying `payload`; TCP with the given sequence and
// acknowledgement numbers. Checksums are not redone: nothing here checks
// them.
inline std::vector<uint8_t> PayloadBytes(testing_support::PacketSpec shape,
                                         const std::string& payload, uint32_t seq = 0,
                                         uint32_t ack = 0) {
  shape.payload = payload.size();
  std::vector<uint8_t> b = testing_support::BuildIPv4(shape);
  const size_t l4 = 20 + shape.ip_options;
  const size_t at = l4 + (shape.protocol == 6 ? 20 : 8);
  std::memcpy(b.data() + at, payload.data(), payload.size());
  if (shape.protocol == 6) {
    for (int i = 0; i < 4; ++i) {
      b[l4 + 4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
      b[l4 + 8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    }
  }
  return b;
}

}  // namespace analysis_test

#endif  // OSTGRAPHSVC_GRAPH_ELEMENTS_ANALYSIS_ANALYSIS_TEST_SUPPORT_H_
