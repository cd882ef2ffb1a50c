/*
 * Checks the graph compiler end to end. choose_layout spreads each tensor over a prefix of the
 * tiles, and compile turns a Graph and CompilerOptions into a Schedule of exchange and compute
 * phases with per-tile SRAM allocations. plan_memory places those allocations given layouts and
 * phases. EventRecorder installs itself as the global event receiver for its lifetime, so tests
 * can assert the events compile emits. Small graphs are built inline or by two_operation_graph,
 * and whole schedules, layouts and error strings are compared.
 */
#include "vesk/compiler/graph/graph_compiler.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "vesk/compiler/graph/encoder.hpp"
#include "vesk/support/event_log.hpp"

namespace vesk::compiler {
namespace {

Tensor tensor(std::vector<std::uint64_t> shape, TensorKind kind = TensorKind::Intermediate) {
  // Every tensor here is id 7 and F32, so its byte size is 4 × elements. The kind defaults to
  // Intermediate.
  return Tensor{7, "t", DType::F32, std::move(shape), kind, std::nullopt};
}

TEST(ChooseLayout, OneTilePerStartedKibibyteOnAPrefixOfTheTiles) {
  struct Case {
    Tensor tensor;
    std::uint16_t tile_count;
    std::size_t tiles;
    Sharding sharding;
    std::uint64_t local_bytes;
  };
  // [32, 64] is 8192 bytes, so 8 tiles of 1024. [257] is 1028 bytes, so 2 tiles of 514. [1] needs
  // one tile of 4 bytes. With tile_count 0 there are no tiles and no bytes.
  const std::array cases = {
      Case{tensor({32, 64}), 64, 8, Sharding::Rows, 1024},
      Case{tensor({256}), 64, 1, Sharding::Replicated, 1024},
      Case{tensor({257}), 64, 2, Sharding::Replicated, 514},
      Case{tensor({1}), 64, 1, Sharding::Replicated, 4},
      Case{tensor({8, 64}, TensorKind::Weight), 64, 2, Sharding::Columns, 1024},
      Case{tensor({2, 4, 64}, TensorKind::Weight), 64, 2, Sharding::Heads, 1024},
      Case{tensor({64}, TensorKind::Weight), 64, 1, Sharding::Replicated, 256},
      // Larger than tile_count KiB: every tile, and an uneven share rounded up.
      Case{tensor({1000, 1001}), 64, 64, Sharding::Rows, 62563},
      Case{tensor({1000, 1001}), 3, 3, Sharding::Rows, 1334667},
      // An element count beyond 64 bits reads as the largest size, never as a small one.
      Case{tensor({1ULL << 40, 1ULL << 40}), 1, 1, Sharding::Rows, UINT64_MAX},
      Case{tensor({32, 64}), 0, 0, Sharding::Rows, 0},
  };
  for (const Case& c : cases) {
    const Layout layout = choose_layout(c.tensor, c.tile_count);
    EXPECT_EQ(layout.tensor, 7U);
    ASSERT_EQ(layout.tiles.size(), c.tiles) << fmt::format("{}", c.tensor.shape);
    // Tiles are always 0 to n-1 in order.
    for (std::size_t i = 0; i < layout.tiles.size(); ++i) {
      EXPECT_EQ(layout.tiles[i], i);
    }
    EXPECT_EQ(layout.sharding, c.sharding) << fmt::format("{}", c.tensor.shape);
    // Alignment is 16 in every case.
    EXPECT_EQ(layout.alignment, 16U);
    EXPECT_EQ(local_bytes(c.tensor, layout), c.local_bytes) << fmt::format("{}", c.tensor.shape);
  }
}

TEST(GraphCompilerNames, WorkerCountAndOperationNames) {
  // 95 elements get 1 worker and 96 get 6, whatever the shape's rank.
  EXPECT_EQ(worker_count(tensor({95})), 1);
  EXPECT_EQ(worker_count(tensor({96})), 6);
  EXPECT_EQ(worker_count(tensor({4, 24})), 6);

  const std::array<std::pair<OpKind, std::string_view>, 8> names = {{
      {OpKind::matmul(), "matmul"},
      {OpKind::add(), "add"},
      {OpKind::mul(), "mul"},
      {OpKind::reshape({4}), "reshape"},
      {OpKind::transpose({1, 0}), "transpose"},
      {OpKind::layer_norm(1e-5F), "layer_norm"},
      {OpKind::softmax(1), "softmax"},
      {OpKind::gelu(), "gelu"},
  }};
  // The name ignores the op's parameters.
  for (const auto& [kind, name] : names) {
    EXPECT_EQ(operation_name(kind), name);
  }
}

// Records every event as "Level message name=value ...".
class EventRecorder : public EventReceiver {
 public:
  // Saves the receiver in place and restores it on destruction, so recorders must end in reverse
  // order of creation.
  EventRecorder() { previous_ = set_event_receiver(this); }
  ~EventRecorder() override { set_event_receiver(previous_); }

