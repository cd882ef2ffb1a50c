#include "vesk/compiler/lowering/exchange_lowering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exchange_streams.hpp"
#include "vesk/compiler/schedule/schedule_validation.hpp"
#include "vesk/exchange/exchange_plan.hpp"
#include "vesk/exchange/instruction_words.hpp"
#include "vesk/exchange/program_builder.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"
#include "vesk/support/event_log.hpp"

namespace vesk::compiler {
namespace {

// Lists of indices stored one after another in one array: list i is
// items[start[i] .. start[i + 1]). Steps rebuild them in place, so their storage serves every
// phase of a schedule.
struct FlatLists {
  std::vector<std::size_t> start;
  std::vector<std::size_t> items;

  std::size_t size() const { return start.empty() ? 0 : start.size() - 1; }
  std::span<const std::size_t> operator[](std::size_t list) const {
    return {items.data() + start[list], items.data() + start[list + 1]};
  }
};

// Transfers of one tensor region from one sender, coalesced into one multicast. The destinations
// view the phase's flat destination list.
struct PendingGroup {
  TileId source = 0;
  TensorId tensor = 0;
  std::uint32_t bytes = 0;
  std::span<const TileId> destinations;
};

// The first phase in which a staging buffer can serve as a source: the one after the exchange
// phase that fills it, and not before its lifetime starts. It can until its `live_until`.
std::uint64_t readable_from(const Allocation& staging) {
  const std::uint64_t after_fill =
      checked_add<std::uint64_t>(staging.kind.payload, 1).value_or(OPEN_END);
  return std::max(staging.live_from, after_fill);
}

// Where a group may send from, among the allocations of its (tensor, source): the first staging
// buffer filled in this phase, the first filled earlier and still live, and the first with a home
// address; and whether the data was readable there before the phase began.
struct SourceCandidates {
  const Allocation* same_phase = nullptr;
  const Allocation* earlier = nullptr;
  const Allocation* home = nullptr;
  bool before_phase = false;
};

// The address a group sends from, if it has one, and whether its data was readable before the
// phase began (so that it needs nothing delivered earlier in the phase).
struct GroupSource {
  std::optional<std::uint32_t> address;
  bool before_phase = false;
};

// What the colouring keeps of one group, by its rank: its neighbours' colours below 64 as bits,
// where the flags of its larger colours start, its number of conflicts, and the number of
// distinct colours among its neighbours.
struct RankedGroup {
  std::uint64_t low_colours = 0;
  std::size_t flags_at = 0;
  std::size_t degree = 0;
  std::uint64_t saturation = 0;
};

// Where each layer of a rank set starts among its words (see SelectionBuckets); ranks are below
// 2^64, so eleven layers of 64-bit words reach every one.
struct RankSetLayout {
  std::array<std::size_t, 11> start{};
  std::size_t count = 0;
  std::size_t words = 0;
};

// The working state of one exchange phase. Its buffers keep their storage from phase to phase, so
// after the first phases a phase's own bookkeeping allocates next to nothing.
struct PhaseWorkspace {
  // Grouping: the groups in order of their first transfer, each transfer's group, and the
  // destinations of group g at destinations[destination_start[g] ..] once sorted.
  std::vector<PendingGroup> groups;
  PairKeyMap group_of_key;  // (tensor, source << 32 | bytes) -> group
  std::vector<std::size_t> transfer_group;
  std::vector<std::size_t> destination_start;
  std::vector<TileId> destinations;
  // Scratch shared by the steps, each naming its own use: the next free place of each list while
  // a counting sort fills it, the last group to list a neighbour, each group's rank.
  std::vector<std::size_t> cursor;

  // Conflict graph: the taking-part tiles in ascending order, each one's list in `by_tile`, and
  // each group's neighbours (named by group, and by rank once the colouring has ranked them).
  std::vector<TileId> tiles;
  FlatLists by_tile;
  FlatLists adjacency;

  // Colouring.
  std::vector<std::uint64_t> colours;
  std::vector<std::size_t> by_source;     // the groups with conflicts, ordered for ranking
  std::vector<std::size_t> degree_start;  // where each degree's groups start in `by_rank`
  std::vector<std::size_t> by_rank;
  // The selection's sets of ranks, one per saturation (see SelectionBuckets).
  std::vector<std::uint64_t> selection;
  std::vector<std::uint8_t> uncoloured;
  std::vector<std::size_t> level_start;
  std::vector<std::size_t> level_span;
  std::vector<RankSetLayout> level_layouts;
  std::vector<RankedGroup> ranked;
  std::vector<std::uint8_t> colour_seen;
  PairKeyMap saturation_beyond_degree;  // (rank, colour) for colours above the group's degree

  // Each group's source, and each destination's staging address, aligned with `destinations`.
  std::vector<GroupSource> sources;
  std::vector<std::optional<std::uint32_t>> staging_addresses;
  std::vector<std::uint64_t> first_allocation;  // each lookup's first allocation in the index

  // Slot order: the colour classes and the locations delivered by the slots placed so far.
  FlatLists classes;
  PairKeyMap delivered;
  std::vector<bool> placed;             // per class
  std::vector<std::size_t> slot_order;  // the classes in placement order

  // Placement: per-tile stream builders, empty outside a phase and kept from phase to phase, so
  // that their storage serves every phase (made up to the highest tile that takes a row, so that
  // lowering a few tiles costs nothing per tile of the board); the number of rows each tile takes
  // this phase.
  std::vector<exchange::PlanProgramBuilder> builders;
  std::vector<std::size_t> rows_on_tile;  // zero outside a phase
  std::vector<std::size_t> list_of_tile;  // a taking-part tile's list in `by_tile`
  std::vector<std::uint32_t> destination_addresses;
  std::vector<std::uint32_t> receiver_words;

