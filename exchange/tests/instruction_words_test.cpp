/*
 * Checks the instruction-word helpers against hand-written words. The helpers covered are the
 * operand constructors and encode_send, the advance each word format adds and its retiming, the
 * accepted count range, and the row operations that sum, shift, patch and finalize rows. Each row
 * operation takes a Row by reference and returns ExchangeResult<void>, so every case pins both the
 * row after success and that a failure leaves the row as it was. A seeded RowSource then feeds
 * 20000 mixed well-formed and arbitrary rows and operands through every operation to check those
 * rules beyond the listed cases.
 */
#include "vesk/exchange/instruction_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vesk/exchange/detail/instruction_fields.hpp"

namespace vesk::exchange {
namespace {

using detail::delay;
using detail::delay_pic;
using detail::delay_xpic;
using detail::instruction_advance;
using detail::send_off;

constexpr std::uint32_t E = ROW_ENTRY_WORD;   // 0x41800003
constexpr std::uint32_t R = ROW_RETURN_WORD;  // 0x43A00000

// Expected words are literals read off the word formats, never built by the constructors.
TEST(InstructionWords, ConstructorsPlaceAndCutTheirOperands) {
  struct Case {
    std::uint32_t built;
    std::uint32_t expected;
  };
  // The cut cases show that the detail constructors mask each operand to its field instead of
  // failing: delay keeps 19 bits, so 0x80000 becomes 0. The literals place PIC's first operand at
  // bit 19, its flag at 18 and its operand in bits 0-17, and XPIC's at 14, 13 and bits 0-12; e.g.
  // delay_xpic(112, 0, 1440) is 0x64000000 | 112 << 14 | 0x5A0 = 0x641C05A0.
  const Case cases[] = {
      {delay(0), 0x40A00000},
      {delay(139), 0x40A0008B},
      {delay(0x7FFFF), 0x40A7FFFF},
      {delay(0x80000), 0x40A00000},  // cut to 19 bits
      {delay_pic(127, 1, 0x3FFFF), 0x63FFFFFF},
      {delay_pic(50, 0, 0), 0x61900000},
      {delay_pic(128, 2, 0x40000), 0x60000000},  // every operand cut
      {delay_xpic(4095, 1, 0x1FFF), 0x67FFFFFF},
      {delay_xpic(112, 0, 1440), 0x641C05A0},
      {delay_xpic(0, 0, 1600), 0x64000640},
      {delay_xpic(4096, 2, 0x2000), 0x64000000},
      {send_off(0, 1, 0), 0x70000001},
      {send_off(4083, 1, 0), 0x766FC001},  // low six bits 51 at 21, high six bits 63 at 14
      {send_off(4095, 1, 0), 0x77EFC001},
      {send_off(0, 7, 0x7FF), 0x70003FFF},
      {send_off(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), 0x77EFFFFF},  // bit 20 stays clear
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built, c.expected) << std::hex << c.expected;
  }
}

// A timed word advances the schedule by its first field plus one: 0x40A7FFFF gives 0x80000,
// pic(50) gives 51, xpic(112) gives 113, a send with field 63 gives 64 and send_off(4083) gives
// 4084. Entry, return, zero and any word of no timed format advance 0 cycles.
TEST(InstructionWords, AdvanceOfEveryWordFormat) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
  };
  const Case cases[] = {
      {E, 0},
      {R, 0},
      {0, 0},
      {0x40C00000, 0},  // the inactive row's words
      {0x41800001, 0},  // the inactive row's words
      {0xFFFFFFFF, 0},
      {0x40A00000, 1},
      {0x40A7FFFF, 0x80000},
      {0x61900000, 51},
      {0x63FFFFFF, 128},
      {0x641C05A0, 113},
      {0x67FFFFFF, 4096},
      {0x78000001, 1},
      {0x7FE00002, 64},
      {0x7FFFFFFF, 64},
      {0x70000001, 1},
      {0x766FC001, 4084},
      {0x77EFC001, 4096},
      {0x77FFFFFF, 4096},  // a set bit 20 does not change a send-off's advance
  };
  for (const Case& c : cases) {
    EXPECT_EQ(instruction_advance(c.word), c.advance) << std::hex << c.word;
  }
}

struct RetimeCase {
  std::uint32_t word;
  std::uint32_t advance;
  std::uint32_t expected;       // the word after success
  std::string_view error = {};  // or the Schedule reason, with the word unchanged
};

