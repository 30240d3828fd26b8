// Raises the soft limit on open descriptors, for benchmarks that hold a
// thousand sockets or more while they measure.
#ifndef BENCH_OPEN_FILE_LIMIT_H_
#define BENCH_OPEN_FILE_LIMIT_H_

#include <sys/resource.h>

#include <algorithm>

namespace bench {

// To `wanted`, or the hard limit when that is lower; a higher soft limit
// stays.
inline void RaiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, wanted);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace bench

#endif  // BENCH_OPEN_FILE_LIMIT_H_
