#!/usr/bin/env bash
# Renders the compile report of a small encoder compile in headless Chromium: the page must log
# no console message (it carries no script, so any message is a fault), and every section must
# be in the rendered document with drawn content. A page with a planted script error proves the
# console check sees errors. Exits 77 (skipped) only when Chromium is not installed.
set -u

vesk="$1"
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "SKIPPED: chromium is not installed (scripts/ensure-packages.sh installs it)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $1"
  failures=$((failures + 1))
}

# render PAGE: the rendered DOM in PAGE.dom, the browser's log in PAGE.log.
render() {
  timeout 120 "$browser" --headless --disable-gpu --no-sandbox --no-first-run \
    --user-data-dir="$work/profile" --enable-logging=stderr --v=0 --virtual-time-budget=2000 \
    --dump-dom "file://$1" >"$1.dom" 2>"$1.log"
}
console_messages() {
  grep -E 'CONSOLE|Uncaught' "$1.log"
}

printf '<!DOCTYPE html><html><body><p>x</p><script>no_such_function();</script></body></html>' \
  >"$work/planted.html"
render "$work/planted.html"
console_messages "$work/planted.html" >/dev/null || fail "a planted script error is not seen"

"$vesk" encoder --config '{"sequence": 32, "hidden": 64, "heads": 4, "feed_forward": 256,
  "layers": 2, "tile_count": 64}' --html "$work/report.html" >/dev/null ||
  fail "vesk encoder --html exits non-zero"
render "$work/report.html" || fail "chromium exits non-zero on the report"
if console_messages "$work/report.html"; then
  fail "the report logs console messages"
fi

# Each section by id, and what it must hold once drawn: (section, element, class, least count).
python3 - "$work/report.html.dom" <<'EOF' || failures=$((failures + 1))
import sys
from html.parser import HTMLParser

class Sections(HTMLParser):
    def __init__(self):
        super().__init__()
        self.stack = []  # the id of the enclosing section of each open section tag
        self.counts = {}

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "section":
            self.stack.append(attrs.get("id", ""))
            self.counts.setdefault(self.stack[-1], {})
        elif self.stack:
            key = (tag, attrs.get("class") or "")
            section = self.counts[self.stack[-1]]
            section[key] = section.get(key, 0) + 1

    def handle_endtag(self, tag):
        if tag == "section" and self.stack:
            self.stack.pop()

parser = Sections()
parser.feed(open(sys.argv[1], encoding="utf-8").read())
expected = [
    ("summary", "tr", "", 5),
    ("encoder", "tr", "", 4),
    ("live", "polyline", "series", 3),
    ("heat", "rect", "tile", 64),
    ("exchange", "rect", "bar", 2),
    ("exchange", "rect", "bar worst", 1),
    ("timelines", "rect", "send", 1),
    ("timelines", "rect", "receive", 1),
    ("memory", "rect", "allocation home", 1),
]
bad = 0
for section, tag, css_class, least in expected:
    found = parser.counts.get(section)
    if found is None:
        print(f"FAILED: no section {section}")
        bad += 1
        continue
    count = found.get((tag, css_class), 0)
    if count < least:
        print(f"FAILED: section {section} draws {count} {tag}.{css_class}, expected {least} or more")
        bad += 1
sys.exit(1 if bad else 0)
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
