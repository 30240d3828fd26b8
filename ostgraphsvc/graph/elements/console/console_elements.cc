/*
 * Registers a constructor under the "OstCliWin" class index, so the registry builds a new
 * OstCliWin through make_cli whenever that class is needed.
 */
#include "ostgraphsvc/graph/elements/console/console_elements.h"

#include <cstdint>

#include "graph/element_registry.h"
#include "ostgraphsvc/graph/elements/console/ostcliwin.h"

namespace {

Element* make_cli() { return new OstCliWin; }

}  // namespace

void register_console_elements() {
  set_element_constructor(static_cast<uint64_t>(element_class_index("OstCliWin")), make_cli);
}
