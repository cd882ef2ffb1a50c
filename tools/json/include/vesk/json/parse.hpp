// Reads a JSON document for the driver. A number too large for any number type is refused with
// the path of the value it stands at ("[2].args.value: 1e400 is out of range for a number"), which
// the plain parser cannot name; any other fault keeps the parser's own description.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vesk/json/codec.hpp"

namespace vesk::json {

struct ParseFailure {
  // True for a number out of range, a request fault rather than text that is not JSON.
  bool out_of_range = false;
  std::string message;

  bool operator==(const ParseFailure&) const = default;
};

std::expected<Json, ParseFailure> parse_document(std::string_view text);

}  // namespace vesk::json
