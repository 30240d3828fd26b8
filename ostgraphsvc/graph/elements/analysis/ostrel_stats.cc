/*
 * Turns flow-aggregator events into protobuf flow and firewall records and collects them in one
 * pending container. It then sends that batch to the "OstStats" client over a CXCom2 endpoint,
 * with a two-byte length in front. An AggregateNotifier named by NOTIFIER calls notify_flow_event,
 * which stamps now_ and rate-limits per-flow updates. It fills a reused scratch record through
 * fill_flow_stats or fill_fw_stats_from_packet and appends a copy to the batch. send frames and
 * clears the batch once the send interval has passed or the batch reaches a size threshold. Flow
 * counters are zeroed after each record, so every flow record carries the counts since the
 * previous one.
 */
#include "ostgraphsvc/graph/elements/analysis/ostrel_stats.h"

#include <arpa/inet.h>
#include <ndpi/ndpi_api.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "client/lib/cxLog/cxLog.h"
#include "client/lib/cxcom2/CXCom2.h"
#include "graph/args.h"
#include "graph/error_handler.h"
#include "graph/packet.h"
#include "graph/router.h"
#include "graph/router_log.h"
#include "ostgraphsvc/graph/elements/ip/ip_headers.h"
#include "ostgraphsvc/graph/elements/policy/ost_policy.h"
#include "ostgraphsvc/graph/elements/policy/policy_vocabulary.h"
#include "ostgraphsvc/overlay_view/overlay_view.h"
#include "ostgraphsvc/tarnipc/tarnipc.h"

