// The vesk driver's request reader on arbitrary text: every request, however malformed, gets one
// answer (a result, a library error or a request error) and never a crash; answering it again
// gives the same answer.
#include <cstdint>
#include <string_view>

#include "vesk/driver/calls.hpp"
#include "vesk/fuzz/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vesk::driver::Json;
  const Json request = Json::parse(std::string_view(reinterpret_cast<const char*>(data), size),
                                   nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded()) {
    return 0;
  }
  const vesk::driver::Answer first = vesk::driver::answer(request);
  vesk::fuzz::require(first.json.contains("result") != first.json.contains("error"),
                      "an answer holds exactly one of result and error");
  const vesk::driver::Answer second = vesk::driver::answer(request);
  vesk::fuzz::require(first.json == second.json, "the same request gives the same answer");
  return 0;
}
