/*
 * Appends to a schedule a blocked FP16 or native FP8 GEMM whose left operand comes from A16 data
 * already placed on tiles, either as row shards spanning every column or as blocks with the GEMM's
 * left-block columns. compose checks the request, claims the staging window, plans the GEMM around
 * the schedule's live data and numbers the plan's tensors above the schedule's. It then matches
 * each left block to the source rows that cover it and splits the blocks into passes whose remote
 * bytes fit each tile's exchange window. For each pass it appends one exchange phase and one
 * compute phase that alias, stage and copy or reblock those rows. The GEMM's own phases follow,
 * with its left blocks live from the first pass's compute phase.
 */
#include "vesk/compiler/gemm/a16_gemm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "vesk/compiler/placement/address_window.hpp"
#include "vesk/compiler/planning/kernel_arguments.hpp"
#include "vesk/compiler/planning/kernel_command.hpp"
#include "vesk/compiler/planning/tensor_numbering.hpp"
#include "vesk/compiler/planning/tile_checks.hpp"
#include "vesk/compiler/planning/window_staging.hpp"
#include "vesk/compiler/schedule/composition.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler {
namespace {

// One row of one 16-column panel at two bytes per element; sources are laid out panel by panel,
// and each panel holds all of its tensor's rows as consecutive records.
constexpr std::uint32_t ROW_RECORD_BYTES = 32;
constexpr std::uint32_t PANEL_COLUMNS = 16;
using planning::KERNEL_WORKERS;
using planning::TensorNumbering;

// The fixed texts of the two input forms.
struct Form {
  // True for distributed blocks: it selects the column-matched index, the stable sort of fragments
  // and the block form of the coverage error.
  bool blocks = false;
  std::string_view requires_fp16;
  std::string_view tile_owner;   // names an input in the out-of-range tile message
  std::string_view staging_who;  // "{who} exhausts tile {tile} exchange window"
  std::string_view role_fp8;
  std::string_view role_fp16;
  std::string_view label;
};

// Row shards: their columns are checked against the GEMM's inner dimension, and each left block
// reads its columns at a panel offset inside the shard.
constexpr Form SHARDS{
    .blocks = false,
    .requires_fp16 = "A16 composition requires an FP16 GEMM",
    .tile_owner = "A16 input shard",
    .staging_who = "A16 GEMM input staging",
    .role_fp8 = "row-sharded A16 to native FP8 GEMM input placement",
    .role_fp16 = "row-sharded A16 GEMM input placement",
    .label = "place row-sharded GEMM input",
};

// Blocks: a source serves a left block only with exactly the same column start and count, so its
// first panel is the block's first and no panel offset applies.
constexpr Form BLOCKS{
    .blocks = true,
    .requires_fp16 = "A16 block composition requires an FP16 GEMM",
    .tile_owner = "A16 input block",
    .staging_who = "distributed A16 GEMM input staging",
    .role_fp8 = "distributed A16 to native FP8 GEMM input placement",
    .role_fp16 = "distributed A16 GEMM input placement",
    .label = "place distributed GEMM input",
};

// One input of either form, as the placement reads it: a row shard spans every column, a block
// only its own, which must then equal the left block's.
struct Source {
  TensorId tensor = 0;
  TileId tile = 0;
  // Start of the source's panel-major layout on its tile; fragment addresses are offsets from
  // here.
  std::uint32_t address = 0;
  std::uint16_t row_start = 0;
  // A source with zero rows is left out of the index, so it supplies nothing and never reaches a
  // fragment.
  std::uint16_t rows = 0;
  // Zero for row shards, which hold every column from the first.
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
};

// Rows of one source that fill part of one left block: rows [source_row_start, + copy_rows) of
// the source become rows [destination_row_start, + copy_rows) of the block.
struct Fragment {
  // Index into the sources span that compose was given.
  std::size_t source = 0;
  std::uint32_t source_row_start = 0;
  std::uint32_t destination_row_start = 0;
  std::uint32_t copy_rows = 0;
  // From the first needed row of the first needed panel through the last needed row of the last.
  std::uint32_t source_bytes = 0;
};

// Native FP8 is recognised by the data type carrying an input scale; placement then quantizes
// instead of copying.
bool is_native_fp8(const BlockedGemmConfig& config) {
  return config.data_type.input_scale().has_value();
}

// Refuses F32 GEMMs, an invalid memory policy and any source tile outside the schedule; compose
// runs this before any other step.
Result<void> check_request(const Schedule& schedule, std::span<const Source> sources,
                           const BlockedGemmConfig& config, const MemoryPolicy& memory,
                           const Form& form) {
  if (config.data_type.kind() == GemmDataType::Kind::F32) {
    return std::unexpected(CompileError::graph(std::string(form.requires_fp16)));
  }
  if (auto valid = memory.validate(); !valid) {
    return valid;
  }
  for (const Source& source : sources) {
    if (auto inside = planning::check_input_tile(source.tile, schedule.tile_count, form.tile_owner);
        !inside) {
      return inside;
    }
  }
  return {};
}

// Numbers the plan's tensors above the schedule's; returns the first id free after the plan.
Result<TensorId> number_plan_tensors(const Schedule& schedule, BlockedGemmPlan& plan) {
  // The plan's ids start above every id in the schedule; after remapping, the ids above the plan's
  // own schedule are free for the per-fragment aliases.
  const auto base = TensorNumbering::first_above(schedule, "GEMM tensor ID overflow");
  VESK_TRY(base);
  VESK_TRY(remap_gemm_tensors(plan, *base));
  return TensorNumbering::first_above(plan.schedule, "GEMM tensor ID overflow");
}

// Each row shard must span the GEMM's whole inner dimension, because every left block reads its
// columns out of any shard it meets.
Result<void> check_shard_columns(std::span<const Source> sources, const BlockedGemmConfig& config) {
  for (const Source& source : sources) {
    if (source.columns != config.inner_dimension) {
      return std::unexpected(CompileError::graph(
          fmt::format("A16 input columns do not all match {}", config.inner_dimension)));
    }
  }
  return {};
}

// The sources grouped by the columns they supply (one group for row shards), each group ordered
// by (first row, input position), so that the sources overlapping a row range are found by a
// search rather than a scan of all inputs.
class SourceIndex {
 public:
  SourceIndex(std::span<const Source> sources, bool by_columns) : sources_(sources) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].rows > 0) {
        order_.push_back(i);
      }
    }
    // Row shards all share the key (0, 0) and so form one group; blocks group by their exact
    // column start and count, and within a group sources ascend by first row, ties broken by
    // position.
    const auto key = [&](std::size_t i) {
      const Source& s = sources[i];
      return by_columns ? std::tuple(s.column_start, s.columns, s.row_start, i)
                        : std::tuple(std::uint16_t{0}, std::uint16_t{0}, s.row_start, i);
    };
    std::ranges::sort(order_, {}, key);
    by_columns_ = by_columns;
    // tallest_ bounds how far before a row a source may start and still reach it.
    for (std::size_t i : order_) {
      tallest_ = std::max(tallest_, sources[i].rows);
    }
  }

  // The positions of the sources whose rows meet [row_start, row_end) and, for blocks, whose
  // columns equal the given ones, in input order.
  std::vector<std::size_t> overlapping(std::uint32_t row_start, std::uint32_t row_end,
                                       std::uint16_t column_start, std::uint16_t columns) const {
    // For row shards the group is always (0, 0), whatever columns the block asks for.
    const std::uint16_t group_start = by_columns_ ? column_start : 0;
    const std::uint16_t group_columns = by_columns_ ? columns : 0;
    // A source that reaches row_start starts after row_start - tallest.
    const std::uint32_t earliest = row_start >= tallest_ ? row_start - tallest_ + 1 : 0;
    const auto group_key = [&](std::size_t i) {
      const Source& s = sources_[i];
      return std::tuple(by_columns_ ? s.column_start : std::uint16_t{0},
                        by_columns_ ? s.columns : std::uint16_t{0}, std::uint32_t{s.row_start});
    };
    // The first source of the group whose first row is at least earliest; sources before it in the
    // group cannot reach row_start.
    auto at = std::ranges::lower_bound(order_, std::tuple(group_start, group_columns, earliest), {},
                                       group_key);
    std::vector<std::size_t> found;
    // Because a group ascends by first row, the scan stops at the first source of another group or
    // the first that starts at or past row_end.
    for (; at != order_.end(); ++at) {
      const Source& s = sources_[*at];
      if (std::get<0>(group_key(*at)) != group_start ||
          std::get<1>(group_key(*at)) != group_columns || s.row_start >= row_end) {
        break;
      }
      // A source shorter than tallest can start after earliest and still end before row_start, so
      // it is filtered here rather than by the search.
      if (std::uint32_t{s.row_start} + s.rows > row_start) {
        found.push_back(*at);
      }
    }
    // Sorted back by position, so row shards yield fragments in input order.
    std::ranges::sort(found);
    return found;
  }

 private:
  std::span<const Source> sources_;
  std::vector<std::size_t> order_;
  bool by_columns_ = false;
  std::uint16_t tallest_ = 0;
};

