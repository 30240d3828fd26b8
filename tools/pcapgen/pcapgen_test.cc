// The generated RTP streams and the flow multiplier, read back through the
// capture reader: packet counts, distinct flows, valid checksums; and a
// damaged file refused.
#include "tools/pcapgen/pcapgen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <tuple>

#include "graph/packet.h"
#include "tests/support/graph_harness.h"
#include "tests/support/temp_root.h"
#include "tools/pcapgen/pcap_file.h"

namespace {

struct ReadBack {
  size_t packets = 0;
  std::set<std::tuple<std::string, uint16_t, std::string, uint16_t>> flows;
  std::string bad_checksum;
  std::string error;
};

ReadBack Read(const std::string& path) {
  ReadBack out;
  pcapfile::Reader r;
  if (!r.Open(path, &out.error)) return out;
  pcapfile::Record rec;
  while (r.Next(&rec, &out.error)) {
    ++out.packets;
    Packet* p = testing_support::MakePacket(std::vector<uint8_t>(rec.ip, rec.ip + rec.length));
    std::string why;
    if (!testing_support::ChecksumsValid(p, &why) && out.bad_checksum.empty())
      out.bad_checksum = why;
    const testing_support::PacketTuple t = testing_support::TupleOf(p);
    out.flows.emplace(t.src, t.sport, t.dst, t.dport);
    p->release();
  }
  return out;
}

TEST(PcapgenTest, RtpStreamsAndMultipliedFlows) {
  testing_support::TempRoot root;
  const std::string rtp = root.path() + "/rtp.pcap";
  std::string error;
  ASSERT_TRUE(pcapgen::WriteRtp(rtp, &error)) << error;
  ReadBack got = Read(rtp);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.packets, 24u);
  EXPECT_EQ(got.flows.size(), 4u);
  EXPECT_EQ(got.bad_checksum, "");

  // Four flows a copy: 10 flows are two whole copies and half of a third.
  const std::string many = root.path() + "/many.pcap";
  pcapgen::MultiplyStats stats;
  ASSERT_TRUE(pcapgen::Multiply({rtp}, 10, many, &stats, &error)) << error;
  EXPECT_EQ(stats.input_flows, 4u);
  EXPECT_EQ(stats.packets, 60u);
  got = Read(many);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.packets, 60u);
  EXPECT_EQ(got.flows.size(), 10u);
  EXPECT_EQ(got.bad_checksum, "");
  std::set<std::string> clients;
  for (const auto& f : got.flows) clients.insert(std::get<0>(f));
  EXPECT_EQ(clients.size(), 3u);
}

TEST(PcapgenTest, DamagedFilesAreRefused) {
  testing_support::TempRoot root;
  const std::string rtp = root.path() + "/rtp.pcap";
  std::string error;
  ASSERT_TRUE(pcapgen::WriteRtp(rtp, &error)) << error;
  // Cut inside the second record: the first packet reads, then an error.
  ASSERT_EQ(::truncate(rtp.c_str(), 24 + 16 + 14 + 228 + 20), 0);
  ReadBack got = Read(rtp);
  EXPECT_EQ(got.packets, 1u);
  EXPECT_NE(got.error, "");
  EXPECT_FALSE(pcapgen::Multiply({rtp}, 5, root.path() + "/out.pcap", nullptr, &error));
  EXPECT_NE(error.find("rtp.pcap"), std::string::npos) << error;

  testing_support::WriteFile(root.path() + "/junk.pcap", std::string(40, 'x'));
  EXPECT_NE(Read(root.path() + "/junk.pcap").error, "");
}

}  // namespace
