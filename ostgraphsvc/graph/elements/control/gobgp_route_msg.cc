/*
 * Turns GoBGP route messages into route table changes. gobgp_message_fits checks a whole message,
 * and gobgp_handle_iproute_msg takes only the body from kGoBGPBodyOffset on and checks it again by
 * the same rule. It then reads the prefix length, the prefix bytes and the big-endian next-hop
 * count, builds a log text capped at kTextLimit, and adds or removes one RouteEntry in table 0.
 * The table change and the version bump both happen under the route table's recursive lock.
 */
#include "ostgraphsvc/graph/elements/control/gobgp_route_msg.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "graph/ipaddress.h"
#include "graph/router_log.h"
#include "ostgraphsvc/graph/elements/route/ostrel_route_table.h"

namespace {

constexpr char kTag[] = "gobgp_handle_iproute_msg";

// A log line holds at most 3023 characters: next hops beyond that would
// only be cut off again, so the text stops growing there.
constexpr int kTextLimit = 3024;

// The byte at message offset `offset` (at least 10) of a body.
const uint8_t* at(const uint8_t* body, uint32_t offset) {
  // Offsets count from the message start, so kGoBGPBodyOffset itself maps to body[0].
  return body + (offset - kGoBGPBodyOffset);
}

// Big-endian: the bytes 0x01 0x02 give 258.
uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

IPAddress read_address(const uint8_t* p) {
  uint32_t network_order;
  // memcpy reads four bytes at any alignment and passes them on without swapping.
  std::memcpy(&network_order, p, 4);
  return IPAddress(network_order);
}

// Appends to `text` (holding `*used` characters) while room is left.
void append_text(char* text, int* used, const char* format, const char* value) {
  // Once full, nothing more is added; used is clamped to kTextLimit-1 because snprintf returns the
  // untruncated length (for example, 3020 used plus 10 wanted ends at 3023).
  if (*used >= kTextLimit - 1) return;
  const int n = std::snprintf(text + *used, static_cast<size_t>(kTextLimit - *used), format, value);
  if (n > 0) *used = *used + n < kTextLimit - 1 ? *used + n : kTextLimit - 1;
}

void append_number(char* text, int* used, const char* format, int value) {
  char number[16];
  // The number is formatted first so that append_text handles every value through one %s format.
  std::snprintf(number, sizeof number, "%d", value);
  append_text(text, used, format, number);
}

}  // namespace

const char* gobgp_command_name(uint16_t command) {
  if (command == kGoBGPRouteAdd) return "RouteAdd";
  if (command == kGoBGPRouteDel) return "RouteDel";
  // Any other command gives the empty string.
  return "";
}

namespace {

// Whether a message of `length` bytes holds its whole layout; `body` is its
// byte at offset 10 (null for a shorter message).
bool layout_fits(const uint8_t* body, uint64_t length) {
  int next_hops = -1;
  int prefix_length = -1;
  if (length >= kGoBGPNextHopCountOffset + 2)
    next_hops = read_be16(at(body, kGoBGPNextHopCountOffset));
  if (length >= kGoBGPPrefixOffset) prefix_length = *at(body, kGoBGPPrefixLengthOffset);
  // The length must reach past the prefix bytes plus four per next hop: a /24 with 2 hops needs
  // kGoBGPPrefixOffset+3+8. Unread fields stay -1, and a prefix_length of -1 fails the range
  // check.
  if (prefix_length >= 0 && prefix_length <= 32 &&
      length >= kGoBGPPrefixOffset + static_cast<uint64_t>(prefix_length / 8) +
                    4 * static_cast<uint64_t>(next_hops))
    return true;
  ROUTER_LOG_LIMITED(
      4, kTag, "GoBGPMsgHdr: bad message of %d bytes, prefix length %d, %d next hops: ignored",
      static_cast<int>(length > 0x7FFFFFFF ? 0x7FFFFFFF : length), prefix_length, next_hops);
  return false;
}

}  // namespace

bool gobgp_message_fits(const uint8_t* message, uint32_t length) {
  // A message shorter than the body offset is passed a null body.
  return layout_fits(length >= kGoBGPBodyOffset ? message + kGoBGPBodyOffset : nullptr, length);
}

int gobgp_handle_iproute_msg(const uint8_t* body, uint32_t body_length, OstrelRouteTable* rt,
                             bool add) {
  // Adding kGoBGPBodyOffset in 64 bits rebuilds the message length without 32-bit overflow.
  if (body == nullptr || !layout_fits(body, static_cast<uint64_t>(body_length) + kGoBGPBodyOffset))
    return -1;
  if (rt == nullptr) {
    ROUTER_LOG_LIMITED(4, kTag, "GoBGPIPRoute: no route table, message ignored");
    return -1;
  }
  const int prefix_length = *at(body, kGoBGPPrefixLengthOffset);
  const int next_hops = read_be16(at(body, kGoBGPNextHopCountOffset));
  const int prefix_bytes = prefix_length / 8 < 4 ? prefix_length / 8 : 4;
  uint8_t prefix[4] = {0, 0, 0, 0};
  std::memcpy(prefix, at(body, kGoBGPPrefixOffset), static_cast<size_t>(prefix_bytes));
  // Next hops follow the used prefix bytes directly, and /8 drops the remainder, so a /20 copies 2
  // bytes.
  const uint8_t* hops = at(body, kGoBGPPrefixOffset) + prefix_length / 8;

  char text[kTextLimit];
  int used = 0;
  text[0] = 0;
  append_number(text, &used, "prefixlen %s", prefix_length);
  append_text(text, &used, " prefix %s", IPAddress(read_address(prefix)).to_string().c_str());
  append_number(text, &used, " numNh %s", next_hops);
  for (int i = 0; i < next_hops && used < kTextLimit - 1; ++i) {
    append_number(text, &used, " nh%s", i);
    append_text(text, &used, " %s", read_address(hops + 4 * i).to_string().c_str());
  }

  RouteEntry route;
  route.addr = read_address(prefix);
  route.mask = IPAddress::make_prefix(prefix_length);
  // Only the first next hop becomes the gateway; with no next hops the gateway is a default
  // IPAddress.
  route.gw = next_hops > 0 ? read_address(hops) : IPAddress();
  route.port = 0;
  route.l2_index = -1;
  route.l3_index = -1;
  route.vlan_id = 0;
  route.metric = 0;
  route.type = add ? kRouteTypeStatic : kRouteTypeDefault;
  route.host_index = -1;
  route.protocol = 0;

  ROUTER_LOG_LIMITED(6, kTag, add ? "GoBGPIPRoute: Adding %s" : "GoBGPIPRoute: Removing %s", text);
  {
    std::lock_guard<std::recursive_mutex> hold(rt->critical_section());
    OstrelRadixIPLookup* table = rt->table(0);
    // A duplicate add or a removal that finds nothing changes the table no
    // further; the version moves either way.
    if (table != nullptr && add) table->add_route(route, false, nullptr, nullptr);
    if (table != nullptr && !add) table->remove_route(route, nullptr, nullptr);
    rt->bump_route_version();
  }
  ROUTER_LOG_LIMITED(6, kTag, "GoBGPIPRoute: RT %s", rt->dump_routes().c_str());
  // 0 comes back even when table 0 is null and nothing changed.
  return 0;
}