// The fragment's rows are copy_rows records in each panel, but panels lie source.rows records
// apart, so the extent spans the full height of every panel except the last. For a 64-column block
// (4 panels) from a 128-row source copying 32 rows: 3 · 128 · 32 + 32 · 32 = 13312 bytes.
Result<std::uint32_t> fragment_bytes(const BlockPlacement& block, const Source& source,
                                     std::uint32_t copy_rows) {
  const std::uint32_t panels = block.columns / PANEL_COLUMNS;
  assert(panels > 0 && "GEMM left blocks span whole 16-column panels");
  const std::uint64_t bytes = std::uint64_t{panels - 1} * source.rows * ROW_RECORD_BYTES +
                              std::uint64_t{copy_rows} * ROW_RECORD_BYTES;
  const auto narrow = checked_cast<std::uint32_t>(bytes);
  if (!narrow) {
    return std::unexpected(CompileError::memory("A16 fragment size overflow"));
  }
  return *narrow;
}

// The rows start source_row_start records into the first panel the block uses.
Result<std::uint32_t> fragment_address(const BlockPlacement& block, const Source& source,
                                       std::uint32_t source_row_start, bool blocks) {
  // A shard holds every panel, so the block's first panel starts column_start / 16 panels in.
  const std::uint64_t panel_offset =
      blocks ? 0 : std::uint64_t{block.column_start} * source.rows * 2;
  const auto address =
      checked_cast<std::uint32_t>(std::uint64_t{source.address} + panel_offset +
                                  std::uint64_t{source_row_start} * ROW_RECORD_BYTES);
  if (!address) {
    return std::unexpected(CompileError::memory("A16 source address overflow"));
  }
  return *address;
}