  void receive(const Event& event) override {
    std::string text =
        fmt::format("{} {}", event.level == EventLevel::Info ? "Info" : "Debug", event.message);
    for (const EventField& field : event.fields) {
      // std::get throws if a field holds anything but uint64. Levels other than Info print as
      // Debug.
      text += fmt::format(" {}={}", field.name, std::get<std::uint64_t>(field.value));
    }
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(text));
  }

  // Returns a copy taken without the lock.
  std::vector<std::string> events() const { return events_; }

 private:
  EventReceiver* previous_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// x [32, 8] (1 tile) times w [8, 64] (2 tiles, columns) gives y [32, 64] (8 tiles), then
// z = gelu(y) on the same 8 tiles, the graph's output.
Graph two_operation_graph() {
  Graph graph;
  const TensorId x = graph.input("x", {32, 8});
  const TensorId w = graph.weight("w", {8, 64});
  const TensorId y = *graph.matmul("y", x, w);
  graph.mark_output(*graph.gelu("z", y));
  return graph;
}

TEST(Compile, PlacesHomeAndStagingBlocksByLifetime) {
  const EventRecorder recorder;
  const Result<Schedule> compiled =
      compile(two_operation_graph(), CompilerOptions::default_options());
  ASSERT_TRUE(compiled) << compiled.error().display();
  const Schedule& schedule = *compiled;

  EXPECT_EQ(schedule.tile_count, 64);
  // The four tensors are x, w, y and z.
  ASSERT_EQ(schedule.layouts.size(), 4U);
  // w lives on tiles 0 and 1, split by columns.
  EXPECT_EQ(schedule.layouts[1], (Layout{1, {0, 1}, Sharding::Columns, 16}));

  // Phase 0 brings x (tile 0) to tiles 1-7 and w (tiles 0, 1) to tiles 2-7, position i of the
  // output reading position i mod 2 of w.
  std::vector<Transfer> transfers;
  // Fields are sending tile, receiving tile, tensor and bytes. x lives only on tile 0, so tile 0
  // needs no copy.
  for (TileId d = 1; d < 8; ++d) {
    transfers.push_back({0, d, 0, 1024});
  }
  // Tiles 0 and 1 already hold w's two parts.
  for (TileId d = 2; d < 8; ++d) {
    transfers.push_back({static_cast<TileId>(d % 2), d, 1, 1024});
  }
  ASSERT_EQ(schedule.phases.size(), 3U);
  EXPECT_EQ(schedule.phases[0], Phase(ExchangePhase{transfers}));
  const auto& matmul = std::get<ComputePhase>(schedule.phases[1]);
  EXPECT_EQ(matmul.op, 0U);
  ASSERT_EQ(matmul.commands.size(), 8U);
  // Tile 7, output tensor 2, inputs 0 and 1. Tile 7 is the last of y's 8 tiles and gets the role
  // "tail"; tile 6 gets "body".
  EXPECT_EQ(matmul.commands[7],
            (KernelCommand{7, 2, {0, 1}, {}, {"matmul", {32, 64}, 6, "tail", 16}, {}}));
  EXPECT_EQ(matmul.commands[6].specialization.role, "body");
  const auto& gelu = std::get<ComputePhase>(schedule.phases[2]);
  EXPECT_EQ(gelu.op, 1U);
  EXPECT_EQ(gelu.commands[0],
            (KernelCommand{0, 3, {2}, {}, {"gelu", {32, 64}, 6, "body", 16}, {}}));

  // Home blocks, first fit from 0x58000 (1 KiB each). Tile 0, phases 0-2:
  //   0x58000 x [0,2) | z [2,3)     x and w are dead once phase 1 has read them
  //   0x58400 w [0,2)
  //   0x58800 y [1,3)
  // Staging in phase 0 from 0x50000: x on tiles 1-7, then w on tiles 2-7 above it.
  const auto home = AllocationKind::home();
  std::vector<Allocation> expected = {{0, 0, 0x58000, 1024, 0, 2, home},
                                      {1, 0, 0x58400, 1024, 0, 2, home},
                                      {1, 1, 0x58000, 1024, 0, 2, home},
                                      {2, 0, 0x58800, 1024, 1, 3, home},
                                      {2, 1, 0x58400, 1024, 1, 3, home}};
  for (TileId t = 2; t < 8; ++t) {
    expected.push_back({2, t, 0x58000, 1024, 1, 3, home});
  }
  // On tiles 0 and 1, z reuses 0x58000, freed once phase 1 has read x and w. Elsewhere y still
  // holds 0x58000 until phase 3, so z sits above it.
  expected.push_back({3, 0, 0x58000, 1024, 2, 3, home});
  expected.push_back({3, 1, 0x58000, 1024, 2, 3, home});
  for (TileId t = 2; t < 8; ++t) {
    expected.push_back({3, t, 0x58400, 1024, 2, 3, home});
  }
  for (const Transfer& transfer : transfers) {
    // Staging lives only over [0, 1), the exchange phase.
    const std::uint32_t address = transfer.tensor == 0 ? 0x50000 : 0x50400;
    expected.push_back({transfer.tensor, transfer.destination_tile, address, 1024, 0, 1,
                        AllocationKind::exchange_staging(0)});
  }
  EXPECT_EQ(schedule.allocations, expected);

  // Peaks from 0x50000: tile 0 ends at 0x58c00, every other tile at 0x58800.
  std::map<TileId, std::uint32_t> peaks = {{0, 0x8c00}};
  for (TileId t = 1; t < 8; ++t) {
    peaks[t] = 0x8800;
  }
  EXPECT_EQ(schedule.peak_sram, peaks);
  EXPECT_TRUE(schedule.validate_allocations());
  EXPECT_TRUE(schedule.check_dataflow()) << schedule.check_dataflow().error().display();

  // peak_bytes 35840 is 0x8c00, tile 0's peak. The 32 allocations are 19 home blocks plus 13
  // staging blocks.
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{
                                   "Info compiling graph operations=2 tensors=4 tiles=64",
                                   "Debug planned tile SRAM peak_bytes=35840",
                                   "Info graph compilation completed phases=3 allocations=32 "
                                   "peak_bytes=35840",
                               }));
}

