// A small writer of SVG documents for the driver's pictures: rectangles, lines and text in user
// units, each optionally carrying a hover title. It escapes every text it is given, so what it
// writes is always well-formed XML.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::driver {

// How a shape is painted; colours are SVG colour texts ("#1f77b4", "none").
struct Paint {
  std::string_view fill = "none";
  // 1 is opaque; below 1 the shapes underneath show through.
  double fill_opacity = 1.0;
  std::string_view stroke = "none";
  double stroke_width = 1.0;
  bool dashed = false;
};

enum class Anchor { Start, Middle, End };

class SvgWriter {
 public:
  // Opens a document of `width` × `height` user units, with a white background.
  SvgWriter(double width, double height);

  // A rectangle; `css_class` (may be empty) lets tests and style sheets find it.
  void rect(double x, double y, double width, double height, const Paint& paint,
            std::string_view css_class = {}, std::string_view title = {});
  void line(double x1, double y1, double x2, double y2, const Paint& paint);
  // An open path through `points` (x, y), in order.
  void polyline(std::span<const std::pair<double, double>> points, const Paint& paint,
                std::string_view css_class = {});
  // Shapes between `begin_link` and `end_link` follow `href` when clicked.
  void begin_link(std::string_view href);
  void end_link();
  // Text whose baseline starts, centres or ends at (x, y).
  void text(double x, double y, std::string_view content, double size = 12,
            Anchor anchor = Anchor::Start, std::string_view fill = "#222222", bool bold = false);
  // Text turned a quarter anticlockwise about (x, y), for vertical axis labels.
  void vertical_text(double x, double y, std::string_view content, double size = 12);

  // The finished document; the writer stays usable only for reading afterwards.
  std::string finish();

 private:
  std::string out_;
};

// XML text with &, <, >, " and ' replaced by their entities.
std::string xml_escape(std::string_view text);

// The width of `text` drawn at `size` in the sans-serif face, estimated generously enough that a
// label judged to fit does fit.
double text_width(std::string_view text, double size);

}  // namespace vesk::driver
