#include "tools/pcapgen/pcapgen.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "tools/pcapgen/pcap_file.h"

namespace pcapgen {
namespace {

// Adds big-endian 16-bit words. An odd last byte counts as a high byte padded with zero. `sum`
// lets a caller chain on a pseudo-header total.
uint32_t Sum16(const uint8_t* b, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{b[i]} << 8 | b[i + 1];
  if (n & 1) sum += uint32_t{b[n - 1]} << 8;
  return sum;
}

// Folds the carries back in, then complements. Example: 0x1FFFE folds to 0xFFFF, which gives
// 0x0000.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t Get32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// Address number x (1 .. 2^24 - 1) as an address of 10.0.0.0/8: times an
// odd constant modulo 2^24, a one-to-one map that never gives 10.0.0.0.
// Consecutive copies then land far apart, as real hosts do: classifiers
// that keep flows in search trees ordered by address see no sorted run.
uint32_t Scatter(uint64_t x) {
  // Example: x = 1 keeps the low 24 bits 0x3779B1 of the product, giving 10.55.121.177.
  return 0x0A000000u | (static_cast<uint32_t>(x * 0x9E3779B1u) & 0xFFFFFFu);
}

constexpr uint32_t kClient = 0x0AC70001;  // 10.199.0.1
constexpr uint32_t kServer = 0x0AC70002;  // 10.199.0.2
constexpr int64_t kStartUsec = int64_t{1700000000} * 1000000;

}  // namespace

// The header checksum is recomputed whenever the header length fits. The TCP/UDP checksum is
// recomputed only for unfragmented packets whose total length lies within the captured bytes and
// within the header's own range. Each checksum field is zeroed first because it lies inside the
// range being summed.
void FixChecksums(uint8_t* ip, uint32_t length) {
  if (length < 20) return;
  const uint32_t hl = (ip[0] & 0x0Fu) * 4;
  if (hl < 20 || hl > length) return;
  ip[10] = ip[11] = 0;
  Put16(ip + 10, Fold(Sum16(ip, hl)));
  const uint32_t total = uint32_t{ip[2]} << 8 | ip[3];
  const bool fragment = ((ip[6] << 8 | ip[7]) & 0x3FFF) != 0;
  if (fragment || total > length || total < hl) return;
  const uint8_t protocol = ip[9];
  const uint32_t l4_length = total - hl;
  uint8_t* l4 = ip + hl;
  size_t at;
  if (protocol == 6 && l4_length >= 20) {
    at = 16;
  } else if (protocol == 17 && l4_length >= 8) {
    at = 6;
  } else {
    return;
  }
  l4[at] = l4[at + 1] = 0;
  // The pseudo-header covers the source and destination addresses (8 bytes from offset 12), the
  // protocol and the transport length.
  uint32_t sum = Sum16(ip + 12, 8) + protocol + l4_length;
  uint16_t check = Fold(Sum16(l4, l4_length, sum));
  // A UDP checksum of zero means none was sent, so a computed zero is written as 0xFFFF.
  if (protocol == 17 && check == 0) check = 0xFFFF;
  Put16(l4 + at, check);
}

bool WriteRtp(const std::string& out, std::string* error) {
  struct Stream {
    uint16_t sport, dport;
    uint8_t payload_type;
    uint16_t udp_payload;
    uint32_t ticks;  // RTP clock per packet
  };
  const Stream streams[] = {
      {40000, 16384, 0, 200, 160},
      {40002, 16386, 96, 1200, 3000},
      {40004, 16388, 96, 200, 3000},
      {40006, 16390, 0, 1200, 160},
  };
  constexpr int kPackets = 6;
  pcapfile::Writer w;
  if (!w.Open(out, error)) return false;
  uint32_t noise = 12345;
  std::vector<uint8_t> b;
  for (int i = 0; i < kPackets; ++i) {
    for (size_t s = 0; s < std::size(streams); ++s) {
      const Stream& st = streams[s];
      const uint32_t total = 20 + 8 + st.udp_payload;
      b.assign(total, 0);
      b[0] = 0x45;
      Put16(&b[2], static_cast<uint16_t>(total));
      // Gives each packet its own IP id: packet i of stream s gets 0x1000 + 4i + s.
      Put16(&b[4], static_cast<uint16_t>(0x1000 + i * 4 + s));
      b[8] = 64;
      b[9] = 17;
      Put32(&b[12], kClient);
      Put32(&b[16], kServer);
      uint8_t* udp = &b[20];
      Put16(udp, st.sport);
      Put16(udp + 2, st.dport);
      Put16(udp + 4, static_cast<uint16_t>(8 + st.udp_payload));
      uint8_t* rtp = udp + 8;
      rtp[0] = 0x80;
      rtp[1] = st.payload_type;
      // Example: stream 1, packet 2 gets sequence 2002 and timestamp 180000 + 2 * 3000 = 186000.
      Put16(rtp + 2, static_cast<uint16_t>(1000 * (s + 1) + i));
      Put32(rtp + 4, 90000 * static_cast<uint32_t>(s + 1) + st.ticks * static_cast<uint32_t>(i));
      Put32(rtp + 8, 0x5EED0000u + static_cast<uint32_t>(s));
      for (uint32_t k = 12; k < st.udp_payload; ++k) {
        noise = noise * 1103515245u + 12345u;
        // Payload type 0 is filled with 0xFF bytes. The other streams get linear-congruential
        // noise.
        rtp[k] = st.payload_type == 0 ? 0xFF : static_cast<uint8_t>(noise >> 16);
      }
      FixChecksums(b.data(), total);
      // Rounds of packets are 20 ms apart, and the streams within a round are 100 µs apart.
      w.Write(kStartUsec + int64_t{i} * 20000 + static_cast<int64_t>(s) * 100, b.data(), total);
    }
  }
  return w.Close(error);
}

bool Multiply(const std::vector<std::string>& inputs, uint32_t flows, const std::string& out,
              MultiplyStats* stats, std::string* error) {
  struct Input {
    std::vector<uint8_t> bytes;
    uint32_t flow;
    uint32_t src_index, dst_index;
  };
  // Next returns false both at the end and on damage, so only a non-empty error marks a failed
  // file.
  error->clear();
  std::vector<Input> packets;
  std::map<uint32_t, uint32_t> addresses;
  std::map<std::tuple<size_t, uint8_t, uint64_t, uint64_t>, uint32_t> flow_ids;
  int64_t first_usec = -1;
  for (size_t file = 0; file < inputs.size(); ++file) {
    pcapfile::Reader r;
    if (!r.Open(inputs[file], error)) return false;
    pcapfile::Record rec;
    while (r.Next(&rec, error)) {
      const uint32_t hl = (rec.ip[0] & 0x0Fu) * 4;
      if (hl < 20 || hl > rec.length) continue;
      if (first_usec < 0) first_usec = rec.usec;
      const uint8_t protocol = rec.ip[9];
      const uint32_t src = Get32(rec.ip + 12), dst = Get32(rec.ip + 16);
      uint64_t a = uint64_t{src} << 16, z = uint64_t{dst} << 16;
      if ((protocol == 6 || protocol == 17) && rec.length >= hl + 4) {
        a |= uint32_t{rec.ip[hl]} << 8 | rec.ip[hl + 1];
        z |= uint32_t{rec.ip[hl + 2]} << 8 | rec.ip[hl + 3];
      }
      // Both directions map to one key because the endpoints (address << 16 | port) are ordered.
      // Ports are used only for TCP/UDP with 4 bytes present. The file index keeps flows from
      // different inputs apart.
      const auto key = std::make_tuple(file, protocol, std::min(a, z), std::max(a, z));
      const auto flow = flow_ids.emplace(key, static_cast<uint32_t>(flow_ids.size())).first->second;
      // Address indexes and flow ids are numbered in the order they first appear.
      const auto s = addresses.emplace(src, static_cast<uint32_t>(addresses.size())).first->second;
      const auto d = addresses.emplace(dst, static_cast<uint32_t>(addresses.size())).first->second;
      packets.push_back(Input{std::vector<uint8_t>(rec.ip, rec.ip + rec.length), flow, s, d});
    }
    if (!error->empty()) {
      *error = inputs[file] + ": " + *error;
      return false;
    }
  }
  const uint32_t per_copy = static_cast<uint32_t>(flow_ids.size());
  if (per_copy == 0) {
    *error = "no IPv4 packet in the input";
    return false;
  }
  // Rounds up. Example: 10 flows with 3 per copy gives 4 copies, and the last copy keeps only flow
  // 0 (3*3 + 0 < 10).
  const uint64_t copies = (uint64_t{flows} + per_copy - 1) / per_copy;
  // Address numbers run from 1 to copies * n_addresses, and they must stay below 2^24 for Scatter
  // to stay one-to-one.
  if (copies * addresses.size() + 1 >= (1u << 24)) {
    *error = "too many flows for 10.0.0.0/8";
    return false;
  }
  pcapfile::Writer w;
  if (!w.Open(out, error)) return false;
  constexpr uint64_t kBlock = 64;
  const uint64_t n_addresses = addresses.size();
  uint64_t written = 0;
  std::vector<uint8_t> b;
  // Inside each block of 64 copies, every input packet is written once per copy before the next
  // packet, so copies interleave and keep the input order.
  for (uint64_t block = 0; block < copies; block += kBlock) {
    const uint64_t end = std::min(copies, block + kBlock);
    for (const Input& in : packets) {
      for (uint64_t c = block; c < end; ++c) {
        if (c * per_copy + in.flow >= flows) continue;
        b = in.bytes;
        Put32(&b[12], Scatter(c * n_addresses + in.src_index + 1));
        Put32(&b[16], Scatter(c * n_addresses + in.dst_index + 1));
        FixChecksums(b.data(), static_cast<uint32_t>(b.size()));
        // Stamps are consecutive microseconds from the first input packet's time, whatever the
        // input timing was.
        w.Write(first_usec + static_cast<int64_t>(written), b.data(),
                static_cast<uint32_t>(b.size()));
        ++written;
      }
    }
  }
  if (stats != nullptr) *stats = MultiplyStats{per_copy, written};
  return w.Close(error);
}

}  // namespace pcapgen