TEST(Compile, EncoderGraphTwiceGivesEqualValidSchedules) {
  const Graph graph = *encoder_graph(EncoderConfig{});
  const Result<Schedule> first = compile(graph, CompilerOptions::default_options());
  const Result<Schedule> second = compile(graph, CompilerOptions::default_options());
  ASSERT_TRUE(first) << first.error().display();
  // Compiling one graph twice gives equal schedules.
  EXPECT_EQ(first, second);
  EXPECT_GE(first->phases.size(), graph.ops.size());
  EXPECT_TRUE(std::ranges::any_of(first->allocations,
                                  [](const Allocation& a) { return a.kind.is_staging(); }));
  const Result<void> valid = first->validate_allocations();
  EXPECT_TRUE(first->check_dataflow()) << first->check_dataflow().error().display();
  EXPECT_TRUE(valid) << valid.error().display();
}

TEST(Compile, UnreadIntermediateLivesThroughThePhaseThatWritesIt) {
  Graph graph;
  const TensorId x = graph.input("x", {16});
  ASSERT_TRUE(graph.gelu("unused", x));
  graph.mark_output(*graph.gelu("used", x));
  const Result<Schedule> schedule = compile(graph, CompilerOptions::default_options());
  ASSERT_TRUE(schedule) << schedule.error().display();
  // Produced in phase 0 and never read: still written, so it lives over [0, 1) beside the input
  // instead of on its bytes, which the second GeLU reads in phase 1.
  EXPECT_EQ(schedule->allocations[1],
            (Allocation{1, 0, 0x58040, 64, 0, 1, AllocationKind::home()}));
  EXPECT_EQ(schedule->allocations[0].address, 0x58000U);
  EXPECT_TRUE(schedule->check_dataflow());
}