namespace {

// Passed to SendMsg as the client name for every batch.
constexpr char kClientName[] = "OstStats";
// A flow whose dest_type equals this value is reported with isoverlay set.
constexpr uint8_t kOverlayDestination = 2;
// A packet's flow byte annotation equal to this value marks it as refused, which brings in the
// process-wide refused-record limit.
constexpr uint8_t kRefusedByteValue = 2;

// The time of the last marked refused-packet record, in nanoseconds; 0
// while there is none. Process-wide, as the flow element's refusals are.
std::atomic<int64_t> refused_record_nsec{0};

// Whole seconds, rounded down (also below zero).
int64_t whole_seconds(Timestamp t) {
  // Division truncates toward zero, so a negative remainder moves the result down one: -1.5 s
  // gives -1500000000 / 1000000000 = -1, remainder -500000000, result -2.
  int64_t s = t.nsec() / Timestamp::kNsecPerSec;
  if (t.nsec() % Timestamp::kNsecPerSec < 0) --s;
  return s;
}

// An address's four bytes in network order read as a little-endian number.
uint32_t wire_address(IPAddress a) {
  const unsigned char* b = a.data();
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// The text's length is capped by both the buffer capacity and the limit, so an unterminated fixed
// buffer is never read past its end. A null text gives an empty view.
std::string_view bounded(const char* text, size_t capacity, size_t limit) {
  if (text == nullptr) return {};
  return {text, std::min(strnlen(text, capacity), limit)};
}

std::string_view bounded(const String& text, size_t limit) {
  return {text.data(), std::min(static_cast<size_t>(text.length()), limit)};
}

// Copies exactly size bytes, so the view needs no terminator.
void assign(std::string* field, std::string_view text) { field->assign(text.data(), text.size()); }

// Used as the application name when no other name is found.
const char* transport_name(uint8_t protocol) {
  switch (protocol) {
    case kIPProtoICMP:
      return "icmp";
    case kIPProtoTCP:
      return "tcp";
    case kIPProtoUDP:
      return "udp";
    default:
      return "unknown";
  }
}

// Whether an information line would be written at all, so that its
// arguments are prepared only then.
bool info_lines_written() {
  return cxLogEnabled.load(std::memory_order_relaxed) &&
         cxLogThreshold.load(std::memory_order_relaxed) >= CXLOG_INFO;
}

}  // namespace

OstrelStats::OstrelStats() { send_buffer_.reserve(kMaxFrame); }

OstrelStats::~OstrelStats() = default;

// Gives the text for the log's FLOW_EVENT line. Any value outside the four events yields
// "UNKNOWN".
const char* OstrelStats::event_name(int event) {
  switch (event) {
    case NEW_AGG:
      return "NEW_AGG";
    case DELETE_AGG:
      return "DELETE_AGG";
    case UPDATE_AGG:
      return "UPDATE_AGG";
    case UPDATE_FW:
      return "UPDATE_FW";
    default:
      return "UNKNOWN";
  }
}

// Clears the refused-record time, so the next refused packet is recorded at once.
void OstrelStats::reset_refused_time() { refused_record_nsec.store(0, std::memory_order_relaxed); }

int OstrelStats::configure(Vector<String>& conf, ErrorHandler* errh) {
  // Starts the send interval at configuration time, so the first time-based send comes one
  // interval after this point.
  last_send_ = Timestamp::now();
  String notifier_name;
  if (Args(conf, this, errh).read_word("NOTIFIER", 0, notifier_name).check_and_commit() < 0)
    return -1;
  Element* notifier_element = nullptr;
  // NOTIFIER is optional. When it is given, it must name an existing element, or configure fails.
  if (notifier_name.length() > 0) {
    notifier_element = router() != nullptr ? router()->find_element(notifier_name, this) : nullptr;
    if (notifier_element == nullptr) return errh->error("NOTIFIER does not name an element"), -1;
  }

  Element* agg = router() != nullptr ? router()->find_element("agg", this) : nullptr;
  aggregator_ =
      agg != nullptr ? static_cast<AggregateIPFlows*>(agg->cast("AggregateIPFlows")) : nullptr;
  // A missing or wrong "agg" element is reported, but configure goes on. Flow records are then
  // dropped in notify_flow_event.
  if (agg == nullptr) {
    errh->error("AggregatorIP element not found-1");
  } else if (aggregator_ == nullptr) {
    errh->error("agg element not found-2");
  }

  notifier_ = nullptr;
  if (notifier_element != nullptr) {
    notifier_ = static_cast<AggregateNotifier*>(notifier_element->cast("AggregateNotifier"));
    if (notifier_ == nullptr)
      return errh->error("%s is not an AggregateNotifier", notifier_element->name().c_str());
  }

  // The overlay's view stands for the overlay element (it registers when
  // configured, in an earlier phase); nothing here depends on it.
  if (registered_overlay_view() == nullptr)
    log_syslog_level(6, "OstrelStats::configure", __FILE__, __LINE__,
                     "Unable to get overlay element");
  return 0;
}

int OstrelStats::initialize(ErrorHandler*) {
  // Without a notifier, this element gets events only from direct calls.
  if (notifier_ != nullptr) notifier_->add_listener(this);
  return 0;
}

void OstrelStats::notify_flow_event(uint32_t aggregate_id, AggregateEvent event, Flow* flow,
                                    const Packet* p) {
  // now_ is read later by the fill methods and by send, so it has to be set before anything else.
  now_ = Timestamp::now();
  if (event == UPDATE_AGG) {
    // A busy flow gives at most one update record per interval; its
    // counters go on accumulating until then.
    if (flow == nullptr) return;
    const int64_t elapsed = whole_seconds(now_ - flow->last_report_time);
    // A negative elapsed time, from a clock step back, also suppresses the update. With an
    // interval of 30 s, a flow last reported 29.9 s ago is skipped.
    if (elapsed <= 0 || elapsed < kUpdateIntervalSec) return;
  }

  if (event == UPDATE_FW) {
    // The scratch record is cleared and reused for each event, then copied into the batch.
    fw_scratch_.Clear();
    // A packet that cannot be parsed, or a refused packet within the limit, adds nothing and does
    // not trigger a send.
    if (p == nullptr || !fill_fw_stats_from_packet(p, &fw_scratch_)) return;
    pending_.add_fwstatsmsg()->CopyFrom(fw_scratch_);
  } else {
    if (aggregator_ == nullptr || flow == nullptr) {
      // Nothing to fill a flow record from: the record is skipped and the
      // flow left as it is.
      if (aggregator_ == nullptr && !no_aggregator_logged_) {
        no_aggregator_logged_ = true;
        log_syslog_level(6, "OstrelStats::notify_flow_event", __FILE__, __LINE__,
                         "OstrelStats: no flow aggregator, records dropped");
      }
      return;
    }
    flow_scratch_.Clear();
    fill_flow_stats(aggregate_id, flow, &flow_scratch_, event);
    pending_.add_flowstatsmsgs()->CopyFrom(flow_scratch_);
  }
  // Set for every event that carries a flow, including UPDATE_FW, so a firewall record also
  // restarts that flow's update interval.
  if (flow != nullptr) flow->last_report_time = now_;

  // The time check uses '>' and the size check '>='. Both pass the ByteSizeLong just computed,
  // which caches the sizes that frame serializes with.
  if (whole_seconds(now_ - last_send_) > kSendIntervalSec) {
    send(pending_.ByteSizeLong());
    return;
  }
  const size_t size = pending_.ByteSizeLong();
  if (size >= kSendThreshold) send(size);
}

// Works even when no aggregator or policy element exists, in which case it returns an empty view.
std::string_view OstrelStats::custom_app_name(int32_t app_id) const {
  OstPolicy* policy = aggregator_ != nullptr ? aggregator_->policy_element() : nullptr;
  if (policy == nullptr) return {};
  return bounded(policy->app_tables().get_custom_app_name(app_id), kMaxText);
}

// Needs a non-null aggregator_, which the only caller's path ensures.
std::string_view OstrelStats::app_name(const Flow* flow) const {
  const int32_t id = flow->detection.app_id;
  std::string_view name;
  if (id == kAppUnclassifiedHTTPS) {
    name = "https";
  } else if (static_cast<uint32_t>(id) >= static_cast<uint32_t>(kAppCustomFirst)) {
    name = custom_app_name(id);
  } else if (ndpi_detection_module_struct* ndpi = aggregator_->ndpi_module()) {
    // A null name (an id the library does not know) counts as no text.
    name = bounded(ndpi_get_proto_by_id(ndpi, static_cast<u_int>(id)), kMaxText + 1, kMaxText);
  }
  // An empty name from any source falls back to the transport protocol's name.
  return name.empty() ? transport_name(flow->protocol) : name;
}

std::string_view OstrelStats::policy_name(const Flow* flow) const {
  OstPolicy* policy = aggregator_->policy_element();
  if (policy == nullptr) return {};
  const PolicyTable& table = policy->active_table();
  const int index = flow->policy_index;
  // The index must be below both the table's count and its row storage. Otherwise the flow has no
  // policy name.
  if (index >= table.count || index >= table.rows.size()) return {};
  return bounded(table.rows[index].name, kMaxText);
}

void OstrelStats::log_flow_event(const Flow* flow, AggregateEvent event, std::string_view policy,
                                 std::string_view app) const {
  // Returning here skips the escaping and address formatting when the line would not be written.
  if (!info_lines_written()) return;
  // Process names come from whatever runs on the host.
  char process[4 * kMaxText + 1];
  // The buffer has room for four output characters for each of at most kMaxText input bytes, plus
  // a terminator.
  cxLogEscapeTo(process, bounded(flow->process_name, sizeof flow->process_name, kMaxText),
                kMaxText);
  char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN], next_hop[INET_ADDRSTRLEN];
  const uint32_t src_addr = flow->src_addr.addr();
  const uint32_t dst_addr = flow->dst_addr.addr();
  const uint32_t hop = flow->next_hop.addr();
  inet_ntop(AF_INET, &src_addr, src, sizeof src);
  inet_ntop(AF_INET, &dst_addr, dst, sizeof dst);
  inet_ntop(AF_INET, &hop, next_hop, sizeof next_hop);
  const uint32_t ports = ntohl(flow->ports);
  // The high half of the host-order word is one port and the low half the other: 0x1F900050 gives
  // 8080 and 80.
  uint32_t sport = ports >> 16, dport = ports & 0xFFFF;
  if (flow->reverse) std::swap(sport, dport);
  // A flood of flows must not flood the log.
  ROUTER_LOG_LIMITED(6, "OstrelStats::fill_flow_stats",
                     "FLOW_EVENT_%s: type:%s %s:%u=>%s:%u txbytes:%u rxbytes:%u flow_start:%llu "
                     "flow_last:%llu nh:%s enctype:%.*s interface index:%d policy:%.*s(app:%.*s)",
                     process, event_name(event), src, sport, dst, dport, flow->bytes[0],
                     flow->bytes[1], static_cast<unsigned long long>(flow->first_time.msec()),
                     static_cast<unsigned long long>(flow->last_time.msec()), next_hop,
                     flow->encap_type.length(), flow->encap_type.data(), flow->if_index,
                     static_cast<int>(policy.size()), policy.data(), static_cast<int>(app.size()),
                     app.data());
}