// set_instruction_advance stores advance minus one in a delay's field, so advance 1 stores 0; the
// plain, PIC and XPIC delays take 1..0x80000, 1..128 and 1..4096. Zero is refused before the
// format is looked at, as the entry word shows, and any other word is refused as not a delay.
TEST(InstructionWords, SetInstructionAdvanceRetimesOnlyDelays) {
  const RetimeCase cases[] = {
      {0x40A00005, 1, 0x40A00000},
      {0x40A00005, 0x80000, 0x40A7FFFF},
      {0x40A00005, 0x80001, 0, "delay advance overflow"},
      {0x40A00005, 0, 0, "zero event advance"},
      // PIC delay with advance 4, flag 1 and operand 0x14005: only bits 19-25 change.
      {0x601D4005, 128, 0x63FD4005},
      {0x601D4005, 129, 0, "PIC delay advance overflow"},
      // XPIC delay with advance 113, flag 1, selector 1440: only bits 14-25 change.
      {0x641C25A0, 4096, 0x67FFE5A0},
      {0x641C25A0, 1, 0x640025A0},
      {0x641C25A0, 4097, 0, "XPIC delay advance overflow"},
      {0x78000001, 5, 0, "first scheduled event is not a delay"},
      {0x70000001, 5, 0, "first scheduled event is not a delay"},
      {E, 5, 0, "first scheduled event is not a delay"},
      {E, 0, 0, "zero event advance"},
  };
  for (const RetimeCase& c : cases) {
    std::uint32_t word = c.word;
    const ExchangeResult<void> result = detail::set_instruction_advance(word, c.advance);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << std::hex << c.word;
      EXPECT_EQ(word, c.expected) << std::hex << c.word;
    } else {
      EXPECT_EQ(result, std::unexpected(ExchangeError::schedule(c.error))) << std::hex << c.word;
      EXPECT_EQ(word, c.word);
    }
  }
}

// Unlike the detail constructors, encode_send rejects out-of-range operands instead of cutting
// them. A count field above 63, a direction above 7 or an address above 0x3FFFF all give the same
// operand error; the address sits at bit 3, so 0x1234 becomes 0x91A0 in 0x78A091A3.
TEST(InstructionWords, EncodeSendValidatesItsOperands) {
  EXPECT_EQ(encode_send(0, 1, 0), 0x78000001u);
  EXPECT_EQ(encode_send(63, 2, 0), 0x7FE00002u);
  EXPECT_EQ(encode_send(63, 7, 0x3FFFF), 0x7FFFFFFFu);
  EXPECT_EQ(encode_send(5, 3, 0x1234), 0x78A091A3u);
  const ExchangeError operand = ExchangeError::schedule("send instruction operand");
  EXPECT_EQ(encode_send(64, 1, 0).error(), operand);
  EXPECT_EQ(encode_send(0, 8, 0).error(), operand);
  EXPECT_EQ(encode_send(0, 1, 0x40000).error(), operand);
  EXPECT_EQ(encode_send(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF).error(), operand);
}

// Counts 1 through 4148 pass, and the error carries the rejected count itself.
TEST(InstructionWords, ValidateCountAcceptsOneTransferLength) {
  EXPECT_TRUE(detail::validate_count(1).has_value());
  EXPECT_TRUE(detail::validate_count(4148).has_value());
  for (const std::uint32_t count : {0u, 4149u, 0xFFFFFFFFu}) {
    EXPECT_EQ(detail::validate_count(count).error(), ExchangeError::count(count));
  }
}

// Each word adds its advance, and entry, return and zero padding add nothing: 140 for delay(139)
// plus 1 for the one-word send gives 141.
TEST(InstructionRows, PlanEventCyclesSumsEveryAdvanceAndReportsOverflow) {
  const Row sender = {E, 0x40A0008B, 0x78000001, R, 0, 0, 0, 0, 0};  // delay(139), send 1 word
  EXPECT_EQ(plan_event_cycles(sender), 141u);
  EXPECT_EQ(plan_event_cycles({}), 0u);

  // 8192 delays of 0x80000 cycles make exactly 2^32; one cycle less still fits.
  std::vector<std::uint32_t> words(8192, 0x40A7FFFF);
  EXPECT_EQ(plan_event_cycles(words).error(),
            ExchangeError::schedule("plan event horizon overflow"));
  words.back() = 0x40A7FFFE;
  EXPECT_EQ(plan_event_cycles(words), 0xFFFFFFFFu);
}

struct RowCase {
  const char* name;
  Row row;
  std::uint32_t operand;                              // cycles or byte address
  Row expected{};                                     // the row after success
  std::optional<ExchangeError> error = std::nullopt;  // or the error, with the row unchanged
};