  explicit PhaseWorkspace(std::uint64_t topology_tiles)
      : rows_on_tile(topology_tiles, 0), list_of_tile(topology_tiles, 0) {}
};

// Coalesces the transfers of one (source, tensor, bytes) into one group, in the order of their
// first transfer; each group's destinations come out ascending, without repeats.
Result<void> group_transfers(std::span<const Transfer> transfers, std::uint64_t topology_tiles,
                             PhaseWorkspace& work) {
  VESK_TRY(validate_transfers(transfers));
  work.groups.clear();
  work.group_of_key.clear();
  work.group_of_key.reserve(transfers.size());
  work.transfer_group.clear();
  for (const Transfer& t : transfers) {
    // Tables below are indexed by tile; reject unknown tiles the way the encoder would.
    for (TileId tile : {t.source_tile, t.destination_tile}) {
      if (tile >= topology_tiles) {
        return std::unexpected(CompileError::from_exchange(exchange::ExchangeError::tile(tile)));
      }
    }
    // A sender's transfers often follow each other: the previous transfer's group is tried
    // before the map.
    if (!work.groups.empty()) {
      const PendingGroup& last = work.groups[work.transfer_group.back()];
      if (last.source == t.source_tile && last.tensor == t.tensor && last.bytes == t.bytes) {
        work.transfer_group.push_back(work.transfer_group.back());
        continue;
      }
    }
    const std::uint64_t sender_and_size = (std::uint64_t{t.source_tile} << 32) | t.bytes;
    const auto [group, inserted] =
        work.group_of_key.try_emplace(t.tensor, sender_and_size, work.groups.size());
    if (inserted) {
      work.groups.push_back(PendingGroup{t.source_tile, t.tensor, t.bytes, {}});
    }
    work.transfer_group.push_back(*group);
  }

  // Destinations by group in transfer order (a counting sort), then sorted and unique per group.
  const std::size_t group_count = work.groups.size();
  work.destination_start.assign(group_count + 1, 0);
  for (std::size_t group : work.transfer_group) {
    ++work.destination_start[group + 1];
  }
  for (std::size_t g = 0; g < group_count; ++g) {
    work.destination_start[g + 1] += work.destination_start[g];
  }
  work.destinations.resize(transfers.size());
  work.cursor.assign(work.destination_start.begin(), work.destination_start.end() - 1);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    work.destinations[work.cursor[work.transfer_group[i]]++] = transfers[i].destination_tile;
  }
  std::size_t kept = 0;
  for (std::size_t g = 0; g < group_count; ++g) {
    const auto begin =
        work.destinations.begin() + static_cast<std::ptrdiff_t>(work.destination_start[g]);
    const auto end =
        work.destinations.begin() + static_cast<std::ptrdiff_t>(work.destination_start[g + 1]);
    // Most groups have one destination, or their transfers in ascending order already.
    if (!std::is_sorted(begin, end)) {
      std::sort(begin, end);
    }
    const auto unique_end = std::unique(begin, end);
    const auto moved_to = work.destinations.begin() + static_cast<std::ptrdiff_t>(kept);
    std::move(begin, unique_end, moved_to);
    const auto count = static_cast<std::size_t>(unique_end - begin);
    work.destination_start[g] = kept;
    kept += count;
  }
  work.destination_start[group_count] = kept;
  for (std::size_t g = 0; g < group_count; ++g) {
    work.groups[g].destinations = {work.destinations.data() + work.destination_start[g],
                                   work.destination_start[g + 1] - work.destination_start[g]};
  }
  return {};
}

// Two groups conflict when they share a tile in any role. Also counts the rows each tile will take,
// one per role.
void conflict_graph(PhaseWorkspace& work) {
  const auto& groups = work.groups;
  // The groups of each taking-part tile, in group order (a counting sort by tile; the tiles'
  // lists follow each other in ascending tile order, the order in which the groups are ranked
  // and the streams are finished). A group takes at most one role per tile.
  work.tiles.clear();
  auto count_role = [&](TileId tile) {
    if (work.rows_on_tile[tile]++ == 0) {
      work.tiles.push_back(tile);
    }
  };
  for (const PendingGroup& group : groups) {
    count_role(group.source);
    std::ranges::for_each(group.destinations, count_role);
  }
  // Ascending: sorted when the tiles are few, else read off the per-tile counts in one pass,
  // whichever costs less.
  const std::size_t taking_part = work.tiles.size();
  if (taking_part * std::bit_width(taking_part) < work.rows_on_tile.size()) {
    std::ranges::sort(work.tiles);
  } else {
    work.tiles.clear();
    for (std::size_t tile = 0; tile < work.rows_on_tile.size(); ++tile) {
      if (work.rows_on_tile[tile] != 0) {
        work.tiles.push_back(static_cast<TileId>(tile));
      }
    }
  }
  FlatLists& by_tile = work.by_tile;
  by_tile.start.resize(work.tiles.size() + 1);
  by_tile.start[0] = 0;
  for (std::size_t i = 0; i < work.tiles.size(); ++i) {
    work.list_of_tile[work.tiles[i]] = i;
    by_tile.start[i + 1] = by_tile.start[i] + work.rows_on_tile[work.tiles[i]];
  }
  by_tile.items.resize(by_tile.start.back());
  work.cursor.assign(by_tile.start.begin(), by_tile.start.end() - 1);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    by_tile.items[work.cursor[work.list_of_tile[groups[g].source]]++] = g;
    for (TileId destination : groups[g].destinations) {
      by_tile.items[work.cursor[work.list_of_tile[destination]]++] = g;
    }
  }

