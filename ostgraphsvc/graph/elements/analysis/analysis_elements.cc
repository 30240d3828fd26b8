/*
 * Installs the constructors of the AggregateIPFlows and OstrelStats element classes in the element
 * registry. For AggregateIPFlows, a different constructor that was already in the slot is put
 * back, so this file's factory ends up there only when the slot was empty or already held it.
 */
#include "ostgraphsvc/graph/elements/analysis/analysis_elements.h"

#include "graph/element_registry.h"
#include "ostgraphsvc/graph/elements/analysis/aggregate_ip_flows.h"
#include "ostgraphsvc/graph/elements/analysis/ostrel_stats.h"

namespace {

Element* make_aggregate_ip_flows() { return new AggregateIPFlows; }
Element* make_ostrel_stats() { return new OstrelStats; }

}  // namespace

void register_analysis_elements() {
  const auto index = static_cast<uint64_t>(element_class_index("AggregateIPFlows"));
  // A constructor put there before registration (a test program's own flow
  // element) stays.
  ElementConstructor previous = set_element_constructor(index, make_aggregate_ip_flows);
  if (previous != nullptr && previous != make_aggregate_ip_flows)
    set_element_constructor(index, previous);
  set_element_constructor(static_cast<uint64_t>(element_class_index("OstrelStats")),
                          make_ostrel_stats);
}
