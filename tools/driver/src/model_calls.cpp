/*
 * Registers two calls into the model code: `model::plan_encoder` reads an encoder config and
 * `model::peak_live_bytes_per_tile` reads a schedule; each answers with its function's result, and
 * `model_calls` exposes both as a span.
 */
#include "answers.hpp"
#include "vesk/compiler/model/encoder_model.hpp"
#include "vesk/json/model.hpp"

namespace vesk::driver {
namespace {

const auto CALLS = std::to_array<Call>({
    {"model::plan_encoder", "config",
     [](Arguments& a) {
       return answer_of(
           compiler::model::plan_encoder(a.get<compiler::model::EncoderModelConfig>("config")));
     }},
    {"model::peak_live_bytes_per_tile", "schedule",
     [](Arguments& a) {
       return answer_of(
           compiler::model::peak_live_bytes_per_tile(a.get<compiler::Schedule>("schedule")));
     }},
});

}  // namespace

std::span<const Call> model_calls() {
  return CALLS;
}

}  // namespace vesk::driver