  // Every group of a tile's list conflicts with the list's other groups; a group met on several
  // shared tiles is listed once. Neighbour order matters nowhere. Each group of a list is written
  // at the end of g's neighbours, which then grow only if the group is new to g: the outcome of
  // the test is too random to branch on. Marking g as met by itself keeps it out of its own list.
  FlatLists& adjacency = work.adjacency;
  adjacency.start.resize(groups.size() + 1);
  std::size_t most = 0;  // every list entry that a group's tiles hold, its own included
  for (const PendingGroup& group : groups) {
    most += work.rows_on_tile[group.source];
    for (TileId destination : group.destinations) {
      most += work.rows_on_tile[destination];
    }
  }
  adjacency.items.resize(most);
  constexpr std::size_t NOT_SEEN = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t>& last_seen_by = work.cursor;  // the group whose list holds it last
  last_seen_by.assign(groups.size(), NOT_SEEN);
  std::size_t listed = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    adjacency.start[g] = listed;
    last_seen_by[g] = g;
    auto list_neighbours_on = [&](TileId tile) {
      for (std::size_t other : by_tile[work.list_of_tile[tile]]) {
        adjacency.items[listed] = other;
        listed += last_seen_by[other] != g ? 1u : 0u;
        last_seen_by[other] = g;
      }
    };
    list_neighbours_on(groups[g].source);
    std::ranges::for_each(groups[g].destinations, list_neighbours_on);
  }
  adjacency.start[groups.size()] = listed;
  adjacency.items.resize(listed);
}

// The colours of each group's neighbours, by the groups' rank. A group's own colour never
// exceeds its degree, so only the colours up to the degree decide it: colours below 64 are bits
// of one word in the group's record, the rest up to the degree flags in one flat array; the rarer
// colours above the degree only count towards the saturation, through a map.
class Saturation {
 public:
  // `by_rank` lists the groups from rank 0.
  Saturation(std::span<const std::size_t> by_rank, PhaseWorkspace& work) : work_(work) {
    work.ranked.resize(by_rank.size());
    std::size_t flags = 0;
    for (std::size_t r = 0; r < by_rank.size(); ++r) {
      const std::size_t degree = work.adjacency[by_rank[r]].size();
      work.ranked[r] = RankedGroup{0, flags, degree, 0};
      flags += degree + 1 > WORD_COLOURS ? degree + 1 - WORD_COLOURS : 0;
    }
    work.colour_seen.assign(flags, 0);
    work.saturation_beyond_degree.clear();
  }

  std::uint64_t size(std::size_t rank) const { return work_.ranked[rank].saturation; }

  // The smallest colour that no neighbour of the group has.
  std::uint64_t smallest_free(std::size_t rank) const {
    const RankedGroup& group = work_.ranked[rank];
    if (~group.low_colours != 0) {
      return static_cast<std::uint64_t>(std::countr_one(group.low_colours));
    }
    const std::uint8_t* seen = work_.colour_seen.data() + group.flags_at;
    std::uint64_t colour = WORD_COLOURS;
    while (seen[colour - WORD_COLOURS] != 0) {
      ++colour;
    }
    return colour;
  }

  // Records a neighbour's colour; true when the group had no neighbour of that colour yet.
  bool add(std::size_t rank, std::uint64_t colour) {
    RankedGroup& group = work_.ranked[rank];
    bool added = false;
    if (colour < WORD_COLOURS) {
      const std::uint64_t bit = std::uint64_t{1} << colour;
      added = (group.low_colours & bit) == 0;
      group.low_colours |= bit;
    } else if (colour <= group.degree) {
      std::uint8_t& seen = work_.colour_seen[group.flags_at + (colour - WORD_COLOURS)];
      added = seen == 0;
      seen = 1;
    } else {
      added = work_.saturation_beyond_degree.try_emplace(rank, colour, 0).second;
    }
    group.saturation += added ? 1 : 0;
    return added;
  }

 private:
  static constexpr std::uint64_t WORD_COLOURS = 64;

  PhaseWorkspace& work_;
};

// The uncoloured groups, ordered by (saturation, rank), as one set of ranks per saturation: the
// next group is the lowest rank in the set of the highest saturation. A group's saturation never
// exceeds its degree, and ranks are ordered by degree, largest first, so the set of saturation s
// only spans the ranks of degree s or more: the sets together hold one place per conflict and
// one per group. Each set is a bit per rank with layers of summary bits above it (a bit per
// non-empty word of the layer below, up to a layer of one word), so that adding, removing and
// finding the lowest rank each cost a few word operations per layer.
class SelectionBuckets {
 public:
  // All groups uncoloured with saturation 0; `ranked` lists them by rank.
  SelectionBuckets(std::span<const RankedGroup> ranked, PhaseWorkspace& work)
      : bits_(work.selection),
        level_start_(work.level_start),
        layouts_(work.level_layouts),
        uncoloured_(work.uncoloured) {
    const std::size_t most_degree = ranked.empty() ? 0 : ranked.front().degree;
    // The ranks of saturation s are those below the first rank of degree below s.
    std::vector<std::size_t>& span = work.level_span;
    span.assign(most_degree + 2, 0);
    for (const RankedGroup& group : ranked) {
      ++span[group.degree];
    }
    span[0] = ranked.size();
    for (std::size_t degree = most_degree; degree-- > 1;) {
      span[degree] += span[degree + 1];
    }
    level_start_.resize(most_degree + 2);
    layouts_.resize(most_degree + 1);
    level_start_[0] = 0;
    for (std::size_t level = 0; level <= most_degree; ++level) {
      layouts_[level] = layout(span[level]);
      level_start_[level + 1] = level_start_[level] + layouts_[level].words;
    }
    bits_.assign(level_start_.back(), 0);
    uncoloured_.assign(ranked.size(), 1);
    for (std::size_t rank = 0; rank < ranked.size(); ++rank) {
      insert(0, rank);
    }
  }