// Counts every row once: the fragments must cover the block with no row supplied twice.
Result<void> check_coverage(const BlockPlacement& block, std::vector<Fragment> fragments,
                            const Form& form) {
  std::ranges::sort(fragments, {}, &Fragment::destination_row_start);
  // Fragments are clamped to the block, so covered (the length of their union) equals block.rows
  // only when every row is supplied, and supplied (which counts overlaps twice) equals it only
  // when none overlaps. Rows [0, 40) and [32, 64) of a 64-row block give covered 64 but supplied
  // 72, and fail.
  std::uint64_t supplied = 0;
  std::uint64_t covered = 0;
  std::uint32_t reached = 0;
  for (const Fragment& fragment : fragments) {
    const std::uint32_t end = fragment.destination_row_start + fragment.copy_rows;
    supplied += fragment.copy_rows;
    // In destination order, reached is the end of the union so far; only the part of a fragment
    // past it adds to covered.
    if (end > reached) {
      covered += end - std::max(reached, fragment.destination_row_start);
      reached = end;
    }
  }
  if (supplied == block.rows && covered == block.rows) {
    return {};
  }
  if (form.blocks) {
    return std::unexpected(
        CompileError::graph(fmt::format("GEMM input block ({}, {}) has only {} source rows",
                                        block.block_row, block.block_column, covered)));
  }
  return std::unexpected(CompileError::graph(
      fmt::format("GEMM row block {}..{} has only {} A16 source rows", block.row_start,
                  std::uint32_t{block.row_start} + block.rows, covered)));
}

