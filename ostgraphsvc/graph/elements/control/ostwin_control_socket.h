// The graph's end of local commands.
//
// The IPC endpoint posts each command as a message block (type the command
// code, tag its subsystem); the consumer makes a packet of it with the
// tag's channel kind in `control_kind_anno`. OstWinControlSocket sorts those
// packets by kind:
//   0 (none)             logged, freed
//   1 (GoBGP)            route message applied to the registered route
//                        table (gobgp_route_msg.h), freed
//   2 (GraphReconfigure) output 0, to OstWinCSReconfigure; an empty packet
//                        or one over 128 bytes is refused and freed
//   3 (OstStats)         logged, freed
//   4 (GraphCmd)         output 1, to the console
//   5 (GraphUserCmd)     output 2, to OstUser (the payload is the token)
// Any other kind is taken as 0. Captured traffic (type 1) is freed without a
// line; so is a packet for an output the graph left unconnected.
//
// OstWinCSReconfigure carries out the service commands on "ostpolicy" (an
// OstPolicy found from the element's own context):
//   5 start, 6 stop      the policy's started flag set or cleared, the
//                        policy table version bumped; a stop also rewrites
//                        the overlay's path-statistics page
//   17-20                nothing
//   21, 22               device classified managed or unmanaged, version
//                        bumped
//   any other (4 among   the policy files re-read: a changed policy that
//   them)                does not build ends the process (exit code 0,
//                        the log flushed; the service manager starts it
//                        again); otherwise the route table "rt" is reloaded
// Without a policy element every packet only reloads "rt". After a reload,
// type 4 also re-reads the virtual-interface settings.
//
// Every line a packet can trigger is limited per call site, since the
// commands come from local clients.
//
// Threads: both run on the consumer thread.
#ifndef OSTGRAPHSVC_GRAPH_ELEMENTS_CONTROL_OSTWIN_CONTROL_SOCKET_H_
#define OSTGRAPHSVC_GRAPH_ELEMENTS_CONTROL_OSTWIN_CONTROL_SOCKET_H_

#include <cstdint>

#include "graph/element.h"

class OstrelRouteTable;

class OstWinControlSocket : public Element {
 public:
  // Longest reconfigure command accepted.
  static constexpr uint32_t kMaxCommandBytes = 128;

  const char* class_name() const override { return "OstWinControlSocket"; }
  const char* port_count() const override { return "1/-"; }
  const char* processing() const override { return kPush; }
  int configure(Vector<String>&, ErrorHandler*) override { return 0; }
  void push(int port, Packet* p) override;

  // The route table GoBGP messages change: null until the first one.
  OstrelRouteTable* route_table() const { return route_table_; }

 private:
  void handle_gobgp(Packet* p);
  void push_or_free(int port, Packet* p);

  OstrelRouteTable* route_table_ = nullptr;
};

class OstWinCSReconfigure : public Element {
 public:
  const char* class_name() const override { return "OstWinCSReconfigure"; }
  const char* port_count() const override { return "1/-"; }
  const char* processing() const override { return kPush; }
  int configure(Vector<String>&, ErrorHandler*) override { return 0; }
  void push(int port, Packet* p) override;
};

#endif  // OSTGRAPHSVC_GRAPH_ELEMENTS_CONTROL_OSTWIN_CONTROL_SOCKET_H_
