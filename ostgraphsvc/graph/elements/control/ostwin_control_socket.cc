/*
 * Sorts control packets from the consumer by their channel-kind annotation, then applies, forwards
 * or frees each one, so neither element keeps a packet once its push returns. GoBGP messages are
 * checked with gobgp_message_fits before any header field is read. The body from offset 10 then
 * goes to gobgp_handle_iproute_msg, together with a route table that is looked up on first use and
 * cached. Reconfigure packets reach OstWinCSReconfigure through output 0. It looks up the
 * "ostpolicy" element for each packet, runs the direct service commands on it, and otherwise
 * re-reads the policy, which can end the process, before reloading the route table "rt".
 */
#include "ostgraphsvc/graph/elements/control/ostwin_control_socket.h"

#include "graph/packet.h"
#include "graph/router.h"
#include "graph/router_log.h"
#include "ostgraphsvc/config/tarn_config_reader.h"
#include "ostgraphsvc/graph/elements/control/gobgp_route_msg.h"
#include "ostgraphsvc/graph/elements/overlay/ostrel_overlay.h"
#include "ostgraphsvc/graph/elements/policy/ost_policy.h"
#include "ostgraphsvc/graph/elements/route/ostrel_route_table.h"
#include "ostgraphsvc/qmsg/qmsg.h"
#include "platform/process/process.h"

