// Pieces the element fuzz targets share: a push source and a freeing sink to
// wire elements between, packets whose buffers end where their data ends (so
// any read past a header is an AddressSanitizer error), captured outbound
// packets for the flow element, the common record format of their inputs, a
// clock the target moves between packets, and a log that formats every line
// and drops it.
#ifndef TESTS_FUZZ_ELEMENT_FUZZ_H_
#define TESTS_FUZZ_ELEMENT_FUZZ_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "client/lib/cxLog/cxLog.h"
#include "graph/element.h"
#include "graph/framework_static.h"
#include "graph/packet.h"
#include "graph/timestamp.h"
#include "ostgraphsvc/graph/elements/local/capture_record.h"
#include "platform/debug_output/debug_output.h"
#include "platform/divert/divert.h"

namespace element_fuzz {

// Sets up the framework's static tables on the first call.
inline void start_framework() {
  static const bool started = [] {
    router_static_initialize();
    return true;
  }();
  (void)started;
}

inline int64_t now_msec = 1000;

inline void fuzz_clock(struct timespec* now) {
  now->tv_sec = static_cast<time_t>(now_msec / 1000);
  now->tv_nsec = static_cast<long>(now_msec % 1000) * 1000000L;
}

class Source : public Element {
 public:
  const char* class_name() const override { return "Source"; }
  const char* port_count() const override { return "0/1"; }
  const char* processing() const override { return kPush; }
};

class Sink : public Element {
 public:
  const char* class_name() const override { return "Sink"; }
  const char* port_count() const override { return "-/0"; }
  const char* processing() const override { return kPush; }
  void push(int, Packet* p) override { p->release(); }
};

// `length` bytes with no tailroom and the network header at the start.
inline Packet* exact_packet(const uint8_t* data, uint32_t length) {
  const uint32_t headroom = length < 64 ? 64 - length : 0;
  Packet* p = Packet::make(headroom, data, length);
  if (p == nullptr) return nullptr;
  p = p->make_unshared(0, -static_cast<int>(p->tailroom()));
  if (p != nullptr) p->set_network_header(p->data(), 20);
  return p;
}

// An outbound captured IPv4 packet of `protocol` from 10.0.0.<src> to
// 198.51.100.<dst> carrying `l4` (at most 20 bytes), stamped now_msec.
inline Packet* captured_packet(uint8_t protocol, uint8_t src, uint8_t dst, const uint8_t* l4,
                               size_t l4_len) {
  uint8_t b[40] = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, protocol, 0, 0, 10, 0, 0, src, 198, 51, 100, dst};
  const size_t length = 20 + l4_len;
  b[2] = static_cast<uint8_t>(length >> 8);
  b[3] = static_cast<uint8_t>(length);
  std::memcpy(b + 20, l4, l4_len);
  Packet* p = exact_packet(b, static_cast<uint32_t>(length));
  if (p == nullptr) return nullptr;
  WINDIVERT_ADDRESS outbound{};
  outbound.Flags = WINDIVERT_ADDRESS_OUTBOUND;
  set_capture_record(p, outbound);
  p->set_msgtype(1);
  p->set_timestamp(Timestamp::make_msec(now_msec));
  return p;
}

// Turns the log on at info with every line dropped, so that the targets run
// the formatting of the lines they cause.
inline void log_formatted_and_dropped() {
  class DropLines : public platform::DebugOutput {
   public:
    void write(std::string_view) override {}
  };
  static DropLines sink;
  platform::set_debug_output(&sink);
  cxLogOutput = CXLOG_OUTPUT_DEBUGGER;
  cxLogFormatFlags = 0;
  cxLogThreshold = CXLOG_INFO;
  cxLogEnabled = true;
}

// Splits `data` into records of a control byte, a length byte and that many
// bytes (fewer if the input ends first) and calls `take(control, packet)` for
// each packet made; `take` owns the packet.
template <typename Take>
void for_each_record(const uint8_t* data, size_t size, Take&& take) {
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t control = data[at];
    uint32_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = static_cast<uint32_t>(size - at);
    Packet* p = exact_packet(data + at, length);
    at += length;
    if (p != nullptr) take(control, p);
  }
}

}  // namespace element_fuzz

#endif  // TESTS_FUZZ_ELEMENT_FUZZ_H_
