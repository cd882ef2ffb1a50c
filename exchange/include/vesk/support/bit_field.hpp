// A field of a packed 32-bit word declared once as (shift, width), with the operations that
// build and read words from it, and a proof that a list of fields fits the word without overlap.
// Hardware words and packed kernel arguments are both built from these, never from bare shifts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vesk {

// `width` bits of a word starting at bit `shift`.
struct BitField {
  unsigned shift = 0;
  unsigned width = 0;

  // The largest value the field holds.
  constexpr std::uint32_t max() const {
    return static_cast<std::uint32_t>((std::uint64_t{1} << width) - 1);
  }
  // The field's bits within the word.
  constexpr std::uint32_t mask() const { return max() << shift; }
  // `value` cut to the field's width and moved into place.
  constexpr std::uint32_t place(std::uint32_t value) const { return (value & max()) << shift; }
  constexpr std::uint32_t get(std::uint32_t word) const { return (word >> shift) & max(); }
  // `word` with this field replaced by `value` (cut to width) and every other bit kept.
  constexpr std::uint32_t set(std::uint32_t word, std::uint32_t value) const {
    return (word & ~mask()) | place(value);
  }
};

// True when every field is non-empty, lies within 32 bits and no two overlap.
template <std::size_t N>
constexpr bool fields_disjoint(const std::array<BitField, N>& fields) {
  std::uint32_t covered = 0;
  for (const BitField& field : fields) {
    if (field.width == 0 || field.shift + field.width > 32) {
      return false;
    }
    if ((covered & field.mask()) != 0) {
      return false;
    }
    covered |= field.mask();
  }
  return true;
}

// True when the fields are disjoint and together cover the whole word.
template <std::size_t N>
constexpr bool fields_partition_word(const std::array<BitField, N>& fields) {
  if (!fields_disjoint(fields)) {
    return false;
  }
  std::uint32_t covered = 0;
  for (const BitField& field : fields) {
    covered |= field.mask();
  }
  return covered == 0xFFFFFFFF;
}

}  // namespace vesk