namespace {

constexpr char kSocketTag[] = "OstWinControlSocket::push";
constexpr char kReconfigureTag[] = "OstWinCSReconfigure::push";

// Big-endian 16-bit read: the bytes {0x00, 0x25} give 37. The caller must already know that both
// bytes lie inside the packet.
uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

void OstWinControlSocket::push_or_free(int port, Packet* p) {
  // Only outputs the graph connected count here, so a packet kind whose output was left open is
  // released instead of pushed to a port that does not exist.
  if (port >= noutputs()) {
    p->release();
    return;
  }
  output(port).push(p);
}

void OstWinControlSocket::push(int, Packet* p) {
  // Captured traffic is checked before the size line is logged, so it leaves no trace in the log.
  if (p->msgtype() == QMSG_PKT_CAPTURED) {
    p->release();
    return;
  }
  const uint8_t kind = p->control_kind_anno();
  ROUTER_LOG_LIMITED(6, kSocketTag, "OstWinControlSocket: msg size %d, type %d, client %d",
                     static_cast<int>(p->length()), p->msgtype(), kind);
  switch (kind) {
    case CONTROL_CHANNEL_GOBGP:
      handle_gobgp(p);
      return;
    case CONTROL_CHANNEL_GRAPH_RECONFIGURE:
      // Bounds are inclusive of 128: a 128-byte command is forwarded, while 0 or 129 bytes are
      // refused.
      if (p->length() == 0 || p->length() > kMaxCommandBytes) {
        ROUTER_LOG_LIMITED(6, kSocketTag, "OstWinControlSocket: command of %d bytes refused",
                           static_cast<int>(p->length()));
        p->release();
        return;
      }
      push_or_free(0, p);
      return;
    case CONTROL_CHANNEL_OST_STATS:
      ROUTER_LOG_LIMITED(6, kSocketTag, "OstWinControlSocket: received a OstStats message");
      p->release();
      return;
    case CONTROL_CHANNEL_GRAPH_CMD:
      ROUTER_LOG_LIMITED(6, kSocketTag, "OstWinControlSocket: received a graph cmd message");
      push_or_free(1, p);
      return;
    case CONTROL_CHANNEL_GRAPH_USER_CMD:
      ROUTER_LOG_LIMITED(6, kSocketTag, "OstWinControlSocket: received a graph user  cmd message");
      push_or_free(2, p);
      return;
    default:
      ROUTER_LOG_LIMITED(6, kSocketTag, "OstWinControlSocket: received a default message");
      p->release();
      return;
  }
}

void OstWinControlSocket::handle_gobgp(Packet* p) {
  // A null result is not cached, so the lookup is retried on the next message and the null is
  // passed on to the handler, which refuses it.
  if (route_table_ == nullptr) route_table_ = registered_route_table();
  ROUTER_LOG_LIMITED(6, kSocketTag, "OstWinControlSocket: received a GOBGP message");
  const uint8_t* data = p->data();
  const uint32_t length = p->length();
  // The header's fields are read only once the whole layout is known to fit.
  if (!gobgp_message_fits(data, length)) {
    p->release();
    return;
  }
  const uint16_t command = read_be16(data + kGoBGPCommandOffset);
  ROUTER_LOG_LIMITED(6, kSocketTag, "GoBGPMsgHdr: msgLen=%d, cmd=%s", read_be16(data),
                     gobgp_command_name(command));
  // Offsets inside the body are 10 less than in the message. The fit check guarantees at least 26
  // bytes, so the subtraction cannot wrap. The return value is not used, and the packet is freed
  // either way.
  gobgp_handle_iproute_msg(data + kGoBGPBodyOffset, length - kGoBGPBodyOffset, route_table_,
                           command == kGoBGPRouteAdd);
  p->release();
}

void OstWinCSReconfigure::push(int, Packet* p) {
  const int type = p->msgtype();
  // The lookup runs on every packet. Without a router or without an OstPolicy named "ostpolicy",
  // control skips to the route table reload.
  Element* found = router() != nullptr ? router()->find_element("ostpolicy", this) : nullptr;
  OstPolicy* policy =
      found != nullptr ? static_cast<OstPolicy*>(found->cast("OstPolicy")) : nullptr;
  if (policy != nullptr) {
    switch (type) {
      case QMSG_CMD_START:
        policy->set_tunnel_started(true);
        p->release();
        return;
      case QMSG_CMD_STOP:
        policy->set_tunnel_started(false);
        if (OstrelOverlay* overlay = registered_overlay()) overlay->update_shm_path_stats();
        p->release();
        return;
      // These four commands are accepted and freed with no other effect.
      case QMSG_CMD_SET_FAIL_OPEN:
      case QMSG_CMD_SET_FAIL_CLOSE:
      case QMSG_CMD_SET_ALLOW_CWP:
      case QMSG_CMD_SET_BLOCK_CWP:
        p->release();
        return;
      case QMSG_CMD_SET_DC_MANAGED:
        policy->setDeviceClassificationManaged();
        p->release();
        return;
      case QMSG_CMD_SET_DC_UNMANAGED:
        policy->setDeviceClassificationUnmanaged();
        p->release();
        return;
      default:
        break;
    }
    ROUTER_LOG_LIMITED(6, kReconfigureTag, "Reconfiguring graph pipeline");
    // Any nonzero result ends the process. A result of 2 logs the restart line and every other
    // nonzero value logs the parse failure.
    const int result = policy->reconfigure();
    if (result != 0) {
      if (result == 2) {
        log_syslog_level(6, kReconfigureTag, __FILE__, __LINE__,
                         "Policy change detected - request graph restart");
      } else {
        log_syslog_level(6, kReconfigureTag, __FILE__, __LINE__, "Unable to parse policies");
      }
      // This line is logged at level 0 just before the process exits.
      log_syslog_level(0, kReconfigureTag, __FILE__, __LINE__, "EXITING TARN SERVICE");
      p->release();
      // The service manager starts the service again with the files as they
      // are now.
      platform::exit_process_now(0);
    }
  }

  // Reached for every command not handled above, and for every packet when there is no policy
  // element.
  ROUTER_LOG_LIMITED(6, kReconfigureTag, "Reconfig: Reload route table");
  Element* rt = router() != nullptr ? router()->find_element("rt", this) : nullptr;
  OstrelRouteTable* table =
      rt != nullptr ? static_cast<OstrelRouteTable*>(rt->cast("OstrelRouteTable")) : nullptr;
  if (table != nullptr) table->reconfigure(nullptr);
  // Only the reconfigure command re-reads the virtual-interface settings. A failure is logged and
  // the packet is still released.
  if (type == QMSG_CMD_RECONFIGURE &&
      !CTarnConfigReader::GetInstance().readVirtualInterfaceInfo()) {
    ROUTER_LOG_LIMITED(6, kReconfigureTag,
                       "Failed to read virtual interface info from config file.");
  }
  p->release();
}
