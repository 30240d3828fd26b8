// GoBGP route messages from outside: the input is one message, handed to the
// control socket as a GoBGP packet in a buffer that ends where the input
// ends, so any read past the message is an AddressSanitizer error; the
// route table it changes is then dumped.
#include <cstddef>
#include <cstdint>

#include "graph/error_handler.h"
#include "graph/packet.h"
#include "graph/router.h"
#include "ostgraphsvc/graph/elements/control/ostwin_control_socket.h"
#include "ostgraphsvc/graph/elements/route/ostrel_route_table.h"
#include "ostgraphsvc/qmsg/qmsg.h"
#include "tests/fuzz/element_fuzz.h"

using element_fuzz::Sink;
using element_fuzz::Source;

namespace {

struct Graph {
  Graph() {
    auto* s = new OstWinControlSocket;
    auto* r = new OstrelRouteTable;
    const String landmark("fuzz");
    router.add_element(new Source, String("src"), String(""), landmark, 1);
    router.add_element(s, String("cs"), String(""), landmark, 2);
    router.add_element(new Source, String("rtsrc"), String(""), landmark, 3);
    router.add_element(r, String("rt"), String(""), landmark, 4);
    router.add_element(new Sink, String("sink"), String(""), landmark, 5);
    router.add_connection(0, 0, 1, 0);
    router.add_connection(2, 0, 3, 0);
    for (int port = 0; port < 3; ++port) router.add_connection(1, port, 4, 0);
    router.add_connection(3, 0, 4, 0);
    if (router.initialize(ErrorHandler::silent_handler()) < 0) __builtin_trap();
    if (registered_route_table() != r) __builtin_trap();
    socket = s;
    rt = r;
  }
  Router router{String("")};
  OstWinControlSocket* socket = nullptr;
  OstrelRouteTable* rt = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  element_fuzz::start_framework();
  // One graph for the run; each input starts from an empty table.
  static Graph* graph = new Graph;
  if (size > 65536) return 0;
  Packet* p = element_fuzz::exact_packet(data, static_cast<uint32_t>(size));
  if (p == nullptr) return 0;
  p->set_msgtype(QMSG_CMD_RECONFIGURE);
  p->set_control_kind_anno(CONTROL_CHANNEL_GOBGP);
  graph->socket->push(0, p);
  graph->rt->dump_routes();
  graph->rt->reconfigure(nullptr);
  return 0;
}
