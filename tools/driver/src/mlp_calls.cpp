/*
 * Registers the single call `plan_blocked_mlp`, which reads a `BlockedMlpConfig` named config and
 * answers with the plan built from it; `mlp_calls` exposes it.
 */
#include "answers.hpp"
#include "vesk/compiler/mlp/blocked_mlp.hpp"
#include "vesk/json/mlp.hpp"

namespace vesk::driver {
namespace {

const auto CALLS = std::to_array<Call>({
    {"plan_blocked_mlp", "config",
     [](Arguments& a) {
       return answer_of(
           compiler::mlp::plan_blocked_mlp(a.get<compiler::mlp::BlockedMlpConfig>("config")));
     }},
});

}  // namespace

std::span<const Call> mlp_calls() {
  return CALLS;
}

}  // namespace vesk::driver