// For each left block, the sources that supply its rows: row shards in input order, blocks of
// the same columns ordered by first destination row (stable: equal starts keep input order).
Result<std::vector<std::vector<Fragment>>> find_fragments(std::span<const BlockPlacement> left,
                                                          std::span<const Source> sources,
                                                          const Form& form) {
  // Left blocks are resolved one at a time, and the first block that is not exactly covered ends
  // the search with its error.
  const SourceIndex index(sources, form.blocks);
  std::vector<std::vector<Fragment>> all;
  all.reserve(left.size());
  for (const BlockPlacement& block : left) {
    const std::uint32_t row_end = std::uint32_t{block.row_start} + block.rows;
    std::vector<Fragment> fragments;
    for (const std::size_t position :
         index.overlapping(block.row_start, row_end, block.column_start, block.columns)) {
      const Source& source = sources[position];
      // The fragment is the intersection of the block's rows and the source's: a source of rows
      // 96..160 against a block of rows 128..192 gives source_row_start 32, destination_row_start
      // 0 and copy_rows 32.
      const std::uint32_t start = std::max<std::uint32_t>(block.row_start, source.row_start);
      const std::uint32_t end =
          std::min<std::uint32_t>(row_end, std::uint32_t{source.row_start} + source.rows);
      fragments.push_back({.source = position,
                           .source_row_start = start - source.row_start,
                           .destination_row_start = start - block.row_start,
                           .copy_rows = end - start});
    }
    if (form.blocks) {
      std::ranges::stable_sort(fragments, {}, &Fragment::destination_row_start);
    }
    VESK_TRY(check_coverage(block, fragments, form));
    all.push_back(std::move(fragments));
  }
  return all;
}

// The byte extent of every fragment in its source's layout, once every block is known to be
// covered: a shortfall anywhere is reported before a fragment too large to describe.
Result<void> measure_fragments(std::span<const BlockPlacement> left,
                               std::span<const Source> sources,
                               std::vector<std::vector<Fragment>>& fragments) {
  for (std::size_t b = 0; b < left.size(); ++b) {
    for (Fragment& fragment : fragments[b]) {
      const auto bytes = fragment_bytes(left[b], sources[fragment.source], fragment.copy_rows);
      VESK_TRY(bytes);
      fragment.source_bytes = *bytes;
    }
  }
  return {};
}

// Splits the left blocks into passes whose remote rows fit every tile's exchange window.
Result<std::vector<placement::WindowPass>> cut_passes(
    std::span<const BlockPlacement> left, std::span<const Source> sources,
    const std::vector<std::vector<Fragment>>& fragments, std::uint16_t tile_count) {
  std::vector<placement::WindowRequirement> requirements;
  requirements.reserve(left.size());
  for (std::size_t b = 0; b < left.size(); ++b) {
    placement::WindowRequirement requirement{.tile = left[b].tile, .regions = {}};
    for (const Fragment& fragment : fragments[b]) {
      // Only fragments whose source sits on another tile need window bytes on the left block's
      // tile; local fragments are read in place.
      if (sources[fragment.source].tile != left[b].tile) {
        requirement.regions.push_back(fragment.source_bytes);
      }
    }
    requirements.push_back(std::move(requirement));
  }
  return placement::partition_address_window(
      requirements, tile_count, exchange::EXCHANGE_WINDOW_BASE,
      exchange::EXCHANGE_WINDOW_BASE + exchange::EXCHANGE_WINDOW_BYTES, ROW_RECORD_BYTES);
}

