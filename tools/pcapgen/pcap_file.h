// Classic packet capture files (the libpcap format, micro- or nanosecond
// stamps, either byte order), as far as the tests and benchmarks need them:
// reading the IPv4 packets of a file (Ethernet, raw IP or IPv4 link types)
// and writing IPv4 packets behind a fixed Ethernet header.
//
// A file is outside input: every record length is checked against the file
// and a bound before use; a record that is not IPv4 is skipped, a short or
// oversized one ends the reading with an error.
//
// Header only, so that element tests read the committed captures without a
// link to the tool.
#ifndef TOOLS_PCAPGEN_PCAP_FILE_H_
#define TOOLS_PCAPGEN_PCAP_FILE_H_

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace pcapfile {

inline constexpr uint32_t kLinkEthernet = 1;
inline constexpr uint32_t kLinkRaw = 101;
inline constexpr uint32_t kLinkIPv4 = 228;
// Longest record accepted (the capture tools' default snapshot length).
inline constexpr uint32_t kMaxRecord = 262144;

// One IPv4 packet of a file: a view into the reader's buffer.
struct Record {
  int64_t usec = 0;  // capture time, microseconds since the epoch
  const uint8_t* ip = nullptr;
  uint32_t length = 0;       // bytes captured from the IPv4 header on
  uint32_t wire_length = 0;  // the packet's length on the wire from the same place
};

class Reader {
 public:
  // Reads the whole file; false with `error` set when it cannot be read or
  // is no capture file this reader knows.
  bool Open(const std::string& path, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return Fail(error, "cannot open " + path);
    // One read into a buffer of the file's size: a benchmark's file is
    // hundreds of MB.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
      std::fclose(f);
      return Fail(error, "cannot read " + path);
    }
    data_.resize(static_cast<size_t>(size));
    data_.resize(std::fread(data_.data(), 1, data_.size(), f));
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) return Fail(error, "cannot read " + path);
    if (data_.size() < 24) return Fail(error, path + ": no capture file header");
    const uint32_t magic = Le32(0);
    if (magic == 0xA1B2C3D4u || magic == 0xA1B23C4Du) {
      swapped_ = false;
    } else if (magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u) {
      swapped_ = true;
    } else {
      return Fail(error, path + ": unknown capture file magic");
    }
    nanoseconds_ = magic == 0xA1B23C4Du || magic == 0x4D3CB2A1u;
    link_ = U32(20);
    if (link_ != kLinkEthernet && link_ != kLinkRaw && link_ != kLinkIPv4)
      return Fail(error, path + ": link type " + std::to_string(link_) + " not read");
    at_ = 24;
    return true;
  }

  // The next IPv4 packet; false at the end or at a damaged record (then
  // `error` says so).
  bool Next(Record* r, std::string* error) {
    while (at_ < data_.size()) {
      if (data_.size() - at_ < 16) return Fail(error, "truncated record header");
      const uint32_t sec = U32(at_), frac = U32(at_ + 4);
      const uint32_t caplen = U32(at_ + 8), wirelen = U32(at_ + 12);
      if (caplen > kMaxRecord || caplen > data_.size() - at_ - 16)
        return Fail(error, "record longer than the file or the bound");
      const uint8_t* b = data_.data() + at_ + 16;
      at_ += 16 + size_t{caplen};
      uint32_t skip = 0;
      if (link_ == kLinkEthernet) {
        if (caplen < 14 || b[12] != 0x08 || b[13] != 0x00) continue;
        skip = 14;
      }
      if (caplen - skip < 20 || (b[skip] >> 4) != 4) continue;
      r->usec = int64_t{sec} * 1000000 + (nanoseconds_ ? frac / 1000 : frac);
      r->ip = b + skip;
      r->length = caplen - skip;
      r->wire_length = wirelen >= skip ? wirelen - skip : 0;
      return true;
    }
    return false;
  }

 private:
  static bool Fail(std::string* error, const std::string& what) {
    if (error != nullptr) *error = what;
    return false;
  }
  uint32_t Le32(size_t at) const {
    return uint32_t{data_[at]} | uint32_t{data_[at + 1]} << 8 | uint32_t{data_[at + 2]} << 16 |
           uint32_t{data_[at + 3]} << 24;
  }
  uint32_t U32(size_t at) const {
    const uint32_t v = Le32(at);
    return swapped_ ? __builtin_bswap32(v) : v;
  }

  std::vector<uint8_t> data_;
  size_t at_ = 0;
  uint32_t link_ = 0;
  bool swapped_ = false;
  bool nanoseconds_ = false;
};

// Writes IPv4 packets, each behind one fixed Ethernet header, microsecond
// stamps, little-endian.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { Close(nullptr); }

  bool Open(const std::string& path, std::string* error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
      if (error != nullptr) *error = "cannot create " + path;
      return false;
    }
    uint8_t h[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0};
    Put32(h + 16, 65535);
    Put32(h + 20, kLinkEthernet);
    std::fwrite(h, 1, sizeof h, file_);
    return true;
  }

  void Write(int64_t usec, const uint8_t* ip, uint32_t length) {
    uint8_t h[16 + 14] = {};
    Put32(h, static_cast<uint32_t>(usec / 1000000));
    Put32(h + 4, static_cast<uint32_t>(usec % 1000000));
    Put32(h + 8, length + 14);
    Put32(h + 12, length + 14);
    // Locally administered addresses; only the type is read.
    static constexpr uint8_t kMacs[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
    std::memcpy(h + 16, kMacs, sizeof kMacs);
    h[28] = 0x08;
    std::fwrite(h, 1, sizeof h, file_);
    std::fwrite(ip, 1, length, file_);
  }

  // False when a write failed.
  bool Close(std::string* error) {
    if (file_ == nullptr) return true;
    const bool ok = std::ferror(file_) == 0 && std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok && error != nullptr) *error = "write failed";
    return ok;
  }

 private:
  static void Put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  FILE* file_ = nullptr;
};

}  // namespace pcapfile

#endif  // TOOLS_PCAPGEN_PCAP_FILE_H_
