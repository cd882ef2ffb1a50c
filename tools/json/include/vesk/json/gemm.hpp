// JSON form of the blocked GEMM records: the data-type choice, block placements, planner
// configurations and plans. Cost triples and phase ranges are arrays (codec.hpp).
#pragma once

#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/gemm/gemm_data_type.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/json/codec.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::json {

// Each Kind is spelled in JSON by the string paired with it here; the same four spellings appear
// as the "kind" of a data type in the examples below.
template <>
struct EnumNames<compiler::GemmDataType::Kind> {
  using K = compiler::GemmDataType::Kind;
  static constexpr std::array values{
      std::pair{K::F16, std::string_view("F16")},
      std::pair{K::F16F8Weights, std::string_view("F16F8Weights")},
      std::pair{K::F8F143, std::string_view("F8F143")},
      std::pair{K::F32, std::string_view("F32")},
  };
};

// {"kind": "F16"}, {"kind": "F16F8Weights", "scale": -7},
// {"kind": "F8F143", "input_scale": -7, "weight_scale": 3}, {"kind": "F32"}.
template <>
struct Codec<compiler::GemmDataType> {
  // write produces one of the four object shapes listed above and read takes them back; read is
  // handed the path of the value so that a fault can be reported at its place in the document, as
  // fail in codec.cpp does.
  static std::string describe(Glossary& glossary);
  static Json write(const compiler::GemmDataType& data_type);
  static compiler::GemmDataType read(const Json& value, const Path& path);
};

// All nine fields are required, since none is marked Presence::Optional the way a field of
// BlockedGemmConfig below is.
template <>
struct RecordFields<compiler::BlockPlacement> {
  using R = compiler::BlockPlacement;
  static constexpr std::tuple fields{
      Field{"tensor", &R::tensor},
      Field{"tile", &R::tile},
      Field{"address", &R::address},
      Field{"block_row", &R::block_row},
      Field{"block_column", &R::block_column},
      Field{"row_start", &R::row_start},
      Field{"rows", &R::rows},
      Field{"column_start", &R::column_start},
      Field{"columns", &R::columns},
  };
};

// Only retain_profile_metadata may be left out of a document; every other field must be present.
template <>
struct RecordFields<compiler::BlockedGemmConfig> {
  using R = compiler::BlockedGemmConfig;
  static constexpr std::tuple fields{
      Field{"rows", &R::rows},
      Field{"inner_dimension", &R::inner_dimension},
      Field{"columns", &R::columns},
      Field{"block_dimension", &R::block_dimension},
      Field{"inner_block_dimension", &R::inner_block_dimension},
      Field{"row_block_dimension", &R::row_block_dimension},
      Field{"tile_count", &R::tile_count},
      Field{"data_base", &R::data_base},
      Field{"data_limit", &R::data_limit},
      Field{"data_type", &R::data_type},
      Field{"retain_profile_metadata", &R::retain_profile_metadata, Presence::Optional},
  };
};

// schedule goes through the Schedule record of schedule.hpp, which is why that header is included;
// all four fields are required.
template <>
struct RecordFields<compiler::BlockedGemmPlan> {
  using R = compiler::BlockedGemmPlan;
  static constexpr std::tuple fields{
      Field{"schedule", &R::schedule},
      Field{"left", &R::left},
      Field{"right", &R::right},
      Field{"output", &R::output},
  };
};

}  // namespace vesk::json