void OstrelStats::fill_flow_stats(uint32_t aggregate_id, Flow* flow, FlowRecord* record,
                                  AggregateEvent event) {
  // Both the log line and the record use this policy name.
  const std::string_view policy = policy_name(flow);
  // Only creation and deletion are logged. The log happens before the counters below are zeroed,
  // so it shows the counts accumulated since the last record.
  if (event == NEW_AGG || event == DELETE_AGG) {
    const int32_t id = flow->detection.app_id;
    log_flow_event(flow, event, policy,
                   id == static_cast<int32_t>(0xFFFFFFFF) ? "NA" : custom_app_name(id));
  }
  // UPDATE_AGG leaves the message type at its default.
  if (event == NEW_AGG) record->set_fmsgtype(FlowRecord::NEW_FLOW);
  if (event == DELETE_AGG) record->set_fmsgtype(FlowRecord::DELETE_FLOW);

  record->set_flowid(aggregate_id);
  record->set_proto(flow->protocol);
  record->mutable_srcmac()->assign(reinterpret_cast<const char*>(flow->src_mac),
                                   sizeof flow->src_mac);
  record->mutable_dstmac()->assign(reinterpret_cast<const char*>(flow->dst_mac),
                                   sizeof flow->dst_mac);
  record->set_srcip4(wire_address(flow->src_addr));
  record->set_dstip4(wire_address(flow->dst_addr));
  // The ports word is kept in the host pair's orientation; reverse puts the
  // first packet's source port first again.
  const uint32_t ports = ntohl(flow->ports);
  uint32_t sport = ports >> 16, dport = ports & 0xFFFF;
  if (flow->reverse) std::swap(sport, dport);
  record->set_srcport(sport);
  record->set_dstport(dport);
  record->set_isoverlay(flow->dest_type == kOverlayDestination);
  record->set_linkid(flow->path_id);
  record->set_pathid(flow->path_id);
  record->set_priority(flow->priority);
  record->set_traffic_class(flow->traffic_class);
  record->set_appid(static_cast<uint32_t>(flow->detection.app_id));
  record->set_catid(static_cast<uint32_t>(flow->detection.category));
  record->set_direction(flow->first_direction);
  record->set_txpkts(flow->packets[0]);
  record->set_rxpkts(flow->packets[1]);
  record->set_txbytes(flow->bytes[0]);
  record->set_rxbytes(flow->bytes[1]);
  // Zeroing the counters here makes the next record count from this point. A record that is
  // dropped later in send loses these counts.
  flow->packets[0] = flow->packets[1] = 0;
  flow->bytes[0] = flow->bytes[1] = 0;
  record->set_txduppkts(0);
  record->set_txdupbytes(0);
  // TCP timestamps are sent in nanoseconds, evttime in whole seconds and the first and last packet
  // times in milliseconds.
  record->set_tcpsynts(static_cast<uint64_t>(flow->syn_time.nsec()));
  record->set_tcpsynackts(static_cast<uint64_t>(flow->synack_time.nsec()));
  record->set_tcpackts(static_cast<uint64_t>(flow->ack_time.nsec()));
  record->set_tcpfints(static_cast<uint64_t>(flow->fin_time.nsec()));
  record->set_tcprstts(static_cast<uint64_t>(flow->rst_time.nsec()));
  record->set_tcppushts(static_cast<uint64_t>(flow->push_time.nsec()));
  record->set_evttime(static_cast<uint64_t>(whole_seconds(now_)));
  record->set_tsfirstpkt(static_cast<uint64_t>(flow->first_time.msec()));
  record->set_tslastpkt(static_cast<uint64_t>(flow->last_time.msec()));
  const std::string_view tx_if = bounded(flow->tx_if, sizeof flow->tx_if, kMaxInterfaceName);
  const std::string_view rx_if = bounded(flow->rx_if, sizeof flow->rx_if, kMaxInterfaceName);
  // Interface names, overlay addresses, host name and category name are set only when present, and
  // stay unset otherwise.
  if (!tx_if.empty()) assign(record->mutable_iftx(), tx_if);
  if (!rx_if.empty()) assign(record->mutable_ifrx(), rx_if);
  if (flow->tx_overlay_addr.addr() != 0)
    record->set_overlayiptx(wire_address(flow->tx_overlay_addr));
  if (flow->rx_overlay_addr.addr() != 0)
    record->set_overlayiprx(wire_address(flow->rx_overlay_addr));
  const std::string_view host = flow->detection.host_name_view();
  if (!host.empty()) assign(record->mutable_hostname(), host);
  assign(record->mutable_appname(), app_name(flow));
  // Category 0 gets no name lookup.
  if (flow->detection.category != 0) {
    const std::string_view category =
        bounded(aggregator_->category_name(flow->detection.category), kMaxText + 1, kMaxText);
    if (!category.empty()) assign(record->mutable_catname(), category);
  }
  record->mutable_class_()->assign(
      vocabulary_name(traffic_class_names, static_cast<int>(flow->traffic_class)));
  record->mutable_queue()->assign(
      vocabulary_name(policy_priority_names, static_cast<int>(flow->priority)));
  assign(record->mutable_policy(), policy);
  assign(record->mutable_vedororore_procname(),
         bounded(flow->process_name, sizeof flow->process_name, kMaxText));
}

