#include "vesk/json/parse.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::json {
namespace {

// Builds the document with the library's own builder and keeps, beside it, the path of the value
// being read, so that a fault can say where it stands.
class PathTrackingBuilder {
 public:
  explicit PathTrackingBuilder(Json& root) : builder_(root, /*allow_exceptions=*/false) {}

  bool null() { return value(builder_.null()); }
  bool boolean(bool v) { return value(builder_.boolean(v)); }
  bool number_integer(Json::number_integer_t v) { return value(builder_.number_integer(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(builder_.number_unsigned(v)); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return value(builder_.number_float(v, s));
  }
  bool string(std::string& v) { return value(builder_.string(v)); }
  bool binary(Json::binary_t& v) { return value(builder_.binary(v)); }
  bool start_object(std::size_t n) {
    frames_.push_back({false, 0, {}});
    return builder_.start_object(n);
  }
  bool key(std::string& k) {
    frames_.back().key = k;
    return builder_.key(k);
  }
  bool end_object() {
    frames_.pop_back();
    return value(builder_.end_object());
  }
  bool start_array(std::size_t n) {
    frames_.push_back({true, 0, {}});
    return builder_.start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return value(builder_.end_array());
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string& token, const Exception& error) {
    failure_ = ParseFailure{false, error.what()};
    // Numbers the parser cannot hold (error 406) are the request's fault at a known place.
    if constexpr (std::is_same_v<Exception, nlohmann::detail::out_of_range>) {
      if (error.id == 406) {
        failure_ = ParseFailure{
            true, fmt::format("{}: {} is out of range for a number", path_text(), token)};
      }
    }
    return false;
  }

  const ParseFailure& failure() const { return failure_; }

 private:
  struct Frame {
    bool array = false;
    std::size_t index = 0;  // of the next element, in an array
    std::string key;        // of the current member, in an object
  };

  // A value just ended: the next one of its array comes at the next index.
  bool value(bool accepted) {
    if (!frames_.empty() && frames_.back().array) {
      ++frames_.back().index;
    }
    return accepted;
  }

  std::string path_text() const {
    std::string text;
    for (const Frame& frame : frames_) {
      if (frame.array) {
        text += fmt::format("[{}]", frame.index);
      } else {
        text += text.empty() ? "" : ".";
        text += frame.key;
      }
    }
    return text.empty() ? "the request" : text;
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  std::vector<Frame> frames_;
  ParseFailure failure_;
};

}  // namespace

std::expected<Json, ParseFailure> parse_document(std::string_view text) {
  Json root;
  PathTrackingBuilder builder(root);
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true)) {
    return std::unexpected(builder.failure());
  }
  return root;
}

}  // namespace vesk::json