TEST(Compile, RejectsInvalidOptionsOnlyAfterTheGraph) {
  const auto with = [](auto change) {
    CompilerOptions options = CompilerOptions::default_options();
    change(options);
    return options;
  };
  const CompilerOptions defaults = CompilerOptions::default_options();
  EXPECT_EQ(defaults.tile_count, 64);
  EXPECT_EQ(defaults.exchange_base, 0x50000U);
  EXPECT_EQ(defaults.exchange_limit, 0x58000U);
  EXPECT_EQ(defaults.data_arenas,
            (std::vector<MemoryArena>{{0x58000, 0x80000}, {0x88000, 0xe0000}}));

  // Each row breaks one rule: no tiles; an exchange window starting below or ending above the
  // default; an empty window; no arenas; an empty arena; arenas out of order; arenas overlapping
  // by one byte; equal bases; a first arena starting inside the exchange window.
  const std::array invalid = {
      with([](CompilerOptions& o) { o.tile_count = 0; }),
      with([](CompilerOptions& o) { o.exchange_base = 0x4ffff; }),
      with([](CompilerOptions& o) { o.exchange_limit = 0x58001; }),
      with([](CompilerOptions& o) { o.exchange_base = o.exchange_limit = 0x54000; }),
      with([](CompilerOptions& o) { o.data_arenas.clear(); }),
      with([](CompilerOptions& o) {
        o.data_arenas[1] = {0x90000, 0x90000};
      }),
      with([](CompilerOptions& o) { std::swap(o.data_arenas[0], o.data_arenas[1]); }),
      with([](CompilerOptions& o) { o.data_arenas[1].base = 0x7ffff; }),
      with([](CompilerOptions& o) { o.data_arenas[1].base = o.data_arenas[0].base; }),
      with([](CompilerOptions& o) { o.data_arenas[0].base = 0x57ff0; }),
  };
  const Graph graph = two_operation_graph();
  for (std::size_t i = 0; i < invalid.size(); ++i) {
    const Result<Schedule> result = compile(graph, invalid[i]);
    ASSERT_FALSE(result) << i;
    EXPECT_EQ(result.error().display(), "invalid graph: invalid compiler options") << i;
  }

  // Touching arenas, a narrower exchange window and a single arena are all valid.
  const std::array valid = {
      with([](CompilerOptions& o) {
        o.data_arenas = {{0x58000, 0x80000}, {0x80000, 0x88000}};
      }),
      with([](CompilerOptions& o) {
        o.exchange_base = 0x51000;
        o.exchange_limit = 0x52000;
      }),
      with([](CompilerOptions& o) {
        o.data_arenas = {{0x60000, 0xe0000}};
      }),
  };
  for (const CompilerOptions& options : valid) {
    EXPECT_TRUE(compile(graph, options));
  }

  // The graph is validated first, and the completion events are not emitted after a failure.
  const EventRecorder recorder;
  // These options are invalid and the graph has no outputs, yet the graph error is the one
  // reported.
  const Result<Schedule> result = compile(Graph{}, invalid[0]);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "invalid graph: graph has no outputs");
  // Only the start event appears, with zero counts, because tile_count is 0.
  EXPECT_EQ(recorder.events(),
            std::vector<std::string>{"Info compiling graph operations=0 tensors=0 tiles=0"});
}

