// JSON form of the records of GEMMs composed into existing schedules: where an appended GEMM
// keeps its weights and outputs.
#pragma once

#include "vesk/compiler/gemm/appended_gemm.hpp"
#include "vesk/json/codec.hpp"
#include "vesk/json/gemm.hpp"

namespace vesk::json {

template <>
struct RecordFields<compiler::AppendedBlockedGemm> {
  using R = compiler::AppendedBlockedGemm;
  static constexpr std::tuple fields{Field{"right", &R::right}, Field{"output", &R::output}};
};

}  // namespace vesk::json
