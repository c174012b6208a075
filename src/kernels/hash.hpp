// 64-bit hash mixers shared by the open-addressing tables of the kernels.
// Every table keeps its own mixer: changing one changes slot order, and some
// results (first-seen order of distinct values) follow slot order.
#pragma once

#include <cstdint>

namespace vm::kernels {

// Finalizer with two multiply-xorshift rounds; the tables over index values,
// row sets and key alignment use it.
inline uint64_t mix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Golden-ratio offset followed by two multiply-xorshift rounds; the
// category-code table uses it.
inline uint64_t mix64_offset(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Fibonacci hashing of a key into a table of 2^(64 - shift) slots.
inline uint64_t hash_slot(uint64_t k, int shift) {
  return ((k ^ (k >> 31)) * 0x9E3779B97F4A7C15ULL) >> shift;
}

}  // namespace vm::kernels