Result<KernelCommand> placement_command(const BlockPlacement& block, const Source& source,
                                        const Fragment& fragment, TensorId alias,
                                        const BlockedGemmConfig& config, const Form& form) {
  const bool fp8 = is_native_fp8(config);
  // Exact means one fragment that fills the block from row 0, taken from a source with exactly the
  // block's rows, so the alias already holds the block's layout byte for byte and needs no
  // reblocking.
  const bool exact = fragment.source_row_start == 0 && fragment.destination_row_start == 0 &&
                     fragment.copy_rows == block.rows && source.rows == block.rows;
  KernelCommand command{
      .tile = block.tile,
      .output = block.tensor,
      .inputs = {alias, alias},
      .arguments = {},
      .specialization = {.operation = {},
                         .shape = {},
                         .worker_count = KERNEL_WORKERS,
                         .role = std::string(fp8 ? form.role_fp8 : form.role_fp16),
                         .alignment = fp8 ? 16u : 8u},
      .metadata = {{"label", std::string(form.label)},
                   {"row_start", std::to_string(block.row_start)},
                   {"column_start", std::to_string(block.column_start)},
                   {"copy_rows", std::to_string(fragment.copy_rows)}},
  };
  // Dereferenced only on the FP8 paths, where is_native_fp8 has already found it present; it is
  // passed on as its raw byte, zero-extended.
  const std::optional<std::int8_t> scale = config.data_type.input_scale();
  if (exact) {
    command.specialization.shape = {block.rows, block.columns};
    if (fp8) {
      command.specialization.operation = "quantize_a16_to_a32_f143";
      command.arguments = {block.rows, block.columns,
                           std::uint32_t{static_cast<std::uint8_t>(*scale)}};
    } else {
      // Here source_bytes is panels · rows · 32, the whole block at two bytes per element, so
      // 8-byte units divide it evenly: a 64 × 32 block is 4096 bytes, or 512 units.
      const std::uint32_t units = fragment.source_bytes / 8;
      command.specialization.operation = "copy_u64";
      command.arguments = planning::worker_split(units);
    }
    return command;
  }
  // The source height is passed because the alias's panels lie source.rows records apart, not
  // block.rows.
  const auto heights = pack_reblock_row_pair(source.rows, block.rows);
  VESK_TRY(heights);
  // The source offset is 0 because the alias already begins at source_row_start; only the
  // destination offset shifts the rows within the block.
  const auto offsets =
      pack_reblock_row_pair(0, static_cast<std::uint16_t>(fragment.destination_row_start));
  VESK_TRY(offsets);
  const auto count = pack_a16_reblock_count(static_cast<std::uint16_t>(fragment.copy_rows),
                                            block.columns, fp8 ? scale : std::nullopt);
  VESK_TRY(count);
  command.specialization.operation =
      fp8 ? "quantize_reblock_a16_to_a32_f143" : "reblock_f16_a16_to_a16";
  command.specialization.shape = {source.rows, block.rows, fragment.copy_rows};
  command.arguments = {*heights, *offsets, *count};
  return command;
}

// The per-pass state: the leave to stage in the window, and the next free tensor id for the
// aliases of the fragments' source rows.
struct PassState {
  planning::WindowStaging window;
  TensorId next_tensor = 0;
};

