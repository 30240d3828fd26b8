// Registers the element classes of this folder with the class registry.
// Called once from register_graph_elements(), before graphs are parsed.
#ifndef OSTGRAPHSVC_GRAPH_ELEMENTS_CONTROL_CONTROL_ELEMENTS_H_
#define OSTGRAPHSVC_GRAPH_ELEMENTS_CONTROL_CONTROL_ELEMENTS_H_

void register_control_elements();

#endif  // OSTGRAPHSVC_GRAPH_ELEMENTS_CONTROL_CONTROL_ELEMENTS_H_
