// The service as `dovadod` runs it, with a GoBGP peer inside the process:
// GoBGP route messages cannot come over IPC (an add has a zero byte at
// offset 8, which the IPC JSON refuses as "\u0000", and bytes from 0x80
// would arrive UTF-8 encoded), so a test drops each message as a file into
// the folder DOVADOD_TEST_GOBGP_DIR names, and a thread of this program
// posts it on the packet queue as a "GoBGP" block, the files in name order,
// each removed once posted. The control scenarios run it with "-console" in
// their client namespace.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ostgraphsvc/qmsg/qmsg.h"

#define main dovadod_main
#include "dovadod/main.cc"
#undef main

namespace {

// More than any route message holds.
constexpr size_t kMaxMessage = 4096;

// Lives until the process ends, so that a block still queued when the
// service stops is never freed under the queue.
QMsgBlockPool g_gobgp_ring(8);

void PostMessages(const std::string& folder, const std::atomic<bool>& stop) {
  QMsgBlockPool& ring = g_gobgp_ring;
  while (!stop.load()) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      // A ring still full leaves the file for the next round.
      _QMSGBLOCK* block = ring.take();
      if (block == nullptr) break;
      std::ifstream in(file, std::ios::binary);
      const std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
      in.close();
      std::filesystem::remove(file, ec);
      uint8_t* data = nullptr;
      if (!bytes.empty() && bytes.size() <= kMaxMessage && qmsgblock_set_tag(block, "GoBGP"))
        data = qmsgblock_reserve_data(block, static_cast<uint32_t>(bytes.size()));
      if (data == nullptr) {
        qmsgblock_release(block);
        continue;
      }
      block->msgtype = QMSG_CMD_RECONFIGURE;
      std::memcpy(data, bytes.data(), bytes.size());
      g_qmsg_queue.post(block);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* folder = std::getenv("DOVADOD_TEST_GOBGP_DIR");
  std::atomic<bool> stop{false};
  std::thread poster;
  if (folder != nullptr && *folder != '\0') {
    // The service reads its stop signals on a thread of its own, having
    // blocked them before it starts any: this thread must not take them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    poster = std::thread(PostMessages, std::string(folder), std::cref(stop));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  const int code = dovadod_main(argc, argv);
  stop = true;
  if (poster.joinable()) poster.join();
  return code;
}
