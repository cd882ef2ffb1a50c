// JSON form of what lowering produces: exchange groups, epochs, phases and their costs, and the
// per-tile programs of exchange, compute and idle steps.
#pragma once

#include "vesk/compiler/lowering/lowered_exchange.hpp"
#include "vesk/compiler/lowering/lowering_options.hpp"
#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/json/codec.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::json {

// The two addressing modes as written in a lowered exchange group's "addressing" field.
template <>
struct EnumNames<compiler::ExchangeAddressing> {
  using A = compiler::ExchangeAddressing;
  static constexpr std::array values{
      std::pair{A::Relative, std::string_view("Relative")},
      std::pair{A::Absolute, std::string_view("Absolute")},
  };
};

// Packing names, used by the "packing" field of LoweringOptions below.
template <>
struct EnumNames<compiler::Packing> {
  using P = compiler::Packing;
  static constexpr std::array values{
      std::pair{P::Specified, std::string_view("Specified")},
      std::pair{P::Packed, std::string_view("Packed")},
  };
};

// packing is the only lowering option and it is required.
template <>
struct RecordFields<compiler::LoweringOptions> {
  using R = compiler::LoweringOptions;
  static constexpr std::tuple fields{Field{"packing", &R::packing}};
};

// The three cost measures are each required; a cost appears both on an epoch and on a phase below.
template <>
struct RecordFields<compiler::ExchangeCost> {
  using R = compiler::ExchangeCost;
  static constexpr std::tuple fields{
      Field{"launches", &R::launches},
      Field{"estimated_cycles", &R::estimated_cycles},
      Field{"payload_words", &R::payload_words},
  };
};

// A group names one source tile and its destination tiles together with the tensor, its byte
// count, the addressing mode and the sender and receivers; all seven fields are required.
template <>
struct RecordFields<compiler::LoweredExchangeGroup> {
  using R = compiler::LoweredExchangeGroup;
  static constexpr std::tuple fields{
      Field{"source_tile", &R::source_tile}, Field{"destination_tiles", &R::destination_tiles},
      Field{"tensor", &R::tensor},           Field{"bytes", &R::bytes},
      Field{"addressing", &R::addressing},   Field{"sender", &R::sender},
      Field{"receivers", &R::receivers},
  };
};

// An epoch holds its groups, tile_rows and its own cost; a phase below holds epochs with a cost of
// its own.
template <>
struct RecordFields<compiler::LoweredExchangeEpoch> {
  using R = compiler::LoweredExchangeEpoch;
  static constexpr std::tuple fields{
      Field{"groups", &R::groups},
      Field{"tile_rows", &R::tile_rows},
      Field{"cost", &R::cost},
  };
};

template <>
struct RecordFields<compiler::LoweredExchangePhase> {
  using R = compiler::LoweredExchangePhase;
  static constexpr std::tuple fields{
      Field{"phase", &R::phase},
      Field{"epochs", &R::epochs},
      Field{"cost", &R::cost},
  };
};

// The command keeps the op, phase and tensors together with their addresses, and the arguments,
// specialization and metadata; the Compute step of Codec<LoweredTileStep> writes these same fields
// beside its kind.
template <>
struct RecordFields<compiler::LoweredComputeCommand> {
  using R = compiler::LoweredComputeCommand;
  static constexpr std::tuple fields{
      Field{"op", &R::op},
      Field{"phase", &R::phase},
      Field{"output", &R::output},
      Field{"inputs", &R::inputs},
      Field{"output_address", &R::output_address},
      Field{"input_addresses", &R::input_addresses},
      Field{"arguments", &R::arguments},
      Field{"specialization", &R::specialization},
      Field{"metadata", &R::metadata},
  };
};

// A shared stream is written as its words; reading makes a fresh one.
template <>
struct Codec<compiler::SharedWords> {
  // write turns the shared stream into its words and read builds a new stream from them, so two
  // steps that shared one stream before writing hold separate streams after reading.
  static std::string describe(Glossary& glossary);
  static Json write(const compiler::SharedWords& words);
  static compiler::SharedWords read(const Json& value, const Path& path);
};

// {"kind": "Exchange", "phase": 2, "epoch": 0, "row": [...]}, {"kind": "Compute", ...the
// command's fields}, {"kind": "IdleCompute", "op": 3, "phase": 4}.
template <>
struct Codec<compiler::LoweredTileStep> {
  // The step's "kind" chooses among the three shapes above; read reports a fault at path.
  static std::string describe(Glossary& glossary);
  static Json write(const compiler::LoweredTileStep& step);
  static compiler::LoweredTileStep read(const Json& value, const Path& path);
};

// A tile's program is its tile number and its list of steps.
template <>
struct RecordFields<compiler::LoweredTileProgram> {
  using R = compiler::LoweredTileProgram;
  static constexpr std::tuple fields{Field{"tile", &R::tile}, Field{"steps", &R::steps}};
};

}  // namespace vesk::json
