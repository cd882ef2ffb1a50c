/*
 * Makes exchange-library functions callable from the driver by name, through a table of entries.
 * Each entry pairs a call name and its argument list with a lambda that decodes the named
 * arguments, calls one library function and wraps its return value as an answer. exchange_calls
 * hands the table out as a span. Calls that edit a row in place go through on_row, which decodes
 * the row, lets the patch change it, and answers with the patch's result alongside the edited row.
 * Every other entry decodes fresh copies of its arguments and answers only with the function's
 * return value.
 */
#include <map>
#include <utility>
#include <vector>

#include "answers.hpp"
#include "vesk/json/exchange.hpp"

namespace vesk::driver {
namespace {

using exchange::Row;
using exchange::Topology;
using json::to_json;

// A function that patches or shifts a row in place: answers with the row as it stands after.
template <class Patch>
Json on_row(Arguments& args, Patch patch) {
  // The row is decoded into a local so the patch can change it, and that local is what gets sent
  // back.
  Row row = args.get<Row>("row");
  const auto done = patch(row);
  return changed(answer_of(done), {{"row", to_json(row)}});
}

// std::to_array sizes the table from the brace list, so entries are added or removed without
// touching a count.
const auto CALLS = std::to_array<Call>({
    // A default builder, each row appended in order, then finish(horizon): the stream, or the
    // first error.
    {"PlanProgramBuilder::build", "rows, horizon",
     [](Arguments& a) {
       const auto rows = a.get<std::vector<Row>>("rows");
       const auto horizon = a.get<std::uint32_t>("horizon");
       exchange::PlanProgramBuilder builder;
       for (const Row& row : rows) {
         // Stops at the first row the builder rejects and answers with that failure, so later rows
         // are never appended and finish is never reached.
         if (const auto appended = builder.append_scheduled_row(row); !appended) {
           return answer_of(appended);
         }
       }
       // The builder is moved into finish and is not used afterwards.
       return answer_of(std::move(builder).finish(horizon));
     }},
    {"Topology::kelda", "", [](Arguments&) { return answer_of(Topology::kelda()); }},
    // The streams are passed as a map from tile to stream, as an epoch's `tile_rows` are.
    {"check_epoch", "topology, streams, estimated_cycles",
     [](Arguments& a) {
       const auto topology = a.get<Topology>("topology");
       const auto streams = a.get<std::map<std::uint16_t, std::vector<std::uint32_t>>>("streams");
       const auto estimated_cycles = a.get<std::uint64_t>("estimated_cycles");
       std::vector<exchange::TileStream> list;
       // The map iterates in ascending tile order, so the list holds one stream per tile, sorted
       // by tile. For example, streams {5: [...], 2: [...]} reach check_epoch as tile 2 and then
       // tile 5.
       for (const auto& [tile, words] : streams) {
         list.push_back(exchange::TileStream{tile, words});
       }
       return answer_of(exchange::check_epoch(topology, list, estimated_cycles));
     }},
    {"Topology::multicast", "topology, sender_logical, receiver_logical, count, schedule_offset",
     [](Arguments& a) {
       const auto topology = a.get<Topology>("topology");
       const auto receivers = a.get<std::vector<std::uint16_t>>("receiver_logical");
       return answer_of(topology.multicast(a.get<std::uint16_t>("sender_logical"), receivers,
                                           a.get<std::uint32_t>("count"),
                                           a.get<std::uint32_t>("schedule_offset")));
     }},
    {"Topology::physical", "topology, logical",
     [](Arguments& a) {
       return answer_of(a.get<Topology>("topology").physical(a.get<std::uint16_t>("logical")));
     }},
    {"Topology::point_to_point", "topology, sender_logical, receiver_logical, count",
     [](Arguments& a) {
       const auto topology = a.get<Topology>("topology");
       return answer_of(topology.point_to_point(a.get<std::uint16_t>("sender_logical"),
                                                a.get<std::uint16_t>("receiver_logical"),
                                                a.get<std::uint32_t>("count")));
     }},
    {"Topology::tile_count", "topology",
     [](Arguments& a) { return answer_of(a.get<Topology>("topology").tile_count()); }},
    {"encode_send", "count_minus_one, direction, base_word",
     [](Arguments& a) {
       return answer_of(exchange::encode_send(a.get<std::uint32_t>("count_minus_one"),
                                              a.get<std::uint32_t>("direction"),
                                              a.get<std::uint32_t>("base_word")));
     }},
    {"finalize_point_receiver", "row, source_physical",
     [](Arguments& a) {
       // Unlike the patch entries, this row is a temporary, so only the function's return value is
       // answered.
       return answer_of(exchange::finalize_point_receiver(a.get<Row>("row"),
                                                          a.get<std::uint16_t>("source_physical")));
     }},
    {"kelda_logical_to_physical", "logical",
     [](Arguments& a) {
       return answer_of(exchange::kelda_logical_to_physical(a.get<std::uint16_t>("logical")));
     }},
    {"offset_plan", "row, cycles",
     [](Arguments& a) {
       // cycles is read inside the patch, after on_row has decoded the row. Capturing a by
       // reference holds because on_row calls the patch before this entry returns.
       return on_row(
           a, [&](Row& row) { return exchange::offset_plan(row, a.get<std::uint32_t>("cycles")); });
     }},
    {"patch_receiver_address", "row, byte_address",
     [](Arguments& a) {
       return on_row(a, [&](Row& row) {
         return exchange::patch_receiver_address(row, a.get<std::uint32_t>("byte_address"));
       });
     }},
    {"patch_sender_address", "row, byte_address",
     [](Arguments& a) {
       return on_row(a, [&](Row& row) {
         return exchange::patch_sender_address(row, a.get<std::uint32_t>("byte_address"));
       });
     }},
    // Takes any list of words: a row or a whole tile stream.
    {"plan_event_cycles", "row",
     [](Arguments& a) {
       return answer_of(exchange::plan_event_cycles(a.get<std::vector<std::uint32_t>>("row")));
     }},
});

}  // namespace

// CALLS is a namespace-scope constant, so the returned span stays valid for the program's
// lifetime.
std::span<const Call> exchange_calls() {
  return CALLS;
}

}  // namespace vesk::driver
