// Pins whole blocked-GEMM plans to digests, so that work on the planner's speed cannot change a
// single placement, allocation, transfer, command or metadata entry, nor their order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <variant>

#include "vesk/compiler/gemm/blocked_gemm.hpp"

namespace vesk::compiler {
namespace {

// FNV-1a (64-bit) over a canonical serialisation: every integer as eight little-endian bytes,
// every string and list prefixed by its length, variants by their index.
class Digest {
 public:
  // Every integer costs eight bytes, lowest first, and narrower integers passed here widen to 64
  // bits, so the digest does not depend on host byte order: 0x0102 mixes 0x02, 0x01 and then six
  // zero bytes.
  void add(std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
      mix(static_cast<std::uint8_t>(value >> (8 * byte)));
    }
  }
  // The length goes in first, so "ab" then "c" and "a" then "bc" give different digests even
  // though their bytes run together the same.
  void add(std::string_view text) {
    add(text.size());
    for (const char c : text) {
      mix(static_cast<std::uint8_t>(c));
    }
  }
  std::uint64_t value() const { return hash_; }

 private:
  // XOR before multiply is the FNV-1a order; swapping the two steps would give FNV-1 and change
  // every pinned value.
  void mix(std::uint8_t byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ULL;
  }
  // The standard FNV 64-bit offset basis; the multiplier in mix is the FNV 64-bit prime.
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// The count, then nine fields per placement in this fixed order; reordering this list would change
// every pinned digest even for identical plans.
void add_placements(Digest& digest, const std::vector<BlockPlacement>& placements) {
  digest.add(placements.size());
  for (const BlockPlacement& p : placements) {
    for (const std::uint64_t field :
         {std::uint64_t{p.tensor}, std::uint64_t{p.tile}, std::uint64_t{p.address},
          std::uint64_t{p.block_row}, std::uint64_t{p.block_column}, std::uint64_t{p.row_start},
          std::uint64_t{p.rows}, std::uint64_t{p.column_start}, std::uint64_t{p.columns}}) {
      digest.add(field);
    }
  }
}

// Lists carry their counts, so a value moved from inputs to arguments still changes the digest;
// metadata entries go in the order the container yields them, so that order is pinned too.
void add_command(Digest& digest, const KernelCommand& command) {
  digest.add(command.tile);
  digest.add(command.output);
  digest.add(command.inputs.size());
  for (const TensorId input : command.inputs) {
    digest.add(input);
  }
  digest.add(command.arguments.size());
  for (const std::uint32_t argument : command.arguments) {
    digest.add(argument);
  }
  const SpecializationKey& key = command.specialization;
  digest.add(key.operation);
  digest.add(key.shape.size());
  for (const std::uint64_t extent : key.shape) {
    digest.add(extent);
  }
  digest.add(key.worker_count);
  digest.add(key.role);
  digest.add(key.alignment);
  digest.add(command.metadata.size());
  for (const auto& [name, value] : command.metadata) {
    digest.add(name);
    digest.add(value);
  }
}

// Only the number of layouts is hashed, so layout contents are not pinned here; placements, peak
// SRAM, allocations and phases go in field by field and in order.
std::uint64_t plan_digest(const BlockedGemmPlan& plan) {
  Digest digest;
  add_placements(digest, plan.left);
  add_placements(digest, plan.right);
  add_placements(digest, plan.output);
  const Schedule& schedule = plan.schedule;
  digest.add(schedule.tile_count);
  digest.add(schedule.layouts.size());
  digest.add(schedule.peak_sram.size());
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    digest.add(tile);
    digest.add(bytes);
  }
  digest.add(schedule.allocations.size());
  for (const Allocation& a : schedule.allocations) {
    for (const std::uint64_t field :
         {std::uint64_t{a.tensor}, std::uint64_t{a.tile}, std::uint64_t{a.address},
          std::uint64_t{a.size}, a.live_from, a.live_until,
          static_cast<std::uint64_t>(a.kind.variant), a.kind.payload}) {
      digest.add(field);
    }
  }
  digest.add(schedule.phases.size());
  for (const Phase& phase : schedule.phases) {
    // The variant index keeps an exchange phase and a compute phase whose remaining fields hash
    // alike from colliding.
    digest.add(phase.index());
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      digest.add(exchange->transfers.size());
      for (const Transfer& t : exchange->transfers) {
        digest.add(t.source_tile);
        digest.add(t.destination_tile);
        digest.add(t.tensor);
        digest.add(t.bytes);
      }
      continue;
    }
    // Anything that is not an exchange phase is read as a compute phase; std::get throws
    // std::bad_variant_access if the phase holds any other alternative.
    const ComputePhase& compute = std::get<ComputePhase>(phase);
    digest.add(compute.op);
    digest.add(compute.commands.size());
    for (const KernelCommand& command : compute.commands) {
      add_command(digest, command);
    }
  }
  return digest.value();
}