// One exchange phase that stages the pass's remote rows on the left blocks' tiles and one
// compute phase that writes every fragment into its left block.
Result<void> append_pass(Schedule& schedule, const placement::WindowPass& pass,
                         std::span<const BlockPlacement> left, std::span<const Source> sources,
                         const std::vector<std::vector<Fragment>>& fragments,
                         const BlockedGemmConfig& config, const Form& form, PassState& state) {
  // Each pass appends exactly two phases, exchange then compute, so the first pass's compute phase
  // is the index compose records before any pass runs.
  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;
  // cut_passes sized each pass so that the window bytes taken on any one tile in this phase fit
  // the exchange window.
  planning::StagingCursors cursors = state.window.phase_cursors(
      schedule.tile_count,
      {.overflow = "A16 staging address overflow", .exhausted = form.staging_who});
  ExchangePhase exchange;
  ComputePhase compute{.op = compute_phase, .commands = {}};
  for (const std::uint64_t b : pass) {
    const BlockPlacement& block = left[b];
    for (const Fragment& fragment : fragments[b]) {
      const Source& source = sources[fragment.source];
      // Every fragment gets its own alias id, taken in order from the ids above the plan, even
      // when two fragments read the same source.
      const auto taken = TensorNumbering::take_from(state.next_tensor, "GEMM tensor ID overflow");
      VESK_TRY(taken);
      const TensorId alias = *taken;
      // Resolved only here, as each alias is made: earlier passes may already be appended.
      const auto address = fragment_address(block, source, fragment.source_row_start, form.blocks);
      VESK_TRY(address);
      // The alias covers the fragment's extent in the source's home and stays live through the
      // exchange phase and the compute phase that reads it.
      schedule.allocations.push_back({.tensor = alias,
                                      .tile = source.tile,
                                      .address = *address,
                                      .size = fragment.source_bytes,
                                      .live_from = exchange_phase,
                                      .live_until = compute_phase + 1,
                                      .kind = AllocationKind::home_alias(source.tensor)});
      // Remote rows are sent to a staging copy on the left block's tile that lives for the
      // exchange phase; local rows are read through the alias in place.
      if (source.tile != block.tile) {
        const auto staging = cursors.take(block.tile, fragment.source_bytes);
        VESK_TRY(staging);
        exchange.transfers.push_back({.source_tile = source.tile,
                                      .destination_tile = block.tile,
                                      .tensor = alias,
                                      .bytes = fragment.source_bytes});
        schedule.allocations.push_back({.tensor = alias,
                                        .tile = block.tile,
                                        .address = *staging,
                                        .size = fragment.source_bytes,
                                        .live_from = exchange_phase,
                                        .live_until = exchange_phase + 1,
                                        .kind = AllocationKind::exchange_staging(exchange_phase)});
      }
      auto command = placement_command(block, source, fragment, alias, config, form);
      VESK_TRY(command);
      compute.commands.push_back(std::move(*command));
    }
  }
  // The exchange phase is appended even when the pass has no transfers, which keeps every pass at
  // two phases.
  schedule.phases.emplace_back(std::move(exchange));
  schedule.phases.emplace_back(std::move(compute));
  return {};
}

// Appends the GEMM behind the passes; its left blocks live from the first pass's compute phase,
// where the placement starts writing them.
Result<void> append_gemm(Schedule& schedule, BlockedGemmPlan& plan,
                         std::uint64_t first_compute_phase) {
  // Within the plan, left blocks stay live until its last phase, and outputs that started at phase
  // 0 start at phase 1.
  prepare_appended_gemm_lifetimes(plan);
  std::unordered_set<TensorId> left;
  for (const BlockPlacement& block : plan.left) {
    left.insert(block.tensor);
  }
  // The allocations appended from this index on are the child's, so only those are given the new
  // start.
  const std::size_t first = schedule.allocations.size();
  if (auto appended = append_child_schedule(schedule, plan.schedule); !appended) {
    return appended;
  }
  set_appended_gemm_left_start(std::span(schedule.allocations).subspan(first), left,
                               first_compute_phase);
  return {};
}

