/*
 * Registers the graph service's element groups with the framework by calling each group's
 * registration function in turn. The groups run from local and protocol elements through routing,
 * overlay, scheduling, policy and analysis to control and console.
 */
#include "ostgraphsvc/graph/elements/elements.h"

#include "ostgraphsvc/graph/elements/analysis/analysis_elements.h"
#include "ostgraphsvc/graph/elements/console/console_elements.h"
#include "ostgraphsvc/graph/elements/control/control_elements.h"
#include "ostgraphsvc/graph/elements/hfsc/hfsc_elements.h"
#include "ostgraphsvc/graph/elements/icmp/icmp_elements.h"
#include "ostgraphsvc/graph/elements/ip/ip_elements.h"
#include "ostgraphsvc/graph/elements/local/local_elements.h"
#include "ostgraphsvc/graph/elements/overlay/overlay_elements.h"
#include "ostgraphsvc/graph/elements/policy/policy_elements.h"
#include "ostgraphsvc/graph/elements/route/route_elements.h"
#include "ostgraphsvc/graph/elements/standard/standard_elements.h"
#include "ostgraphsvc/graph/elements/tcpudp/tcpudp_elements.h"
#include "ostgraphsvc/graph/elements/user/user_elements.h"

// Makes thirteen registration calls, one per group, in the fixed order shown; each group's header
// supplies its function.
void register_graph_elements() {
  register_local_elements();
  register_tcpudp_elements();
  register_icmp_elements();
  register_ip_elements();
  register_standard_elements();
  register_user_elements();
  register_route_elements();
  register_overlay_elements();
  register_hfsc_elements();
  register_policy_elements();
  register_analysis_elements();
  register_control_elements();
  register_console_elements();
}
