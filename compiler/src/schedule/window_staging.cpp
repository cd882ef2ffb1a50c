/*
 * Refuses exchange staging when an allocation that is still live after the schedule's last phase
 * has bytes meeting the exchange window. `staging` names the staging in the error text.
 */
#include "vesk/compiler/schedule/window_staging.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "vesk/exchange/limits.hpp"

namespace vesk::compiler {

Result<void> check_exchange_window_free(const Schedule& schedule, std::string_view staging) {
  const std::uint64_t phase_count = schedule.phases.size();
  for (const Allocation& allocation : schedule.allocations) {
    // The end is computed in 64 bits so that address plus size cannot wrap, and zero-size blocks
    // are skipped because they hold no bytes.
    if (allocation.size != 0 && allocation.live_until > phase_count &&
        exchange::meets_exchange_window(allocation.address,
                                        std::uint64_t{allocation.address} + allocation.size)) {
      return std::unexpected(CompileError::memory(
          fmt::format("{} staging would overwrite live data in the exchange window on tile {}",
                      staging, allocation.tile)));
    }
  }
  return {};
}

}  // namespace vesk::compiler
