/*
 * Converts compile and exchange errors into JSON objects with the same three fields: kind, message
 * and display. A caller can branch on kind and show display. A compile error takes its kind from
 * its enum, and an exchange error is always tagged ExchangeError.
 */
#include "vesk/json/errors.hpp"

namespace vesk::json {
namespace {

Json error_object(std::string_view kind, std::string message, std::string display) {
  Json object = Json::object();
  object["kind"] = kind;
  object["message"] = std::move(message);
  object["display"] = std::move(display);
  return object;
}

}  // namespace

Json Codec<compiler::CompileError>::write(const compiler::CompileError& error) {
  using Kind = compiler::CompileError::Kind;
  switch (error.kind) {
    case Kind::Graph:
      return error_object("Graph", error.message, error.display());
    case Kind::Memory:
      return error_object("Memory", error.message, error.display());
    case Kind::Exchange:
      // Exchange failures keep their text in the nested exchange error, so that error's display
      // becomes the message.
      return error_object("Exchange", error.exchange.display(), error.display());
  }
  return error_object("Graph", error.message, error.display());
}

Json Codec<exchange::ExchangeError>::write(const exchange::ExchangeError& error) {
  return error_object("ExchangeError", error.display(), error.display());
}

}  // namespace vesk::json