// Uneven row shards (203 rows in four shards of 51, 51, 51, 50), two inner batches of two inner
// blocks, and several waves with a partial last one on five tiles.
BlockedGemmConfig base_config() {
  // Each case below starts from this configuration and changes only the fields its lambda sets.
  return {
      .rows = 203,
      .inner_dimension = 256,
      .columns = 256,
      .block_dimension = 64,
      .inner_block_dimension = 64,
      .row_block_dimension = 64,
      .tile_count = 5,
      .data_base = 0xa0000,
      .data_limit = 0xe8000,
      .data_type = GemmDataType::f16(),
      .retain_profile_metadata = true,
  };
}

// name labels failures through SCOPED_TRACE; digest is the expected plan_digest value.
struct DigestCase {
  const char* name;
  BlockedGemmConfig config;
  std::uint64_t digest;
};

// An abbreviated function template taking any callable; each call edits a fresh copy of
// base_config, so cases never see each other's edits.
BlockedGemmConfig changed(auto change) {
  BlockedGemmConfig config = base_config();
  change(config);
  return config;
}

TEST(BlockedGemmDigest, PlansMatchTheirPinnedDigests) {
  const DigestCase cases[] = {
      {"f16 with metadata", base_config(), 0x183af371f38689f9ULL},
      {"f16 without metadata",
       changed([](BlockedGemmConfig& c) { c.retain_profile_metadata = false; }),
       0x2bf5d053def8d2ddULL},
      {"f16 on two tiles, wide inner dimension", changed([](BlockedGemmConfig& c) {
         c.tile_count = 2;
         c.inner_dimension = 640;
         c.rows = 120;
       }),
       0x544e60f8589ac963ULL},
      {"f16 with FP8 weights and metadata",
       changed([](BlockedGemmConfig& c) { c.data_type = GemmDataType::f16_f8_weights(-3); }),
       0x5e7d81bb1daafc7bULL},
      {"f16 with FP8 weights without metadata", changed([](BlockedGemmConfig& c) {
         c.data_type = GemmDataType::f16_f8_weights(5);
         c.retain_profile_metadata = false;
       }),
       0x261f932fc461c747ULL},
      {"f8 with metadata", changed([](BlockedGemmConfig& c) {
         // FP8 needs inner blocks divisible by 32, which 128 meets; the scales 2 and -7 sum to a
         // product scale of -5, inside the signed six-bit range the planner checks.
         c.data_type = GemmDataType::f8_f143(2, -7);
         c.inner_block_dimension = 128;
         c.block_dimension = 128;
         c.tile_count = 3;
       }),
       0x0348a988e4b4fda7ULL},
      {"f8 without metadata", changed([](BlockedGemmConfig& c) {
         c.data_type = GemmDataType::f8_f143(-4, 1);
         c.retain_profile_metadata = false;
       }),
       0x7a18225f9346ce07ULL},
      {"f32 with metadata", changed([](BlockedGemmConfig& c) {
         c.data_type = GemmDataType::f32();
         // FP32 needs inner blocks divisible by 8, so 32 passes.
         c.inner_block_dimension = 32;
       }),
       0x837c214489970557ULL},
      {"f32 without metadata, one row shard", changed([](BlockedGemmConfig& c) {
         c.data_type = GemmDataType::f32();
         c.inner_block_dimension = 32;
         // 40 rows fit in one 64-row block, hence the single row shard.
         c.rows = 40;
         c.tile_count = 7;
         c.retain_profile_metadata = false;
       }),
       0xe5af83b579d8e454ULL},
      {"f16 encoder-sized on the full board", changed([](BlockedGemmConfig& c) {
         c.rows = 729;
         c.inner_dimension = 1152;
         c.columns = 3456;
         c.tile_count = 1472;
         c.data_base = 0x88000;
         c.retain_profile_metadata = false;
       }),
       0x09e9867f8b9e8f88ULL},
  };
  for (const DigestCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    // ASSERT_TRUE leaves the whole test at the first configuration that fails to plan, so the
    // cases after it are not checked in that run.
    const auto plan = plan_blocked_gemm(entry.config);
    ASSERT_TRUE(plan) << plan.error().display();
    // On a mismatch the message prints the actual digest in hex with a 0x prefix, in the same form
    // as the pinned literals.
    EXPECT_EQ(plan_digest(*plan), entry.digest) << std::hex << "0x" << plan_digest(*plan);
  }
}

}  // namespace
}  // namespace vesk::compiler
