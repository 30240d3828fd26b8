/*
 * Maps the index of each of the two control class names in the element registry to a factory, so
 * that building a graph that names either class makes a new element of it on the heap.
 */
#include "ostgraphsvc/graph/elements/control/control_elements.h"

#include <cstdint>

#include "graph/element_registry.h"
#include "ostgraphsvc/graph/elements/control/ostwin_control_socket.h"

namespace {

Element* make_control_socket() { return new OstWinControlSocket; }
Element* make_reconfigure() { return new OstWinCSReconfigure; }

}  // namespace

void register_control_elements() {
  set_element_constructor(static_cast<uint64_t>(element_class_index("OstWinControlSocket")),
                          make_control_socket);
  set_element_constructor(static_cast<uint64_t>(element_class_index("OstWinCSReconfigure")),
                          make_reconfigure);
}
