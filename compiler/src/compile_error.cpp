/*
 * Renders a compile error as text, prefixing its message by kind; exchange errors show the text of
 * their nested exchange error instead.
 */
#include "vesk/compiler/compile_error.hpp"

namespace vesk::compiler {

std::string CompileError::display() const {
  switch (kind) {
    case Kind::Graph:
      return "invalid graph: " + message;
    case Kind::Memory:
      return "SRAM allocation failed: " + message;
    case Kind::Exchange:
      return "exchange lowering failed: " + exchange.display();
  }
  // Reached for any kind the switch does not list, which shows the bare message.
  return message;
}

}  // namespace vesk::compiler