TEST(Compile, TransferAndAllocationErrors) {
  struct Case {
    const char* name;
    Graph graph;
    std::string error;
  };
  // An operation reading one tensor twice from another layout sends it twice to each tile.
  Graph twice;
  const TensorId small = twice.input("small", {16, 16});
  // op takes an explicit output shape, here larger than its operands.
  twice.mark_output(*twice.op("wide", OpKind::mul(), {small, small}, {64, 64}));
  // 64 MiB over 64 tiles: 1 MiB per tile, more than either arena.
  Graph big;
  // 4096² × 4 bytes / 64 = 1048576. The arenas hold 0x28000 and 0x58000 bytes, both less than
  // that.
  big.mark_output(big.input("big", {4096, 4096}));
  // A per-tile part beyond 32 bits.
  Graph huge;
  // 2^40 elements × 4 bytes / 64 tiles = 2^36 bytes per tile, which does not fit a 32-bit address.
  huge.mark_output(huge.input("huge", {1ULL << 20, 1ULL << 20}));

  const std::array cases = {
      Case{"duplicate sends", twice,
           "invalid graph: multiple sends target one tensor region in an epoch"},
      Case{"no arena", big,
           "SRAM allocation failed: tile 0 has no arena for 1048576 bytes allocating big"},
      Case{"per-tile part beyond 32 bits", huge, "SRAM allocation failed: address overflow"},
  };
  for (const Case& c : cases) {
    const Result<Schedule> result = compile(c.graph, CompilerOptions::default_options());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), c.error) << c.name;
  }

  // A 1 KiB exchange window: two 1 KiB parts received by one tile in one phase do not fit.
  CompilerOptions narrow = CompilerOptions::default_options();
  narrow.exchange_limit = narrow.exchange_base + 0x400;
  Graph two_inputs;
  const TensorId a = two_inputs.input("a", {16, 16});
  const TensorId b = two_inputs.input("b", {16, 16});
  // The [16, 64] output spans 4 tiles. Tile 1 must receive both 1 KiB inputs from tile 0. a fills
  // the window, so b (tensor 1) is the one that fails.
  two_inputs.mark_output(*two_inputs.op("out", OpKind::add(), {a, b}, {16, 64}));
  const Result<Schedule> overfull = compile(two_inputs, narrow);
  ASSERT_FALSE(overfull);
  EXPECT_EQ(overfull.error().display(),
            "SRAM allocation failed: tile 1 has no arena for 1024 bytes allocating tensor 1 "
            "exchange staging");
}

TEST(PlanMemory, RejectsPhasesAndLayoutsThatDoNotMatchTheGraph) {
  const Graph graph = two_operation_graph();
  const CompilerOptions options = CompilerOptions::default_options();
  std::vector<Layout> layouts;
  for (const Tensor& t : graph.tensors) {
    layouts.push_back(choose_layout(t, options.tile_count));
  }
  const std::string mismatch = "invalid graph: memory plan does not match the graph";
  // There are only 3 layouts for 4 tensors.
  EXPECT_EQ(plan_memory(graph, std::span(layouts).first(3), {}, options).error().display(),
            mismatch);
  // The graph has ops 0 and 1 only.
  const std::vector<Phase> unknown_op = {ComputePhase{2, {}}};
  EXPECT_EQ(plan_memory(graph, layouts, unknown_op, options).error().display(), mismatch);
  // The transfer names tensor 4, and only 0 to 3 exist.
  const std::vector<Phase> unknown_tensor = {ExchangePhase{{{0, 1, 4, 16}}}};
  EXPECT_EQ(plan_memory(graph, layouts, unknown_tensor, options).error().display(), mismatch);

  // A transfer repeated within one phase gets one staging block.
  const std::vector<Phase> repeated = {ExchangePhase{{{0, 1, 0, 16}, {2, 1, 0, 16}}}};
  const auto allocations = plan_memory(graph, layouts, repeated, options);
  ASSERT_TRUE(allocations);
  EXPECT_EQ(
      std::ranges::count_if(*allocations, [](const Allocation& a) { return a.kind.is_staging(); }),
      1);
}

}  // namespace
}  // namespace vesk::compiler
