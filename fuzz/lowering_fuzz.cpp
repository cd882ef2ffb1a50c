// Exchange and tile-program lowering of arbitrary schedules: transfers between random tiles with
// mostly matching home and staging allocations (so that many schedules lower), kernels reading
// them, and now and then a tile beyond the board or a missing allocation. Lowering answers with a
// result or an error, twice the same, in either packing; every epoch it lowers to is sound by the
// epoch checker, and the packed one is never slower.
#include <cstdint>
#include <set>
#include <utility>

#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/compiler/lowering/lowering_options.hpp"
#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/fuzz/input.hpp"
#include "vesk/fuzz/lowering_check.hpp"

namespace {

using namespace vesk::compiler;

Schedule decode_schedule(vesk::fuzz::Input& input) {
  Schedule schedule;
  // Up to 64 tiles but for one fresh input in 64: lowering makes a program for every tile.
  schedule.tile_count = input.full_size() ? input.pick<std::uint16_t>({2, 4, 16, 64, 1472}, 1, 1500)
                                          : input.pick<std::uint16_t>({2, 4, 16, 64}, 1, 64);
  const auto tile = [&] {
    return input.in<std::uint16_t>(0, schedule.tile_count + (input.in<int>(0, 31) == 0 ? 2 : -1));
  };
  std::set<std::pair<TensorId, TileId>> homes;
  const std::size_t phases = input.in<std::size_t>(1, 8);
  for (std::size_t p = 0; p < phases && !input.empty(); ++p) {
    if (p % 2 == 0) {
      ExchangePhase exchange;
      std::uint32_t staging = 0x50000;
      const std::size_t transfers = input.in<std::size_t>(0, 24);
      for (std::size_t t = 0; t < transfers; ++t) {
        Transfer transfer{.source_tile = tile(),
                          .destination_tile = tile(),
                          .tensor = input.in<TensorId>(0, 15),
                          .bytes = input.pick<std::uint32_t>({4, 64, 1024, 16592}, 0, 20000)};
        exchange.transfers.push_back(transfer);
        if (homes.insert({transfer.tensor, transfer.source_tile}).second && input.in<int>(0, 15)) {
          schedule.allocations.push_back(Allocation{
              .tensor = transfer.tensor,
              .tile = transfer.source_tile,
              .address = 0xa0000 + 0x4000 * static_cast<std::uint32_t>(transfer.tensor % 16),
              .size = 0x4000,
              .live_from = 0,
              .live_until = OPEN_END,
              .kind = AllocationKind::home()});
        }
        if (input.in<int>(0, 15)) {
          schedule.allocations.push_back(Allocation{.tensor = transfer.tensor,
                                                    .tile = transfer.destination_tile,
                                                    .address = staging,
                                                    .size = transfer.bytes,
                                                    .live_from = p,
                                                    .live_until = p + 1,
                                                    .kind = AllocationKind::exchange_staging(p)});
          staging += (transfer.bytes + 31) / 32 * 32;
        }
      }
      schedule.phases.emplace_back(std::move(exchange));
    } else {
      ComputePhase compute{.op = p, .commands = {}};
      const std::size_t commands = input.in<std::size_t>(0, 8);
      for (std::size_t c = 0; c < commands; ++c) {
        const TensorId tensor = input.in<TensorId>(0, 15);
        compute.commands.push_back(KernelCommand{.tile = tile(),
                                                 .output = tensor,
                                                 .inputs = {tensor, input.in<TensorId>(0, 15)},
                                                 .arguments = {},
                                                 .specialization = {},
                                                 .metadata = {}});
      }
      schedule.phases.emplace_back(std::move(compute));
    }
  }
  return schedule;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::Input input(data, size);
  const Schedule schedule = decode_schedule(input);
  const vesk::exchange::Topology& kelda = vesk::fuzz::kelda_topology();
  for (const Packing packing : {Packing::Specified, Packing::Packed}) {
    const LoweringOptions options{.packing = packing};
    vesk::fuzz::require(
        schedule.lower_exchanges(kelda, options) == schedule.lower_exchanges(kelda, options),
        "lowering the same exchanges twice gives equal results");
    const auto programs = schedule.lower_tile_programs(kelda, options);
    vesk::fuzz::require(programs == schedule.lower_tile_programs(kelda, options),
                        "lowering the same tile programs twice gives equal results");
  }
  vesk::fuzz::require_sound_exchanges(schedule);
  return 0;
}
