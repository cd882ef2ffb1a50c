/*
 * Checks the event log's two paths. With no receiver installed, emitting must not allocate, which
 * a replaced global operator new proves by counting every call. With a Recorder installed, each
 * event reaches receive with its target, message and fields, until the receiver is removed again.
 */
#include "vesk/support/event_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// Bumped by the replaced operator new and only compared before and after a loop, so any allocation
// in between shows up.
std::atomic<std::size_t> allocations{0};

}  // namespace

// Counts every allocation of this test program, to prove that emitting without a receiver
// allocates nothing.
void* operator new(std::size_t size) {
  ++allocations;
  // A zero-size request still gets one byte, so each call returns a distinct non-null pointer as
  // operator new must. A failed malloc throws bad_alloc, as the standard version does.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, so free is the matching release; g++ cannot see
// the pairing once the sanitizers instrument the calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
#pragma GCC diagnostic pop

namespace vesk {
namespace {

struct Recorder : EventReceiver {
  std::vector<std::string> lines;
  // Renders an event as target and message followed by name=value pairs. Tile lists and word spans
  // show only their length, prefixed by list or words.
  void receive(const Event& event) override {
    std::string line = fmt::format("{} {}", event.target, event.message);
    for (const EventField& field : event.fields) {
      if (const auto* u = std::get_if<std::uint64_t>(&field.value)) {
        line += fmt::format(" {}={}", field.name, *u);
      } else if (const auto* s = std::get_if<std::int64_t>(&field.value)) {
        line += fmt::format(" {}={}", field.name, *s);
      } else if (const auto* tiles = std::get_if<std::span<const std::uint16_t>>(&field.value)) {
        line += fmt::format(" {}=list{}", field.name, tiles->size());
      } else {
        // The last alternative is taken to be a span of 32-bit words; std::get throws if the field
        // holds anything else.
        line += fmt::format(" {}=words{}", field.name,
                            std::get<std::span<const std::uint32_t>>(field.value).size());
      }
    }
    lines.push_back(line);
  }
};

TEST(EventLog, WithoutReceiverEmittingAllocatesNothing) {
  ASSERT_FALSE(event_receiver_installed());
  const std::vector<std::uint16_t> tiles{1, 2, 3};
  // The tiles vector is built before the count is read, so its own allocation is not counted.
  const std::size_t before = allocations.load();
  for (std::uint64_t i = 0; i < 1000; ++i) {
    emit_event(EventLevel::Debug, EXCHANGE_TARGET, "assembled multicast exchange",
               {{"count", i}, {"schedule_offset", std::int64_t{-3}}, {"receivers", tiles}});
  }
  EXPECT_EQ(allocations.load(), before);
}

TEST(EventLog, InstalledReceiverSeesTargetMessageAndFields) {
  Recorder recorder;
  // set_event_receiver returns the receiver it replaces: none at first, then the recorder when it
  // is removed. The later "ignored" event therefore reaches nobody, and the recorder keeps one
  // line.
  EXPECT_EQ(set_event_receiver(&recorder), nullptr);
  const std::vector<std::uint16_t> tiles{4, 5};
  emit_event(EventLevel::Info, COMPILER_TARGET, "compiling graph",
             {{"operations", std::uint64_t{15}}, {"offset", std::int64_t{-2}}, {"tiles", tiles}});
  EXPECT_EQ(set_event_receiver(nullptr), &recorder);
  emit_event(EventLevel::Info, COMPILER_TARGET, "ignored", {});
  ASSERT_EQ(recorder.lines.size(), 1U);
  EXPECT_EQ(recorder.lines[0], "vesk_compiler compiling graph operations=15 offset=-2 tiles=list2");
}

}  // namespace
}  // namespace vesk
