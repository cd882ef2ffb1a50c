// The structured event log shared by the compiler and the encoder: levels, a target, a fixed
// message and named integer fields. Emitting with no receiver installed is one atomic load: no
// string is built and nothing is allocated, since every field is a view of the caller's values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>

namespace vesk {

enum class EventLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

// A field's value: an unsigned or signed integer, a list of tile numbers, or a list of words
// (addresses or instruction words).
using EventValue = std::variant<std::uint64_t, std::int64_t, std::span<const std::uint16_t>,
                                std::span<const std::uint32_t>>;

struct EventField {
  std::string_view name;
  EventValue value;
};

// Views into the emitter's values; valid only for the duration of `EventReceiver::receive`.
struct Event {
  EventLevel level = EventLevel::Info;
  std::string_view target;
  std::string_view message;
  std::span<const EventField> fields;
};

// A receiver must be safe to call from several threads at once.
class EventReceiver {
 public:
  virtual ~EventReceiver() = default;
  virtual void receive(const Event& event) = 0;
};

// Installs `receiver` (nullptr removes it) and returns the one it replaces. The caller keeps the
// receiver alive until it is removed.
EventReceiver* set_event_receiver(EventReceiver* receiver) noexcept;

bool event_receiver_installed() noexcept;

// Sends the event to the installed receiver, if any.
void emit_event(EventLevel level, std::string_view target, std::string_view message,
                std::initializer_list<EventField> fields) noexcept;

inline constexpr std::string_view COMPILER_TARGET = "vesk_compiler";
inline constexpr std::string_view EXCHANGE_TARGET = "vesk_exchange";

}  // namespace vesk