// Runs one row operation on a copy and checks either the exact error with the row untouched, or
// the expected row. The message after EXPECT_TRUE is only built when that expectation fails, so
// error() is read only when there is one.
void expect_row_operation(const RowCase& c,
                          ExchangeResult<void> (*operation)(Row&, std::uint32_t)) {
  Row row = c.row;
  const ExchangeResult<void> result = operation(row, c.operand);
  if (c.error) {
    EXPECT_EQ(result, std::unexpected(*c.error)) << c.name;
    EXPECT_EQ(row, c.row) << c.name;
  } else {
    EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    EXPECT_EQ(row, c.expected) << c.name;
  }
}

// offset_plan moves the words after the entry one place right and puts delay(cycles - 1) in the
// gap, so offset 1 inserts delay(0) and offset 0x80000 inserts delay(0x7FFFF); the row needs a
// free slot behind its return. Zero cycles succeed without changing or checking the row. A missing
// return is reported ahead of an out-of-range offset.
TEST(InstructionRows, OffsetPlanInsertsOneLeadingDelay) {
  const Row sender = {E, 0x40A0008B, 0x78000001, R, 0, 0, 0, 0, 0};
  const Row no_entry = {0, 0x40A0008B, 0x78000001, R, 0, 0, 0, 0, 0};
  const Row no_return = {E, 0x40A0008B, 0x78000001, 0, 0, 0, 0, 0, 0};
  // delay(1), advancing 2 cycles; it fills rows so that the return lands at the last or the
  // next-to-last position.
  const std::uint32_t d = 0x40A00001;
  const Row return_at_7 = {E, d, d, d, d, d, d, R, 0};
  const Row return_at_8 = {E, d, d, d, d, d, d, d, R};
  const auto range = ExchangeError::schedule("plan offset range");
  const RowCase cases[] = {
      {"zero cycles on any row", no_entry, 0, no_entry},
      {"one cycle", sender, 1, {E, 0x40A00000, 0x40A0008B, 0x78000001, R, 0, 0, 0, 0}},
      {"longest delay", sender, 0x80000, {E, 0x40A7FFFF, 0x40A0008B, 0x78000001, R, 0, 0, 0, 0}},
      {"beyond one delay", sender, 0x80001, {}, range},
      {"largest cycles", sender, 0xFFFFFFFF, {}, range},
      {"last free position", return_at_7, 3, {E, 0x40A00002, d, d, d, d, d, d, R}},
      {"no free position", return_at_8, 1, {}, range},
      {"no entry", no_entry, 5, {}, ExchangeError::schedule("plan offset entry")},
      {"no return", no_return, 5, {}, ExchangeError::schedule("plan offset return")},
      {"no return before range",
       no_return,
       0x80001,
       {},
       ExchangeError::schedule("plan offset return")},
  };
  for (const RowCase& c : cases) {
    expect_row_operation(c, offset_plan);
  }
  // The shifted row lasts exactly the offset longer.
  Row shifted = sender;
  ASSERT_TRUE(offset_plan(shifted, 1000).has_value());
  EXPECT_EQ(plan_event_cycles(shifted), 1141u);
}

// patch_sender_address needs a word-aligned address below 0x100000 and stores address / 4 in bits
// 3-20 of the first send word, replacing the old base and leaving the later send_off as it is. For
// example, 0xFFFFC gives base 0x3FFFF, so 0x7FE00001 becomes 0x7FFFFFF9.
TEST(InstructionRows, PatchSenderAddressWritesOnlyTheFirstSendWord) {
  // delay(139), send(63, 1, 0), send_off(0, 1, 0).
  const Row sender = {E, 0x40A0008B, 0x7FE00001, 0x70000001, R, 0, 0, 0, 0};
  const Row patched = {E, 0x40A0008B, 0x7FFFFFF9, 0x70000001, R, 0, 0, 0, 0};  // base 0x3FFFF
  const Row no_send = {E, 0x40A0008B, R, 0, 0, 0, 0, 0, 0};
  const RowCase cases[] = {
      {"highest address", sender, 0xFFFFC, patched},
      {"replaces an earlier address",
       patched,
       0x4,
       {E, 0x40A0008B, 0x7FE00009, 0x70000001, R, 0, 0, 0, 0}},
      {"word 0x48d", sender, 0x1234, {E, 0x40A0008B, 0x7FE02469, 0x70000001, R, 0, 0, 0, 0}},
      {"beyond the base field", sender, 0x100000, {}, ExchangeError::address(0x100000)},
      {"not word-aligned", sender, 0x1002, {}, ExchangeError::address(0x1002)},
      {"largest address", sender, 0xFFFFFFFF, {}, ExchangeError::address(0xFFFFFFFF)},
      {"no send word", no_send, 0x1000, {}, ExchangeError::address(0x1000)},
  };
  for (const RowCase& c : cases) {
    expect_row_operation(c, patch_sender_address);
  }
}

