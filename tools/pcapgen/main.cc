// pcapgen rtp OUT | pcapgen multiply OUT FLOWS IN...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/pcapgen/pcapgen.h"

namespace {

// Prints usage and returns exit code 2, the same code as a bad FLOWS value.
int Usage() {
  std::fprintf(stderr,
               "usage: pcapgen rtp OUT\n"
               "       pcapgen multiply OUT FLOWS IN...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string error;
  // "rtp" takes exactly one argument, the output path.
  if (std::strcmp(argv[1], "rtp") == 0 && argc == 3) {
    if (pcapgen::WriteRtp(argv[2], &error)) return 0;
    std::fprintf(stderr, "pcapgen: %s\n", error.c_str());
    return 1;
  }
  if (std::strcmp(argv[1], "multiply") != 0 || argc < 5) return Usage();
  char* end = nullptr;
  const unsigned long flows = std::strtoul(argv[3], &end, 10);
  // strtoul alone accepts "12x" or "", so the end pointer must sit at the terminator. Zero and
  // values above ten million are rejected as well.
  if (end == argv[3] || *end != '\0' || flows == 0 || flows > 10000000) {
    std::fprintf(stderr, "pcapgen: FLOWS must be 1..10000000\n");
    return 2;
  }
  pcapgen::MultiplyStats stats;
  // Every argument after FLOWS is an input capture, read in order.
  if (!pcapgen::Multiply(std::vector<std::string>(argv + 4, argv + argc),
                         static_cast<uint32_t>(flows), argv[2], &stats, &error)) {
    std::fprintf(stderr, "pcapgen: %s\n", error.c_str());
    return 1;
  }
  std::printf("flows=%lu input_flows=%u packets=%llu\n", flows, stats.input_flows,
              static_cast<unsigned long long>(stats.packets));
  return 0;
}
