// Capture files for detection tests and benchmarks.
//
// WriteRtp writes four RTP streams (payload types 0 and 96, UDP payloads of
// 200 and 1200 bytes) from 10.199.0.1 to 10.199.0.2, one packet each 20 ms.
//
// Multiply takes the flows of the input files (a flow: protocol and the
// unordered address and port pairs of one file, in order of first
// appearance) and writes exactly `flows` flows: copy c of input flow f is
// written when c * F + f < flows, with every input address a (numbered in
// order of first appearance) rewritten to address number c * A + a + 1 of
// 10.0.0.0/8, scattered over the range (pcapgen.cc), ports kept, and the
// IPv4, TCP and UDP checksums made anew. Copies go out in blocks of 64
// whose packets interleave, so that many flows are live at once, as on a
// busy link; times are 1 us apart from the first input packet's time.
#ifndef TOOLS_PCAPGEN_PCAPGEN_H_
#define TOOLS_PCAPGEN_PCAPGEN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace pcapgen {

bool WriteRtp(const std::string& out, std::string* error);

struct MultiplyStats {
  uint32_t input_flows = 0;
  uint64_t packets = 0;
};
bool Multiply(const std::vector<std::string>& inputs, uint32_t flows, const std::string& out,
              MultiplyStats* stats, std::string* error);

// Sets the IPv4 header checksum and, for a whole unfragmented TCP or UDP
// packet, the transport checksum.
void FixChecksums(uint8_t* ip, uint32_t length);

}  // namespace pcapgen

#endif  // TOOLS_PCAPGEN_PCAPGEN_H_