  // The uncoloured group of the highest saturation, and of the lowest rank among those.
  // Requires: an uncoloured group.
  std::size_t best() {
    while (bits_[level_start_[top_ + 1] - 1] == 0) {  // the top layer's one word
      --top_;
    }
    const Layout& layers = layouts_[top_];
    std::size_t word = 0;
    for (std::size_t layer = layers.count; layer-- > 0;) {
      const std::uint64_t bits = bits_[level_start_[top_] + layers.start[layer] + word];
      word = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    }
    return word;
  }
  bool contains(std::size_t rank) const { return uncoloured_[rank] != 0; }

  void remove(std::size_t rank, std::uint64_t saturation) {
    erase(saturation, rank);
    uncoloured_[rank] = 0;
  }
  void raise_saturation(std::size_t rank, std::uint64_t saturation) {
    erase(saturation - 1, rank);
    insert(saturation, rank);
    top_ = std::max<std::size_t>(top_, saturation);
  }

 private:
  using Layout = RankSetLayout;
  static Layout layout(std::size_t ranks) {
    Layout layout;
    for (std::size_t words = std::max<std::size_t>(1, (ranks + 63) / 64);;
         words = (words + 63) / 64) {
      layout.start[layout.count++] = layout.words;
      layout.words += words;
      if (words == 1) {
        return layout;
      }
    }
  }

  void insert(std::size_t level, std::size_t rank) {
    const Layout& layers = layouts_[level];
    std::uint64_t* set = bits_.data() + level_start_[level];
    for (std::size_t layer = 0; layer < layers.count; ++layer) {
      set[layers.start[layer] + rank / 64] |= std::uint64_t{1} << (rank % 64);
      rank /= 64;
    }
  }
  // Clears the rank's bit, and each summary bit whose word below is left empty.
  void erase(std::size_t level, std::size_t rank) {
    const Layout& layers = layouts_[level];
    std::uint64_t* set = bits_.data() + level_start_[level];
    for (std::size_t layer = 0; layer < layers.count; ++layer) {
      std::uint64_t& word = set[layers.start[layer] + rank / 64];
      word &= ~(std::uint64_t{1} << (rank % 64));
      if (word != 0) {
        return;
      }
      rank /= 64;
    }
  }

  std::vector<std::uint64_t>& bits_;       // the sets one after another, by saturation
  std::vector<std::size_t>& level_start_;  // where each saturation's set starts; one more
  std::vector<RankSetLayout>& layouts_;    // each saturation's set
  std::vector<std::uint8_t>& uncoloured_;  // per rank
  std::size_t top_ = 0;                    // no set above it has a member
};

// Ranks the groups with conflicts by the fixed part of their colouring key: most conflicts
// first, then smallest source tile, then smallest tensor, then the later group. Degrees and tiles
// are small dense numbers, so two stable counting sorts order the groups by (degree, source) in
// linear time, and only the runs of one sender's groups of one degree are sorted by the rest.
void rank_groups(PhaseWorkspace& work) {
  const auto& groups = work.groups;
  const FlatLists& adjacency = work.adjacency;
  // By source: the tiles' lists ascend by tile and hold each tile's groups in group order.
  std::vector<std::size_t>& by_source = work.by_source;
  by_source.clear();
  std::size_t most = 0;
  for (std::size_t list = 0; list < work.tiles.size(); ++list) {
    for (std::size_t g : work.by_tile[list]) {
      if (groups[g].source == work.tiles[list] && !adjacency[g].empty()) {
        by_source.push_back(g);
        most = std::max(most, adjacency[g].size());
      }
    }
  }
  // By degree, largest first, keeping the source order within a degree.
  std::vector<std::size_t>& start = work.degree_start;  // position of degree d at most - d
  start.assign(most + 2, 0);
  for (std::size_t g : by_source) {
    ++start[most - adjacency[g].size() + 1];
  }
  for (std::size_t d = 0; d <= most; ++d) {
    start[d + 1] += start[d];
  }
  std::vector<std::size_t>& by_rank = work.by_rank;  // rank 0 first
  by_rank.resize(by_source.size());
  for (std::size_t g : by_source) {
    by_rank[start[most - adjacency[g].size()]++] = g;
  }
  // Within one sender and degree: smallest tensor, then the later group.
  auto same_sender_and_degree = [&](std::size_t a, std::size_t b) {
    return groups[a].source == groups[b].source && adjacency[a].size() == adjacency[b].size();
  };
  for (auto run = by_rank.begin(); run != by_rank.end();) {
    const auto run_end =
        std::adjacent_find(run, by_rank.end(), std::not_fn(same_sender_and_degree));
    const auto end = run_end == by_rank.end() ? run_end : run_end + 1;
    if (end - run > 1) {
      std::sort(run, end, [&](std::size_t a, std::size_t b) {
        if (groups[a].tensor != groups[b].tensor) return groups[a].tensor < groups[b].tensor;
        return a > b;
      });
    }
    run = end;
  }
}

