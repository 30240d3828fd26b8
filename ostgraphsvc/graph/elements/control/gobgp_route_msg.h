// GoBGP route messages: one IPv4 route added to or removed from table 0 of
// the route table element.
//
// A message is the packet data (multi-byte fields big-endian):
//
//   offset  width       field
//   0       2           message length (logged only)
//   8       2           command: 1 adds ("RouteAdd"), every other value
//                       removes (2 is "RouteDel"; others log an empty name)
//   22      2           number of next hops n
//   25      1           prefix length p, 0-32
//   26      p/8         leading prefix bytes (rounded down; the rest are 0)
//   26+p/8  4 * n       next hops, IPv4
//
// The control socket hands the handler the body from offset 10; offsets
// inside it are those above less 10. A message shorter than its own layout
// (26 bytes, its prefix bytes and its next hops) or with p above 32 is
// refused with one line before anything past its length is read, and
// changes no route and no route version.
//
// Threads: the consumer thread; the route change runs under the route
// table's critical section.
#ifndef OSTGRAPHSVC_GRAPH_ELEMENTS_CONTROL_GOBGP_ROUTE_MSG_H_
#define OSTGRAPHSVC_GRAPH_ELEMENTS_CONTROL_GOBGP_ROUTE_MSG_H_

#include <cstdint>

class OstrelRouteTable;

inline constexpr uint32_t kGoBGPBodyOffset = 10;
inline constexpr uint32_t kGoBGPCommandOffset = 8;
inline constexpr uint32_t kGoBGPNextHopCountOffset = 22;
inline constexpr uint32_t kGoBGPPrefixLengthOffset = 25;
inline constexpr uint32_t kGoBGPPrefixOffset = 26;
inline constexpr uint16_t kGoBGPRouteAdd = 1;
inline constexpr uint16_t kGoBGPRouteDel = 2;

// "RouteAdd", "RouteDel", or "" for any other command.
const char* gobgp_command_name(uint16_t command);

// True when a message of `length` bytes holds its whole layout; otherwise
// logs "GoBGPMsgHdr: bad message of %d bytes, prefix length %d, %d next
// hops: ignored" (-1 for a field the message does not reach) and returns
// false. Reads nothing beyond `length`.
bool gobgp_message_fits(const uint8_t* message, uint32_t length);

// Applies one message body to table 0 of `rt` (adds when `add`) and bumps
// its route version: 0. -1, changing nothing, when the body does not fit
// its layout or `rt` is null.
int gobgp_handle_iproute_msg(const uint8_t* body, uint32_t body_length, OstrelRouteTable* rt,
                             bool add);

#endif  // OSTGRAPHSVC_GRAPH_ELEMENTS_CONTROL_GOBGP_ROUTE_MSG_H_
