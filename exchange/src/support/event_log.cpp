/*
 * Holds one process-wide event receiver in an atomic pointer: set_event_receiver swaps in a new
 * one and returns the old, and emit_event forwards to whichever is installed, or does nothing.
 */
#include "vesk/support/event_log.hpp"

#include <atomic>

namespace vesk {
namespace {

std::atomic<EventReceiver*> installed_receiver{nullptr};

}  // namespace

EventReceiver* set_event_receiver(EventReceiver* receiver) noexcept {
  return installed_receiver.exchange(receiver, std::memory_order_acq_rel);
}

bool event_receiver_installed() noexcept {
  return installed_receiver.load(std::memory_order_acquire) != nullptr;
}

void emit_event(EventLevel level, std::string_view target, std::string_view message,
                std::initializer_list<EventField> fields) noexcept {
  EventReceiver* receiver = installed_receiver.load(std::memory_order_acquire);
  if (receiver == nullptr) {
    return;
  }
  // The span views the initializer list, which lives only for this call.
  receiver->receive(Event{level, target, message, std::span<const EventField>(fields)});
}

}  // namespace vesk