// Saturation-degree colouring. The next group is the one with the largest key: most distinct
// neighbour colours, then most conflicts, then smallest source tile, then smallest tensor, and
// among full ties the later group, so the choice never depends on container order. All but the
// saturation is fixed, so the groups are ranked once by the rest of the key, and the colouring
// works on ranks.
void colour_groups(PhaseWorkspace& work) {
  const auto& groups = work.groups;
  const FlatLists& adjacency = work.adjacency;
  // A group without conflicts takes colour 0 whenever it is chosen, and is chosen after every
  // group with conflicts, so only those take part below.
  work.colours.assign(groups.size(), 0);
  rank_groups(work);
  const std::vector<std::size_t>& by_rank = work.by_rank;
  std::vector<std::size_t>& rank = work.cursor;
  rank.resize(groups.size());
  for (std::size_t r = 0; r < by_rank.size(); ++r) {
    rank[by_rank[r]] = r;
  }
  // From here on neighbours are named by rank.
  for (std::size_t& neighbour : work.adjacency.items) {
    neighbour = rank[neighbour];
  }

  Saturation saturation(by_rank, work);
  SelectionBuckets uncoloured(work.ranked, work);
  for (std::size_t coloured = 0; coloured < by_rank.size(); ++coloured) {
    const std::size_t chosen = uncoloured.best();
    const std::uint64_t colour = saturation.smallest_free(chosen);
    work.colours[by_rank[chosen]] = colour;
    uncoloured.remove(chosen, saturation.size(chosen));
    for (std::size_t neighbour : adjacency[by_rank[chosen]]) {
      if (uncoloured.contains(neighbour) && saturation.add(neighbour, colour)) {
        uncoloured.raise_saturation(neighbour, saturation.size(neighbour));
      }
    }
  }
}

// Orders the colour classes into slots: each slot is the lowest remaining class whose sources are
// all readable, given what earlier slots of the phase delivered.
Result<void> order_slots(std::uint64_t phase, PhaseWorkspace& work) {
  const auto& groups = work.groups;
  std::uint64_t class_count = 0;
  for (std::uint64_t colour : work.colours) {
    class_count = std::max(class_count, colour + 1);
  }
  // Class c holds the groups of colour c in group order (a counting sort).
  FlatLists& classes = work.classes;
  classes.start.assign(class_count + 1, 0);
  for (std::uint64_t colour : work.colours) {
    ++classes.start[colour + 1];
  }
  for (std::uint64_t c = 0; c < class_count; ++c) {
    classes.start[c + 1] += classes.start[c];
  }
  classes.items.resize(groups.size());
  std::vector<std::size_t>& cursor = work.cursor;
  cursor.assign(classes.start.begin(), classes.start.end() - 1);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    classes.items[cursor[work.colours[g]]++] = g;
  }

  work.slot_order.clear();
  if (std::ranges::all_of(work.sources, &GroupSource::before_phase)) {
    // No group relays data of this phase: every class is ready, in colour order.
    for (std::size_t c = 0; c < class_count; ++c) {
      work.slot_order.push_back(c);
    }
    return {};
  }
  work.delivered.clear();
  work.delivered.reserve(work.destinations.size());
  auto source_available = [&](std::size_t g) {
    return work.sources[g].before_phase ||
           work.delivered.find(groups[g].tensor, groups[g].source) != nullptr;
  };
  std::vector<bool>& placed = work.placed;
  placed.assign(class_count, false);
  for (std::size_t placed_count = 0; placed_count < class_count; ++placed_count) {
    std::optional<std::size_t> next;
    for (std::size_t c = 0; c < class_count && !next; ++c) {
      if (!placed[c] && std::ranges::all_of(classes[c], source_available)) {
        next = c;
      }
    }
    if (!next) {
      std::string missing;
      for (std::size_t c = 0; c < class_count; ++c) {
        for (std::size_t g : classes[c]) {
          if (!placed[c] && !source_available(g)) {
            missing += fmt::format("{}tensor {} on tile {}", missing.empty() ? "" : ", ",
                                   groups[g].tensor, groups[g].source);
          }
        }
      }
      return std::unexpected(CompileError::graph(fmt::format(
          "exchange phase {} staging dependencies contain a cycle or missing source: {}", phase,
          missing)));
    }
    placed[*next] = true;
    for (std::size_t g : classes[*next]) {
      for (TileId destination : groups[g].destinations) {
        work.delivered.try_emplace(groups[g].tensor, destination, 0);
      }
    }
    work.slot_order.push_back(*next);
  }
  return {};
}

// The address a group sends from. Data that was there before the phase is read from an earlier
// staging copy, else its home, else this phase's staging; data relayed within the phase is read
// from this phase's staging first, since that is where it arrives.
std::optional<std::uint32_t> source_address(const SourceCandidates& source) {
  const std::array preference = source.before_phase
                                    ? std::array{source.earlier, source.home, source.same_phase}
                                    : std::array{source.same_phase, source.earlier, source.home};
  for (const Allocation* chosen : preference) {
    if (chosen != nullptr) {
      return chosen->address;
    }
  }
  return std::nullopt;
}