// Only word-aligned addresses from 0x50000 to 0x57FFC are taken. The first PIC delay then gets
// address / 4 in bits 0-12, 14 and 16 of its operand, so 0x50000 writes 0x14000 and 0x50010 writes
// 0x14004. XPIC and plain delays are passed over, and a row without a PIC delay fails.
TEST(InstructionRows, PatchReceiverAddressPointsTheFirstPicDelayIntoTheWindow) {
  // xpic(112, 0, 1440), xpic(0, 0, 1600), pic(50, 0, 0), delay(5).
  const Row receiver = {E, 0x641C05A0, 0x64000640, 0x61900000, 0x40A00005, R, 0, 0, 0};
  auto with_pic = [&](std::uint32_t pic) {
    Row row = receiver;
    row[3] = pic;
    return row;
  };
  // pic(50, 1, 0x3FFFF): bits 13, 15 and 17 of the operand are kept, the rest rewritten.
  const Row all_operand_bits = with_pic(0x6197FFFF);
  const Row two_pics = {E, 0x61900000, 0x61900000, R, 0, 0, 0, 0, 0};
  const Row no_pic = {E, 0x641C05A0, 0x40A00005, R, 0, 0, 0, 0, 0};
  const RowCase cases[] = {
      {"window word 0", receiver, 0x50000, with_pic(0x61914000)},
      {"window word 4", receiver, 0x50010, with_pic(0x61914004)},
      {"last window word", receiver, 0x57FFC, with_pic(0x61915FFF)},
      {"keeps the other bits", all_operand_bits, 0x50000, with_pic(0x6197E000)},
      {"first PIC delay only", two_pics, 0x50008, {E, 0x61914002, 0x61900000, R, 0, 0, 0, 0, 0}},
      {"below the window", receiver, 0x4FFFC, {}, ExchangeError::address(0x4FFFC)},
      {"at the window's end", receiver, 0x58000, {}, ExchangeError::address(0x58000)},
      {"not word-aligned", receiver, 0x50002, {}, ExchangeError::address(0x50002)},
      {"address 0", receiver, 0, {}, ExchangeError::address(0)},
      {"largest address", receiver, 0xFFFFFFFC, {}, ExchangeError::address(0xFFFFFFFC)},
      {"no PIC delay", no_pic, 0x50000, {}, ExchangeError::address(0x50000)},
  };
  for (const RowCase& c : cases) {
    expect_row_operation(c, patch_receiver_address);
  }
}

// finalize_point_receiver drops word 0, the patch index, and moves the other words one place left,
// ending with a zero. It then writes the selector into the low 13 bits of the word that the index
// names in the shifted row, so index 1 reaches the xpic after the entry. That word's format is not
// checked, since 0x12345678 takes the selector too. Index 8 or 0xFFFFFFFF, or a selector above
// 0x1FFF, gives the patch index error.
TEST(InstructionRows, FinalizePointReceiverDropsThePatchIndexAndSelectsTheSender) {
  // Point form: patch index 1, entry, xpic(112, 0, 0), xpic(0, 0, 1600), pic(50, 0, 0), delay(5).
  const Row point = {1, E, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, R, 0, 0};
  EXPECT_EQ(finalize_point_receiver(point, 1440),
            (Row{E, 0x641C05A0, 0x64000640, 0x61900000, 0x40A00005, R, 0, 0, 0}));

  // The selector is replaced, not merged; the upper bits stay.
  const Row selected = {2, E, 0xFFFFFFFF, 0x641C1FFF, R, 0, 0, 0, 0x12345678};
  EXPECT_EQ(finalize_point_receiver(selected, 1),
            (Row{E, 0xFFFFFFFF, 0x641C0001, R, 0, 0, 0, 0x12345678, 0}));
  // Index 7 addresses the last word taken over from the input.
  Row last = selected;
  last[0] = 7;
  EXPECT_EQ(finalize_point_receiver(last, 0x1FFF),
            (Row{E, 0xFFFFFFFF, 0x641C1FFF, R, 0, 0, 0, 0x12345FFF, 0}));

  const ExchangeError patch_index = ExchangeError::schedule("point receiver patch index");
  Row beyond = point;
  beyond[0] = 8;
  EXPECT_EQ(finalize_point_receiver(beyond, 1440).error(), patch_index);
  beyond[0] = 0xFFFFFFFF;
  EXPECT_EQ(finalize_point_receiver(beyond, 1440).error(), patch_index);
  EXPECT_EQ(finalize_point_receiver(point, 0x2000).error(), patch_index);
  EXPECT_EQ(finalize_point_receiver(point, 0xFFFF).error(), patch_index);
}

