// Fixed-block parallel loops for the native kernels.
//
// Work over [0, n) is cut into blocks of a fixed size; blocks are handed to
// up to `max_threads` threads, and callers that add partial results do so in
// block order, so results never depend on the number of threads. A range of
// one block runs on the calling thread without starting any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace vm {
namespace kernels {

// Threads a kernel may use: one per hardware thread.
inline unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

inline std::size_t block_count(std::size_t n, std::size_t block) { return (n + block - 1) / block; }

// Runs body(block_index, begin, end) over [0, n) cut into fixed blocks, on up
// to `max_threads` threads.
inline void parallel_blocks(std::size_t n, std::size_t block,
                            const std::function<void(std::size_t, std::size_t, std::size_t)>& body,
                            unsigned max_threads) {
  std::size_t n_blocks = block_count(n, block);
  unsigned n_threads = static_cast<unsigned>(
      std::min<std::size_t>(std::min<unsigned>(hardware_threads(), max_threads), n_blocks));
  auto run = [&](unsigned t) {
    for (std::size_t b = t; b < n_blocks; b += n_threads)
      body(b, b * block, std::min(n, (b + 1) * block));
  };
  if (n_threads <= 1) {
    run(0);
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(n_threads - 1);
  for (unsigned t = 1; t < n_threads; ++t) threads.emplace_back(run, t);
  run(0);
  for (auto& th : threads) th.join();
}

}  // namespace kernels
}  // namespace vm