// Looks up, for every group, the address it sends from and whether its data was readable
// before the phase began (a staging buffer filled in an earlier phase and still readable, or
// home storage), and the staging buffer of each destination. All lookups run here, one after
// another, so that their memory accesses overlap; a missing allocation is reported where
// placement needs it, in placement order.
void look_up_allocations(const AllocationIndex& index, std::uint64_t phase, PhaseWorkspace& work) {
  const std::size_t group_count = work.groups.size();
  // A large index does not stay in the cache. Each lookup reads a table slot, then an allocation
  // and its chain link: the slots are loaded a few groups ahead of their reading, and all the
  // allocations are loaded while the slots are read, before any of them is.
  std::vector<std::uint64_t>& first = work.first_allocation;  // sources, then destinations
  first.resize(group_count + work.destinations.size());
  constexpr std::size_t LOOK_AHEAD = 32;
  auto prefetch_slots = [&](std::size_t g) {
    if (g < group_count) {
      index.prefetch(work.groups[g].tensor, work.groups[g].source);
      for (TileId destination : work.groups[g].destinations) {
        index.prefetch(work.groups[g].tensor, destination);
      }
    }
  };
  for (std::size_t g = 0; g < LOOK_AHEAD; ++g) {
    prefetch_slots(g);
  }
  for (std::size_t g = 0; g < group_count; ++g) {
    prefetch_slots(g + LOOK_AHEAD);
    const PendingGroup& group = work.groups[g];
    first[g] = index.first(group.tensor, group.source);
    index.prefetch_from(first[g]);
    for (std::size_t d = work.destination_start[g]; d < work.destination_start[g + 1]; ++d) {
      first[group_count + d] = index.first(group.tensor, work.destinations[d]);
      index.prefetch_from(first[group_count + d]);
    }
  }

  work.sources.resize(group_count);
  work.staging_addresses.resize(work.destinations.size());
  for (std::size_t g = 0; g < group_count; ++g) {
    SourceCandidates source;
    bool staged_before = false;
    for (const Allocation& a : index.from(first[g])) {
      if (a.kind.is_staging()) {
        staged_before = staged_before || (readable_from(a) <= phase && phase < a.live_until);
        if (a.kind.payload == phase) {
          source.same_phase = source.same_phase ? source.same_phase : &a;
        } else if (a.kind.payload < phase && a.live_from <= phase && phase < a.live_until) {
          source.earlier = source.earlier ? source.earlier : &a;
        }
      } else if (source.home == nullptr) {
        source.home = &a;
      }
    }
    source.before_phase = source.home != nullptr || staged_before;
    work.sources[g] = GroupSource{source_address(source), source.before_phase};
  }
  const AllocationKind staging = AllocationKind::exchange_staging(phase);
  for (std::size_t d = 0; d < work.destinations.size(); ++d) {
    work.staging_addresses[d] = std::nullopt;
    for (const Allocation& a : index.from(first[group_count + d])) {
      if (a.kind == staging) {
        work.staging_addresses[d] = a.address;
        break;
      }
    }
  }
}

// The sender row and one receiver row per destination, planned to start at `schedule_offset`. A
// lone destination in the first slot takes the fixed point-to-point timing.
Result<exchange::MulticastPlan> plan_group(const exchange::Topology& topology,
                                           const PendingGroup& group, std::uint32_t words,
                                           std::uint32_t schedule_offset, bool first_slot) {
  if (group.destinations.size() == 1 && first_slot) {
    auto plan = topology.point_to_point(group.source, group.destinations[0], words);
    if (!plan) return std::unexpected(CompileError::from_exchange(plan.error()));
    auto source_physical = topology.physical(group.source);
    if (!source_physical)
      return std::unexpected(CompileError::from_exchange(source_physical.error()));
    auto receiver = exchange::finalize_point_receiver(plan->receiver, *source_physical);
    if (!receiver) return std::unexpected(CompileError::from_exchange(receiver.error()));
    return exchange::MulticastPlan{plan->sender, {*receiver}};
  }
  auto plan = topology.multicast(group.source, group.destinations, words, 0);
  if (!plan) return std::unexpected(CompileError::from_exchange(plan.error()));
  if (auto shifted = exchange::offset_plan(plan->sender, schedule_offset); !shifted) {
    return std::unexpected(CompileError::from_exchange(shifted.error()));
  }
  for (exchange::Row& receiver : plan->receivers) {
    if (auto shifted = exchange::offset_plan(receiver, schedule_offset); !shifted) {
      return std::unexpected(CompileError::from_exchange(shifted.error()));
    }
  }
  return std::move(*plan);
}

// The builder of a tile's stream, which starts the stream on the tile's first row of the phase,
// with room for every row the tile takes.
exchange::PlanProgramBuilder& builder_of(PhaseWorkspace& work, TileId tile) {
  if (tile >= work.builders.size()) {
    work.builders.resize(std::size_t{tile} + 1, exchange::PlanProgramBuilder{{}, 0});
  }
  exchange::PlanProgramBuilder& builder = work.builders[tile];
  if (builder.words.empty()) {
    // The entry word, at most seven body words per row, and a padding delay and return word.
    builder.words.reserve(1 + 7 * work.rows_on_tile[tile] + 2);
    builder.words.push_back(exchange::ROW_ENTRY_WORD);
  }
  return builder;
}

// Plans one group to start at `schedule_offset`, patches its addresses, appends its rows to the
// tiles' streams and returns its rows; `group_cycles` is the end of its last event. A group of the
// first slot starts at 0.
Result<exchange::MulticastPlan> place_group(const exchange::Topology& topology, std::size_t g,
                                            std::uint32_t schedule_offset, bool first_slot,
                                            PhaseWorkspace& work, std::uint32_t& group_cycles) {
  const PendingGroup& group = work.groups[g];
  if (group.bytes == 0 || group.bytes % 4 != 0) {
    return std::unexpected(CompileError::graph(
        fmt::format("tensor {} exchange size is not whole words", group.tensor)));
  }
  const std::uint32_t words = group.bytes / 4;
  const std::optional<std::uint32_t> source = work.sources[g].address;
  if (!source) {
    return std::unexpected(CompileError::memory(fmt::format(
        "missing source allocation for tensor {} on tile {}", group.tensor, group.source)));
  }
  std::vector<std::uint32_t>& destination_addresses = work.destination_addresses;
  destination_addresses.clear();
  for (std::size_t d = work.destination_start[g]; d < work.destination_start[g + 1]; ++d) {
    if (!work.staging_addresses[d]) {
      return std::unexpected(
          CompileError::memory(fmt::format("missing staging allocation for tensor {} on tile {}",
                                           group.tensor, work.destinations[d])));
    }
    destination_addresses.push_back(*work.staging_addresses[d]);
  }

  auto plan = plan_group(topology, group, words, schedule_offset, first_slot);
  VESK_TRY(plan);
  if (auto patched = exchange::patch_sender_address(plan->sender, *source); !patched) {
    return std::unexpected(CompileError::from_exchange(patched.error()));
  }
  for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
    auto patched = exchange::patch_receiver_address(plan->receivers[i], destination_addresses[i]);
    if (!patched) return std::unexpected(CompileError::from_exchange(patched.error()));
  }
  if (event_receiver_installed()) {
    work.receiver_words.clear();
    for (const exchange::Row& row : plan->receivers) {
      work.receiver_words.insert(work.receiver_words.end(), row.begin(), row.end());
    }
    emit_event(EventLevel::Debug, COMPILER_TARGET, "lowered multicast rows",
               {{"source", std::uint64_t{group.source}},
                {"destinations", group.destinations},
                {"destination_addresses", std::span<const std::uint32_t>(destination_addresses)},
                {"sender", std::span<const std::uint32_t>(plan->sender)},
                {"receivers", std::span<const std::uint32_t>(work.receiver_words)}});
  }

  // A row keeps the absolute cycles of its events when appended, so a tile's stream ends where
  // the row just appended to it ends; the group ends when the last of its tiles' streams does.
  exchange::PlanProgramBuilder& sender = builder_of(work, group.source);
  if (auto appended = sender.append_scheduled_row(plan->sender); !appended) {
    return std::unexpected(CompileError::from_exchange(appended.error()));
  }
  group_cycles = sender.event_cycles;
  for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
    exchange::PlanProgramBuilder& receiver = builder_of(work, group.destinations[i]);
    if (auto appended = receiver.append_scheduled_row(plan->receivers[i]); !appended) {
      return std::unexpected(CompileError::from_exchange(appended.error()));
    }
    group_cycles = std::max(group_cycles, receiver.event_cycles);
  }
  return plan;
}