// Draws rows from words that matter to the row operations (entry, return, every timed format,
// zero) and from arbitrary words, so that every path sees well-formed and broken rows alike.
class RowSource {
 public:
  // The low two bits of a draw pick the kind of word: a quarter are untimed words, a quarter are
  // the draw's upper 32 bits as they are, and half are a timed format. A timed word takes its
  // operand bits from those upper bits, so its format prefix stays intact.
  std::uint32_t next_word() {
    struct Format {
      std::uint32_t fixed_bits;
      std::uint32_t operand_mask;
    };
    constexpr std::uint32_t untimed[] = {E, R, 0};
    constexpr Format formats[] = {{0x40A00000, 0x7FFFF},
                                  {0x60000000, 0x3FFFFFF},
                                  {0x64000000, 0x3FFFFFF},
                                  {0x78000000, 0x7FFFFFF},
                                  {0x70000000, 0x7FFFFFF}};
    const std::uint64_t draw = next();
    const auto random = static_cast<std::uint32_t>(draw >> 32);
    switch (draw % 4) {
      case 0:
        return untimed[(draw >> 2) % 3];
      case 1:
        return random;
      default:
        const Format& format = formats[(draw >> 2) % 5];
        return format.fixed_bits | (random & format.operand_mask);
    }
  }
  Row next_row() {
    Row row{};
    // One row in eight gets a drawn first word in place of the entry, so the operations' entry
    // checks are reached as well.
    row[0] = (next() % 8 == 0) ? next_word() : E;
    for (std::size_t i = 1; i < row.size(); ++i) {
      row[i] = next_word();
    }
    return row;
  }
  // Half the operands are boundary values of the delay range and of the receiver window; the rest
  // are the draw's upper 32 bits.
  std::uint32_t next_operand() {
    constexpr std::uint32_t edges[] = {0, 1, 4, 0x50000, 0x57FFC, 0x80000, 0x80001, 0xFFFFFFFF};
    const std::uint64_t draw = next();
    return (draw & 1) != 0 ? edges[(draw >> 1) % 8] : static_cast<std::uint32_t>(draw >> 32);
  }

 private:
  // splitmix64: the same seed draws the same rows everywhere.
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
  }
  std::uint64_t state_ = 42;
};

// Each of the 20000 rows and operands goes through all three row operations on copies, and any
// failure must leave its copy equal to the input.
TEST(InstructionRows, AnyWordsGiveAResultOrAnErrorAndFailuresChangeNothing) {
  RowSource source;
  for (int i = 0; i < 20000; ++i) {
    const Row row = source.next_row();
    const std::uint32_t operand = source.next_operand();
    for (auto* operation : {offset_plan, patch_sender_address, patch_receiver_address}) {
      Row changed = row;
      if (!operation(changed, operand).has_value()) {
        ASSERT_EQ(changed, row);
      }
    }
    // A successful offset delays the row's timeline (up to its return word) by exactly the
    // offset; words behind the return are padding and may be overwritten.
    auto timeline = [](const Row& r) {
      // The timeline ends at the first return word after index 0, so a drawn word in the entry
      // position is never taken for the end.
      const auto end = std::find(r.begin() + 1, r.end(), R);
      return plan_event_cycles(std::span(r.begin(), end));
    };
    Row shifted = row;
    if (offset_plan(shifted, operand).has_value() && operand != 0) {
      ASSERT_EQ(timeline(shifted), *timeline(row) + operand);
    }
    (void)finalize_point_receiver(row, static_cast<std::uint16_t>(operand));
    (void)encode_send(operand, row[1], row[2]);
    // The calls from here on discard their results. They only have to return on arbitrary
    // selectors, on send operands taken from row words, and on every row word retimed by the drawn
    // operand.
    for (const std::uint32_t word : row) {
      std::uint32_t retimed = word;
      (void)detail::set_instruction_advance(retimed, operand);
    }
  }
}

}  // namespace
}  // namespace vesk::exchange