bool OstrelStats::fill_fw_stats_from_packet(const Packet* p, FwRecord* record) {
  IPHeaderView ip;
  // A packet without a locatable IP header gives no record.
  if (!IPHeaderView::locate(p, &ip)) return false;
  // The transport header of a first fragment must be there to be read.
  uint16_t sport = 0, dport = 0;
  uint32_t extra = 0;
  const char* app = nullptr;
  // Later fragments leave app null, so their records carry no ports or application name.
  if (ip.first_fragment()) {
    switch (ip.protocol()) {
      case kIPProtoTCP: {
        TCPHeaderView tcp;
        if (!TCPHeaderView::locate(ip, 14, &tcp)) return false;
        sport = ntohs(tcp.sport());
        dport = ntohs(tcp.dport());
        extra = tcp.flags();
        app = "tcp";
        break;
      }
      case kIPProtoUDP: {
        UDPHeaderView udp;
        if (!UDPHeaderView::locate(ip, &udp)) return false;
        sport = ntohs(udp.sport());
        dport = ntohs(udp.dport());
        app = "udp";
        break;
      }
      case kIPProtoICMP: {
        ICMPHeaderView icmp;
        if (!ICMPHeaderView::locate(ip, &icmp)) return false;
        // The identifier's bytes as they lie, read little-endian.
        const unsigned char* h = icmp.header();
        // ICMP has no ports, so the identifier goes in dport and the ICMP type goes in extra1.
        dport = static_cast<uint16_t>(h[4] | h[5] << 8);
        extra = icmp.type();
        app = "icmp";
        break;
      }
      default:
        app = "unknown";
        break;
    }
  }

  // Refused packets share one timestamp across the process. After one is recorded, the rest are
  // dropped until more than kRefusedIntervalSec whole seconds have passed. The time stored is
  // now_, so the caller must have set it.
  if (p->flow_byte_anno() == kRefusedByteValue) {
    const int64_t last = refused_record_nsec.load(std::memory_order_relaxed);
    if (last != 0 && whole_seconds(now_ - Timestamp::make_nsec(last)) <= kRefusedIntervalSec)
      return false;
    refused_record_nsec.store(now_.nsec(), std::memory_order_relaxed);
    // The refused mark is ORed into the same field as the TCP flags or the ICMP type.
    extra |= kRefusedMark;
  }

  // Texts through the fields' own strings: a setter taking a C text makes
  // a temporary string first.
  record->mutable_fw_rule_name()->assign("Internal_Stateful");
  // Every firewall record made here has the same rule name, DROP action, log flag and direction 1.
  record->mutable_policyaction()->assign("DROP");
  record->set_log(true);
  record->set_eventtime(static_cast<uint64_t>(whole_seconds(now_)));
  record->set_proto(ip.protocol());
  record->set_srcip4(wire_address(ip.src()));
  record->set_dstip4(wire_address(ip.dst()));
  record->set_direction(1);
  if (app != nullptr) {
    record->set_srcport(sport);
    record->set_dstport(dport);
    record->mutable_appname()->assign(app);
  }
  record->set_extra1(extra);
  return true;
}