// Appends a placed group's record, when asked for, and counts its words.
void record_group(const PendingGroup& group, exchange::MulticastPlan&& plan, ExchangeCost& cost,
                  std::vector<LoweredExchangeGroup>* lowered_groups) {
  cost.payload_words += group.bytes / 4;
  if (lowered_groups != nullptr) {
    lowered_groups->push_back(
        LoweredExchangeGroup{group.source,
                             {group.destinations.begin(), group.destinations.end()},
                             group.tensor,
                             group.bytes,
                             ExchangeAddressing::Absolute,
                             plan.sender,
                             std::move(plan.receivers)});
  }
}

// The offset of rows that start strictly after every event up to `busy_until`, the end of what
// the streams they join hold so far: 0 when those streams are empty.
Result<std::uint32_t> start_after(std::uint32_t busy_until) {
  if (busy_until == 0) {
    return 0U;
  }
  const auto next = checked_add<std::uint32_t>(busy_until, 1);
  if (!next) {
    return std::unexpected(CompileError::from_exchange(
        exchange::ExchangeError::schedule("plan event horizon overflow")));
  }
  return *next;
}

// Places the slots one after another on the phase's timeline; returns the horizon. Each group's
// record goes to `lowered_groups` when asked for.
Result<std::uint32_t> place_slots(const exchange::Topology& topology, PhaseWorkspace& work,
                                  ExchangeCost& cost,
                                  std::vector<LoweredExchangeGroup>* lowered_groups) {
  std::uint32_t horizon = 0;
  for (std::size_t slot : work.slot_order) {
    // A later slot starts strictly after every event of the earlier ones.
    const auto start = start_after(horizon);
    VESK_TRY(start);
    const std::uint32_t schedule_offset = *start;
    std::uint32_t slot_horizon = horizon;
    for (std::size_t g : work.classes[slot]) {
      std::uint32_t group_cycles = 0;
      auto plan = place_group(topology, g, schedule_offset, /*first_slot=*/schedule_offset == 0,
                              work, group_cycles);
      VESK_TRY(plan);
      slot_horizon = std::max(slot_horizon, group_cycles);
      record_group(work.groups[g], std::move(*plan), cost, lowered_groups);
    }
    horizon = slot_horizon;
  }
  return horizon;
}

// The end of the last event on `tile`'s stream so far; 0 before its first row.
std::uint32_t stream_end(const PhaseWorkspace& work, TileId tile) {
  return tile < work.builders.size() ? work.builders[tile].event_cycles : 0;
}

// Places every group on its tiles' own timelines: the groups go in slot order, but each starts at
// the earliest cycle after the current end of its sender's and every receiver's stream instead of
// after the slot before it, so a tile waits only for its own earlier rows. A relay still follows
// the slot that delivers its data, and its sender's stream holds that delivery's row, so it starts
// after the delivery. Groups keep their plans (point-to-point timing only in the first slot, as
// in slot placement) and their addresses; only their offsets differ. By induction over the
// slots, every tile's stream ends no later than the slots placed so far do, so every group
// starts and ends no later than in its slot, and the horizon is never longer. Returns the
// horizon.
Result<std::uint32_t> place_packed(const exchange::Topology& topology, PhaseWorkspace& work,
                                   ExchangeCost& cost,
                                   std::vector<LoweredExchangeGroup>* lowered_groups) {
  std::uint32_t horizon = 0;
  for (std::size_t position = 0; position < work.slot_order.size(); ++position) {
    for (std::size_t g : work.classes[work.slot_order[position]]) {
      const PendingGroup& group = work.groups[g];
      std::uint32_t busy_until = stream_end(work, group.source);
      for (TileId destination : group.destinations) {
        busy_until = std::max(busy_until, stream_end(work, destination));
      }
      const auto start = start_after(busy_until);
      VESK_TRY(start);
      std::uint32_t group_cycles = 0;
      auto plan = place_group(topology, g, *start, position == 0, work, group_cycles);
      VESK_TRY(plan);
      horizon = std::max(horizon, group_cycles);
      record_group(group, std::move(*plan), cost, lowered_groups);
    }
  }
  return horizon;
}

