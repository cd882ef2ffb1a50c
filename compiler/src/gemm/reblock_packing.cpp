#include "vesk/compiler/gemm/reblock_packing.hpp"

#include <fmt/format.h>

namespace vesk::compiler {

Result<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second) {
  if (first >= REBLOCK_ROW_LIMIT || second >= REBLOCK_ROW_LIMIT) {
    return std::unexpected(CompileError::graph(fmt::format(
        "row reblocking supports per-shard dimensions and offsets below {}", REBLOCK_ROW_LIMIT)));
  }
  return std::uint32_t{first} | (std::uint32_t{second} << 10);
}

}  // namespace vesk::compiler
