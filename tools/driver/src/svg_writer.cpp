/*
 * Builds an SVG document as one growing string. The constructor writes the XML declaration, the
 * root element and a white background rectangle, and each drawing call then appends one element.
 * `finish` closes the root and hands the string over. Every coordinate goes through `number`, so
 * the same drawing always gives the same text. Caller text in content and in class, title or href
 * attributes goes through `xml_escape`. Calls made between `begin_link` and `end_link` nest inside
 * one anchor element, so the caller must pair them.
 */
#include "svg_writer.hpp"

#include <fmt/format.h>

namespace vesk::driver {
namespace {

// Coordinates to a tenth of a unit: enough for any screen, and the same text on every run.
std::string number(double value) {
  // Rounds to one decimal place, then drops a trailing ".0": 2.46 gives "2.5", and 12.04 gives
  // "12.0" and then "12".
  std::string text = fmt::format("{:.1f}", value);
  if (text.ends_with(".0")) {
    text.resize(text.size() - 2);
  }
  // A small negative such as -0.04 formats as "-0.0" and trims to "-0"; mapping it to "0" keeps a
  // rounding residue from showing a sign.
  return text == "-0" ? "0" : text;
}

void append_paint(std::string& out, const Paint& paint) {
  out += fmt::format(R"( fill="{}" stroke="{}")", paint.fill, paint.stroke);
  // Opacity 1 or more is left out, because SVG already draws fills opaque by default.
  if (paint.fill_opacity < 1.0) {
    out += fmt::format(R"( fill-opacity="{}")", number(paint.fill_opacity));
  }
  // A stroke width is written only when there is a stroke to draw it with.
  if (paint.stroke != "none") {
    out += fmt::format(R"( stroke-width="{}")", number(paint.stroke_width));
  }
  if (paint.dashed) {
    out += R"( stroke-dasharray="4 2")";
  }
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string escaped;
  // The result is at least as long as the input, and grows only where an entity replaces a
  // character.
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

double text_width(std::string_view text, double size) {
  // Sans-serif digits and lower-case letters average a little over half the font size.
  return static_cast<double>(text.size()) * size * 0.62;
}

// Width and height serve as both the size and the viewBox, so one user unit maps to one unit of
// the drawn size.
SvgWriter::SvgWriter(double width, double height) {
  out_ = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"DejaVu Sans, Arial, sans-serif\">\n"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" fill=\"white\"/>\n",
      number(width), number(height));
}

void SvgWriter::rect(double x, double y, double width, double height, const Paint& paint,
                     std::string_view css_class, std::string_view title) {
  out_ += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}")", number(x), number(y),
                      number(width), number(height));
  if (!css_class.empty()) {
    out_ += fmt::format(R"( class="{}")", xml_escape(css_class));
  }
  append_paint(out_, paint);
  // With a title the rect cannot self-close, because the title is a child element, which viewers
  // show on hover.
  if (title.empty()) {
    out_ += "/>\n";
  } else {
    out_ += fmt::format("><title>{}</title></rect>\n", xml_escape(title));
  }
}

void SvgWriter::line(double x1, double y1, double x2, double y2, const Paint& paint) {
  out_ += fmt::format(R"(<line x1="{}" y1="{}" x2="{}" y2="{}")", number(x1), number(y1),
                      number(x2), number(y2));
  append_paint(out_, paint);
  out_ += "/>\n";
}

void SvgWriter::polyline(std::span<const std::pair<double, double>> points, const Paint& paint,
                         std::string_view css_class) {
  out_ += R"(<polyline points=")";
  for (const auto& [x, y] : points) {
    // Each point is followed by a space, so (0,0),(10,5) gives "0,0 10,5 " with a trailing space.
    out_ += fmt::format("{},{} ", number(x), number(y));
  }
  out_ += '"';
  if (!css_class.empty()) {
    out_ += fmt::format(R"( class="{}")", xml_escape(css_class));
  }
  append_paint(out_, paint);
  out_ += "/>\n";
}

void SvgWriter::begin_link(std::string_view href) {
  out_ += fmt::format(R"(<a href="{}">)", xml_escape(href));
}

void SvgWriter::end_link() {
  out_ += "</a>\n";
}

void SvgWriter::text(double x, double y, std::string_view content, double size, Anchor anchor,
                     std::string_view fill, bool bold) {
  const std::string_view anchor_name = anchor == Anchor::Start    ? "start"
                                       : anchor == Anchor::Middle ? "middle"
                                                                  : "end";
  out_ += fmt::format(R"(<text x="{}" y="{}" font-size="{}" text-anchor="{}" fill="{}")", number(x),
                      number(y), number(size), anchor_name, fill);
  if (bold) {
    out_ += R"( font-weight="bold")";
  }
  out_ += fmt::format(">{}</text>\n", xml_escape(content));
}

void SvgWriter::vertical_text(double x, double y, std::string_view content, double size) {
  // The text sits at the origin, and the transform applies rotate before translate. It therefore
  // turns about its own anchor and then moves to (x, y), and the middle anchor centres the label
  // on that point.
  out_ +=
      fmt::format(R"svg(<text x="0" y="0" font-size="{}" text-anchor="middle" fill="#222222" )svg"
                  R"svg(transform="translate({} {}) rotate(-90)">{}</text>)svg"
                  "\n",
                  number(size), number(x), number(y), xml_escape(content));
}

std::string SvgWriter::finish() {
  out_ += "</svg>\n";
  // The returned string takes ownership of the document, and `out_` is left valid but unspecified.
  return std::move(out_);
}

}  // namespace vesk::driver
