// What every fuzz target decodes its bytes with: draws of sizes, tiles and address ranges from
// the ranges the planners use, so that most inputs reach deep instead of failing the first
// check, and the contract assertion that makes a broken promise a finding.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "vesk/compiler/memory/memory_arena.hpp"

namespace vesk::fuzz {

// A broken contract: reported with its reason, then an abort that libFuzzer records as a crash.
[[noreturn]] inline void violated(std::string_view what) {
  std::fprintf(stderr, "contract violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void require(bool condition, std::string_view what) {
  if (!condition) {
    violated(what);
  }
}

// The exchange window [0x50000, 0x58000) holds the planners' staging copies, so no parent keeps
// data of its own there: a decoded parent block or shard that would meet it starts just above it.
inline std::uint32_t outside_exchange_window(std::uint32_t address, std::uint64_t size) {
  return address < 0x58000 && address + size > 0x50000 ? 0x58000 : address;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : provider_(data, size) {
    // FNV-1a: every byte counts, so any mutation draws the input's repeats anew.
    for (std::size_t i = 0; i < size; ++i) {
      fingerprint_ = (fingerprint_ ^ data[i]) * 0x100000001b3;
    }
  }

  bool empty() { return provider_.remaining_bytes() == 0; }

  template <class T>
  T in(T low, T high) {
    return provider_.ConsumeIntegralInRange<T>(low, high);
  }
  template <class T>
  T any() {
    return provider_.ConsumeIntegral<T>();
  }
  bool flag() { return provider_.ConsumeBool(); }

  // Mostly one of `usual`, now and then anything in [low, high], so that both the common shapes
  // and the edges are reached.
  template <class T>
  T pick(std::initializer_list<T> usual, T low, T high) {
    if (provider_.ConsumeIntegralInRange<int>(0, 7) == 0) {
      return in<T>(low, high);
    }
    return *(usual.begin() + provider_.ConsumeIntegralInRange<std::size_t>(0, usual.size() - 1));
  }

  // A tile count of 1 .. 1472, usually small.
  std::uint16_t tile_count() { return pick<std::uint16_t>({2, 4, 16, 64, 1472}, 1, 1472); }

  // An address range inside the TORV map [0, 0xe8000), usually one of the data ranges the
  // planners are given, 32-byte aligned.
  compiler::MemoryArena data_range() {
    switch (in<int>(0, 4)) {
      case 0:
        return {0xa0000, 0xe8000};
      case 1:
        return {0x88000, 0xe8000};
      case 2:
        return {0x58000, 0x80000};
      case 3:
        return {0x10000, 0x50000};
      default: {
        const std::uint32_t base = in<std::uint32_t>(0, 0xe8000 / 32) * 32;
        return {base, in<std::uint32_t>(base, 0xe8000)};
      }
    }
  }

  // Whether a planner target draws this input's sizes from the full ranges (one fresh input in
  // 64) or from small ones that plan in a fraction of a millisecond. A plan of the full ranges
  // (up to 1472 tiles) takes tens of milliseconds under the sanitizers, so any larger share would
  // set the exec rate.
  bool full_size() {
    full_ = in<int>(0, 63) == 63;
    return full_;
  }

  // Whether the input runs its target's costly repeats: planning or composing a second time, and
  // lowering twice, each compared for equality. Every small input does; a full-size one when a
  // hash of its bytes says so, one in eight. libFuzzer's mutants of a full-size input are mostly
  // full-size too, so a corpus rich in them spent nine tenths of its time there; a mutant's hash
  // is drawn anew, so every full-size path still meets the repeats.
  bool repeats() const { return !full_ || fingerprint_ % 8 == 0; }

  std::string text(std::size_t max_length) {
    return provider_.ConsumeRandomLengthString(max_length);
  }
  std::string rest() { return provider_.ConsumeRemainingBytesAsString(); }

 private:
  FuzzedDataProvider provider_;
  std::uint64_t fingerprint_ = 0xcbf29ce484222325;
  bool full_ = false;
};

// Moves a row start, or makes the rows or columns anything: a gap, an overlap or the wrong width
// in a block or shard layout, which the planners must refuse, not crash on.
template <typename Layout>
void break_layout(Input& input, Layout& layout) {
  switch (input.in<int>(0, 2)) {
    case 0:
      ++layout.row_start;
      break;
    case 1:
      layout.rows = input.any<std::uint16_t>();
      break;
    default:
      layout.columns = input.any<std::uint16_t>();
      break;
  }
}

}  // namespace vesk::fuzz
