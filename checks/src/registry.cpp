#include "vesk/checks/registry.hpp"

#include <array>

#define VESK_DECLARE_CHECK(name)                \
  extern const std::source_location name##_site; \
  void name();

// Declarations of every check, by module.
namespace vesk::compiler::tests {
VESK_DECLARE_CHECK(encoder_reference_is_finite_and_repeatable)
}  // namespace vesk::compiler::tests

#define VESK_ENTRY(path, module, name) \
  CheckEntry { path #name, &module::name, module::name##_site }

namespace vesk::checks {
namespace {

namespace c = vesk::compiler;

// In ascending order of name; a unit test holds the list to that.
const std::array ENTRIES = {
    VESK_ENTRY("tests::", c::tests, encoder_reference_is_finite_and_repeatable),
};

}  // namespace

std::span<const CheckEntry> registry() { return ENTRIES; }

}  // namespace vesk::checks