void OstrelStats::frame(const Container& container, size_t size, std::string* buffer) {
  // size must be the cached size from ByteSizeLong, taken with no change to the container since.
  // Otherwise the serialized bytes would not match the length header.
  buffer->resize(size + 2);
  auto* out = reinterpret_cast<uint8_t*>(buffer->data());
  // The length is stored big-endian in two bytes: 300 gives 0x01, 0x2C.
  out[0] = static_cast<uint8_t>(size >> 8);
  out[1] = static_cast<uint8_t>(size);
  container.SerializeWithCachedSizesToArray(out + 2);
}

// A flush that does not depend on events. It sends even an empty batch, as a frame with a zero
// length.
void OstrelStats::send_flow_stats_messages() {
  now_ = Timestamp::now();
  send(pending_.ByteSizeLong());
}

void OstrelStats::send(size_t size) {
  constexpr char kTag[] = "OstrelStats::send_flow_stats_messages";
  // Updated before the size check, so a dropped batch also restarts the send interval.
  last_send_ = now_;
  // An oversized batch is discarded whole, with its records and the counts they carried.
  if (size > kMaxPayload) {
    ROUTER_LOG_LIMITED(6, kTag, "flowstats message too big: %d", static_cast<int>(size));
    pending_.Clear();
    return;
  }
  frame(pending_, size, &send_buffer_);
  static const std::string client(kClientName);
  // A set endpoint_ takes the place of the TarnIPC server's shared endpoint.
  CCXCom2* endpoint = endpoint_ != nullptr ? endpoint_ : &TarnIPCServer::GetInstance().endpoint();
  const bool sent = endpoint->SendMsg(send_buffer_, client);
  // The stored length read in host order, as the client would misread it.
  const unsigned swapped = static_cast<unsigned>((size & 0xFF) << 8 | (size >> 8 & 0xFF));
  ROUTER_LOG_LIMITED(6, kTag, "Oststats: sent stats - ret %d len:%d ns:%x", sent ? 1 : 0,
                     static_cast<int>(size + 2), swapped);
  // The batch is cleared whether or not SendMsg reports success.
  pending_.Clear();
}