// Every tile's stream, finished with the horizon, in ascending tile order. Every taking-part tile
// has a started builder by now, as every role it takes came with a row. Each builder gets its
// storage back for the next phase.
Result<void> finish_streams(std::uint32_t horizon, PhaseWorkspace& work,
                            LoweredPhaseStreams& lowered) {
  std::size_t words = 0;
  for (TileId tile : work.tiles) {
    words += work.builders[tile].words.size() + 2;  // at most a padding delay and a return word
  }
  lowered.tiles.reserve(work.tiles.size());
  lowered.words.reserve(words);
  lowered.stream_start.reserve(work.tiles.size() + 1);
  lowered.stream_start.push_back(0);
  for (TileId tile : work.tiles) {
    exchange::PlanProgramBuilder& builder = work.builders[tile];
    auto stream = std::move(builder).finish(horizon);
    if (!stream) return std::unexpected(CompileError::from_exchange(stream.error()));
    lowered.tiles.push_back(tile);
    lowered.words.insert(lowered.words.end(), stream->begin(), stream->end());
    lowered.stream_start.push_back(lowered.words.size());
    builder.words = std::move(*stream);
  }
  return {};
}

// Leaves the per-tile builders and row counts empty for the next phase.
void reset_tiles(PhaseWorkspace& work) {
  for (TileId tile : work.tiles) {
    work.builders[tile].words.clear();
    work.builders[tile].event_cycles = 0;
    work.rows_on_tile[tile] = 0;
  }
}

Result<LoweredPhaseStreams> lower_phase(const exchange::Topology& topology,
                                        const AllocationIndex& index, std::uint64_t phase,
                                        std::span<const Transfer> transfers, PhaseWorkspace& work,
                                        GroupRecords records, Packing packing) {
  VESK_TRY(group_transfers(transfers, topology.tile_count(), work));
  conflict_graph(work);
  colour_groups(work);
  look_up_allocations(index, phase, work);
  VESK_TRY(order_slots(phase, work));

  LoweredPhaseStreams lowered;
  lowered.phase = phase;
  lowered.has_epoch = !work.slot_order.empty();
  lowered.cost.launches = lowered.has_epoch ? 1 : 0;
  if (records == GroupRecords::Kept) {
    lowered.groups.reserve(work.groups.size());
  }
  std::vector<LoweredExchangeGroup>* lowered_groups =
      records == GroupRecords::Kept ? &lowered.groups : nullptr;
  Result<std::uint32_t> horizon = 0U;
  switch (packing) {
    case Packing::Specified:
      horizon = place_slots(topology, work, lowered.cost, lowered_groups);
      break;
    case Packing::Packed:
      horizon = place_packed(topology, work, lowered.cost, lowered_groups);
      break;
  }
  VESK_TRY(horizon);
  lowered.cost.estimated_cycles = *horizon;
  VESK_TRY(finish_streams(*horizon, work, lowered));
  emit_event(
      EventLevel::Debug, COMPILER_TARGET, "composed exchange programs",
      {{"horizon", std::uint64_t{*horizon}}, {"tile_rows", std::uint64_t{lowered.tiles.size()}}});
  return lowered;
}

}  // namespace

Result<std::vector<LoweredPhaseStreams>> lower_exchange_streams(
    const Schedule& schedule, const exchange::Topology& topology,
    const AllocationIndex& allocation_index, GroupRecords records, const LoweringOptions& options) {
  if (topology.tile_count() < schedule.tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  PhaseWorkspace work(topology.tile_count());
  std::vector<LoweredPhaseStreams> lowered;
  std::uint64_t launches = 0;
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* exchange_phase = std::get_if<ExchangePhase>(&schedule.phases[p]);
    if (exchange_phase == nullptr) {
      continue;
    }
    auto phase = lower_phase(topology, allocation_index, p, exchange_phase->transfers, work,
                             records, options.packing);
    VESK_TRY(phase);
    reset_tiles(work);
    launches += phase->cost.launches;
    lowered.push_back(std::move(*phase));
  }
  emit_event(EventLevel::Info, COMPILER_TARGET, "lowered exchange schedule",
             {{"phases", std::uint64_t{lowered.size()}}, {"launches", launches}});
  return lowered;
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(
    const exchange::Topology& topology) const {
  return lower_exchanges(topology, LoweringOptions{});
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(
    const exchange::Topology& topology, const LoweringOptions& options) const {
  const AllocationIndex index(allocations);
  return lower_exchanges_with_index(topology, index, options);
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges_with_index(
    const exchange::Topology& topology, const AllocationIndex& allocation_index) const {
  return lower_exchanges_with_index(topology, allocation_index, LoweringOptions{});
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges_with_index(
    const exchange::Topology& topology, const AllocationIndex& allocation_index,
    const LoweringOptions& options) const {
  auto streams =
      lower_exchange_streams(*this, topology, allocation_index, GroupRecords::Kept, options);
  VESK_TRY(streams);
  std::vector<LoweredExchangePhase> lowered;
  lowered.reserve(streams->size());
  for (LoweredPhaseStreams& phase : *streams) {
    LoweredExchangePhase& record =
        lowered.emplace_back(LoweredExchangePhase{phase.phase, {}, phase.cost});
    if (!phase.has_epoch) {
      continue;
    }
    std::map<TileId, std::vector<std::uint32_t>> tile_rows;
    for (std::size_t i = 0; i < phase.tiles.size(); ++i) {
      const std::span<const std::uint32_t> stream = phase.stream(i);
      tile_rows.emplace_hint(tile_rows.end(), phase.tiles[i],
                             std::vector<std::uint32_t>(stream.begin(), stream.end()));
    }
    record.epochs.push_back(
        LoweredExchangeEpoch{std::move(phase.groups), std::move(tile_rows), phase.cost});
  }
  return lowered;
}

}  // namespace vesk::compiler
