// The exchange encoder on arbitrary transfers and rows: point-to-point and multicast plans on the
// Kelda board, the row operations on the rows they produce or on arbitrary words, and the program
// builder over a sequence of rows. Every call answers with a value or an ExchangeError, and equal
// inputs give equal plans.
#include <cstdint>
#include <vector>

#include "vesk/exchange/instruction_words.hpp"
#include "vesk/exchange/program_builder.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/fuzz/input.hpp"

namespace {

using namespace vesk::exchange;

const Topology& kelda() {
  static const Topology topology = Topology::kelda();
  return topology;
}

// A tile number, usually on the board and now and then beyond it.
std::uint16_t tile(vesk::fuzz::Input& input) {
  return input.pick<std::uint16_t>({0, 1, 2, 63, 64, 735, 1471}, 0, 1600);
}

Row any_row(vesk::fuzz::Input& input) {
  Row row{};
  for (std::uint32_t& word : row) {
    word = input.any<std::uint32_t>();
  }
  return row;
}

void exercise_row(vesk::fuzz::Input& input, Row row) {
  (void)plan_event_cycles(row);
  Row shifted = row;
  const std::uint32_t cycles = input.pick<std::uint32_t>({0, 1, 7, 1000}, 0, 0xffffffff);
  if (!offset_plan(shifted, cycles)) {
    vesk::fuzz::require(shifted == row, "a failed offset leaves the row unchanged");
  }
  (void)patch_sender_address(row, input.pick<std::uint32_t>({0, 0x50000, 0xa0000}, 0, 0x100000));
  (void)patch_receiver_address(row, input.pick<std::uint32_t>({0x50000, 0x57ffc}, 0, 0x100000));
  (void)finalize_point_receiver(row, tile(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::Input input(data, size);
  std::vector<Row> rows;
  while (!input.empty() && rows.size() < 64) {
    const std::uint16_t sender = tile(input);
    const std::uint32_t count = input.pick<std::uint32_t>({1, 4, 16, 4148}, 0, 5000);
    switch (input.in<int>(0, 3)) {
      case 0: {
        const std::uint16_t receiver = tile(input);
        const auto plan = kelda().point_to_point(sender, receiver, count);
        vesk::fuzz::require(plan == kelda().point_to_point(sender, receiver, count),
                            "equal point-to-point requests give equal plans");
        if (plan) {
          rows.push_back(plan->sender);
          rows.push_back(plan->receiver);
        }
        break;
      }
      case 1: {
        std::vector<std::uint16_t> receivers(input.in<std::size_t>(0, 12));
        for (std::uint16_t& receiver : receivers) {
          receiver = tile(input);
        }
        const std::uint32_t offset = input.pick<std::uint32_t>({0, 1, 100}, 0, 0xffffffff);
        const auto plan = kelda().multicast(sender, receivers, count, offset);
        vesk::fuzz::require(plan == kelda().multicast(sender, receivers, count, offset),
                            "equal multicast requests give equal plans");
        if (plan) {
          rows.push_back(plan->sender);
          rows.insert(rows.end(), plan->receivers.begin(), plan->receivers.end());
        }
        break;
      }
      case 2:
        (void)encode_send(input.in<std::uint32_t>(0, 70), input.in<std::uint32_t>(0, 9),
                          input.pick<std::uint32_t>({0, 0x14000}, 0, 0x50000));
        break;
      default:
        rows.push_back(any_row(input));
        break;
    }
  }
  PlanProgramBuilder builder;
  for (const Row& row : rows) {
    exercise_row(input, row);
    if (!builder.append_scheduled_row(row)) {
      break;
    }
  }
  (void)std::move(builder).finish(input.pick<std::uint32_t>({0, 100, 600000}, 0, 0xffffffff));
  return 0;
}