Result<AppendedBlockedGemm> compose(Schedule& schedule, std::span<const Source> sources,
                                    const BlockedGemmConfig& config, const MemoryPolicy& memory,
                                    const Form& form) {
  // The checks run before anything else. The plan's ids are fixed before any fragment is found, so
  // the aliases can be numbered above them.
  VESK_TRY(check_request(schedule, sources, config, memory, form));
  auto window = planning::WindowStaging::claim(schedule, "A16 GEMM");
  VESK_TRY(window);
  auto plan = plan_appended_blocked_gemm_with_memory_policy(schedule, config, memory);
  VESK_TRY(plan);
  auto next_tensor = number_plan_tensors(schedule, *plan);
  VESK_TRY(next_tensor);
  // Blocks need no column check: the index matches only blocks with the left block's exact
  // columns, and a left block without such a source fails coverage.
  if (!form.blocks) {
    VESK_TRY(check_shard_columns(sources, config));
  }
  // Recorded before any pass is appended: the first pass's exchange phase takes index
  // phases.size() and its compute phase the index after it.
  const std::uint64_t first_compute_phase = schedule.phases.size() + 1;
  auto fragments = find_fragments(plan->left, sources, form);
  VESK_TRY(fragments);
  VESK_TRY(measure_fragments(plan->left, sources, *fragments));
  const auto passes = cut_passes(plan->left, sources, *fragments, config.tile_count);
  VESK_TRY(passes);
  // The window and the next id are carried from pass to pass, so alias ids never repeat across
  // passes.
  PassState state{.window = *window, .next_tensor = *next_tensor};
  for (const placement::WindowPass& pass : *passes) {
    VESK_TRY(append_pass(schedule, pass, plan->left, sources, *fragments, config, form, state));
  }
  // The GEMM follows all passes, so every left block has been written before it reads them.
  VESK_TRY(append_gemm(schedule, *plan, first_compute_phase));
  return AppendedBlockedGemm{.right = std::move(plan->right), .output = std::move(plan->output)};
}

// Shards start at column 0 because they span every column; compose checks their column count
// against the inner dimension.
std::vector<Source> shard_sources(std::span<const rowwise::RowShardPlacement> input) {
  std::vector<Source> sources;
  sources.reserve(input.size());
  for (const rowwise::RowShardPlacement& shard : input) {
    sources.push_back({.tensor = shard.tensor,
                       .tile = shard.tile,
                       .address = shard.address,
                       .row_start = shard.row_start,
                       .rows = shard.rows,
                       .column_start = 0,
                       .columns = shard.columns});
  }
  return sources;
}

// Blocks keep their own column start and count, which must match a left block's exactly for the
// block to supply it.
std::vector<Source> block_sources(std::span<const BlockPlacement> input) {
  std::vector<Source> sources;
  sources.reserve(input.size());
  for (const BlockPlacement& block : input) {
    sources.push_back({.tensor = block.tensor,
                       .tile = block.tile,
                       .address = block.address,
                       .row_start = block.row_start,
                       .rows = block.rows,
                       .column_start = block.column_start,
                       .columns = block.columns});
  }
  return sources;
}

// The given arenas hold the weights, and data_base..data_limit holds the transient blocks;
// Balanced lets the planner rotate the weights across tiles to even out resident bytes.
MemoryPolicy policy_over(std::span<const MemoryArena> arenas, const BlockedGemmConfig& config) {
  return MemoryPolicy{
      .resident = {arenas.begin(), arenas.end()},
      .transient = {MemoryArena{config.data_base, config.data_limit}},
      .resident_tile_assignment = ResidentTileAssignment::Balanced,
      .allocation_occupancy = {},
  };
}

}  // namespace

// A single arena over data_base..data_limit serves both the weights and the transient blocks.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config) {
  const MemoryArena arena{config.data_base, config.data_limit};
  return append_blocked_gemm_f16_with_a16_input_in_arenas(schedule, input, config,
                                                          std::span(&arena, 1));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_in_arenas(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, std::span<const MemoryArena> arenas) {
  return append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, input, config,
                                                                   policy_over(arenas, config));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  return compose(schedule, shard_sources(input), config, memory, SHARDS);
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config) {
  const MemoryArena arena{config.data_base, config.data_limit};
  return append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, input, config,
                                                           std::span(&arena, 1));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas) {
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config,
                                                                    policy_over(arenas, config));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  return compose(schedule, block_sources(input), config, memory, BLOCKS);
}

}  // namespace vesk::compiler
