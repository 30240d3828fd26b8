// OstrelStats: flow statistics for the local statistics client, the IPC
// client registered as "OstStats".
//
// An element without ports. At `initialize` it subscribes, as an
// AggregateListener, to the notifier named by NOTIFIER (the flow element
// "agg"). Every flow event then becomes one flow record and every refused
// packet (UPDATE_FW) one firewall record of the flow-statistics schema
// (proto/flowstatsmsg.proto), collected in one pending container. The
// container goes out when it reaches kSendThreshold bytes or when an event
// finds more than kSendIntervalSec seconds since the last send, framed as
// the 2-byte big-endian length M followed by the M serialised bytes, through
// `CCXCom2::SendMsg`, which puts its own 4-byte length in front. A send
// clears the container whatever its result. There is no timer: a pending
// container waits for the next event.
//
// Records read the flow's fields and zero its per-direction counters; the
// element stamps the flow's last_report_time, which paces the flow element's
// updates. Texts are cut (kMaxText bytes, interface names kMaxInterfaceName)
// so that a record stays far below 2 KB and the threshold sends every
// container before kMaxPayload is reached; a larger one would be dropped
// with "flowstats message too big: %d".
//
// Allocation: the container, one scratch record of each kind and the send
// buffer live as long as the element; a send clears the container but keeps
// its records, which later appends refill, so a warm element allocates
// nothing per event (the endpoint's own send is not counted here).
//
// Without an element "agg" of class AggregateIPFlows, flow records cannot
// be filled (they need its policy element, detection module and category
// table): they are dropped with one log line; firewall records still go.
//
// Threads: configure and initialize on the thread that builds the router;
// every event on the packet thread, which also sends. The endpoint locks
// its own client table.
#ifndef OSTGRAPHSVC_GRAPH_ELEMENTS_ANALYSIS_OSTREL_STATS_H_
#define OSTGRAPHSVC_GRAPH_ELEMENTS_ANALYSIS_OSTREL_STATS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "flowstatsmsg.pb.h"
#include "graph/element.h"
#include "graph/timestamp.h"
#include "ostgraphsvc/graph/elements/analysis/aggregate_ip_flows.h"

class CCXCom2;

class OstrelStats : public Element, public AggregateListener {
 public:
  using Container = OstrelGraph2OsthostdMessages;
  using FlowRecord = OstrelGraph2OsthostdFlowStatsMessage;
  using FwRecord = OstFwToOsthostdFwStatsMessage;
  using Flow = AggregateIPFlows::StatFlowInfo;

  // Largest serialised container that is sent, and the frame it makes.
  static constexpr size_t kMaxPayload = 32768;
  static constexpr size_t kMaxFrame = kMaxPayload + 2;
  static constexpr size_t kSendThreshold = 16384;
  static constexpr int64_t kSendIntervalSec = 50;
  // An update record covers at least this long.
  static constexpr int64_t kUpdateIntervalSec = 20;
  // At most one record of refused packets marked 2 in annotation byte 94
  // per this long, process-wide; that record carries kRefusedMark in extra1.
  static constexpr int64_t kRefusedIntervalSec = 300;
  static constexpr uint32_t kRefusedMark = 0x10000000;
  static constexpr size_t kMaxText = 255;
  static constexpr size_t kMaxInterfaceName = 31;

  OstrelStats();
  ~OstrelStats() override;

  const char* class_name() const override { return "OstrelStats"; }
  // NOTIFIER (optional): an element that casts to "AggregateNotifier".
  int configure(Vector<String>& conf, ErrorHandler* errh) override;
  // Subscribes to the notifier, once.
  int initialize(ErrorHandler* errh) override;

  void notify_flow_event(uint32_t aggregate_id, AggregateEvent event, Flow* flow,
                         const Packet* p) override;

  // Fill one record at the event's time; the flow record zeroes the flow's
  // counters. False: the packet makes no firewall record.
  void fill_flow_stats(uint32_t aggregate_id, Flow* flow, FlowRecord* record, AggregateEvent event);
  bool fill_fw_stats_from_packet(const Packet* p, FwRecord* record);
  // Serialises, frames and sends the pending container, then clears it.
  void send_flow_stats_messages();

  // `container`, whose size ByteSizeLong has just computed as `size` (at
  // most kMaxPayload), into `buffer` behind its 2-byte big-endian length;
  // the buffer ends up size + 2 bytes long. Serialises from the cached
  // sizes; allocates nothing when the buffer has room for kMaxFrame bytes.
  static void frame(const Container& container, size_t size, std::string* buffer);

  // "NEW_AGG", "DELETE_AGG", "UPDATE_AGG", "UPDATE_FW", else "UNKNOWN".
  static const char* event_name(int event);

  const Container& pending() const { return pending_; }
  // Tests: a container of a chosen size.
  Container* mutable_pending() { return &pending_; }
  Timestamp last_send_time() const { return last_send_; }
  AggregateIPFlows* aggregator() const { return aggregator_; }
  AggregateNotifier* notifier() const { return notifier_; }
  // Where sends go: the IPC server's endpoint unless set (tests). Not owned.
  void set_endpoint(CCXCom2* endpoint) { endpoint_ = endpoint; }
  // Tests: forgets the process-wide time of the last marked refused record.
  static void reset_refused_time();

 private:
  void send(size_t size);
  void log_flow_event(const Flow* flow, AggregateEvent event, std::string_view policy,
                      std::string_view app) const;
  // Texts of the flow, at most kMaxText bytes: the policy row's name, the
  // record's appname and the policy element's name of a custom app id.
  std::string_view policy_name(const Flow* flow) const;
  std::string_view app_name(const Flow* flow) const;
  std::string_view custom_app_name(int32_t app_id) const;

  AggregateIPFlows* aggregator_ = nullptr;
  AggregateNotifier* notifier_ = nullptr;
  Container pending_;
  FlowRecord flow_scratch_;
  FwRecord fw_scratch_;
  Timestamp last_send_;
  Timestamp now_;  // the current event's time
  std::string send_buffer_;
  CCXCom2* endpoint_ = nullptr;
  bool no_aggregator_logged_ = false;
};

#endif  // OSTGRAPHSVC_GRAPH_ELEMENTS_ANALYSIS_OSTREL_STATS_H_
