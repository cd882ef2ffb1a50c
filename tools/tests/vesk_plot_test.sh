#!/usr/bin/env bash
# vesk plot end to end: every view of a small schedule and of the encoder schedule is well-formed
# XML (read by xmllint, a real XML parser), holds one box per allocation or tile with the
# schedule's numbers, and lands in the -o file; a wrong command line exits 2, a view that cannot
# be drawn exits 1. Usage: vesk_plot_test.sh PATH_TO_VESK
set -uo pipefail
vesk=$1
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! command -v xmllint >/dev/null; then
  echo "FAILED: xmllint is missing (package libxml2-utils; scripts/ensure-packages.sh installs it)"
  exit 1
fi

check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1"
    echo "  expected: $2"
    echo "  actual:   $3"
    failures=$((failures + 1))
  fi
}

contains() {  # contains WHAT NEEDLE FILE
  if ! grep -qF -- "$2" "$3"; then
    echo "FAILED: $1: no \"$2\" in $3"
    failures=$((failures + 1))
  fi
}

well_formed() {  # well_formed WHAT FILE
  if ! xmllint --noout "$2"; then
    echo "FAILED: $1 is not well-formed XML"
    failures=$((failures + 1))
  fi
}

# Tile 0 sends tensor 0 (64 bytes) to tile 1, which holds it in staging during phase 0, then a
# home block for tensor 1 and an alias of it.
cat >"$work/small.json" <<'JSON'
{"result": {"layouts": [], "tile_count": 4, "peak_sram": {"0": 100, "1": 300, "3": 200},
 "phases": [{"kind": "Exchange", "transfers": [{"source_tile": 0, "destination_tile": 1, "tensor": 0, "bytes": 64}]},
            {"kind": "Compute", "op": 0, "commands": []}],
 "allocations": [
  {"tensor": 0, "tile": 0, "address": 360448, "size": 64, "live_from": 0, "live_until": 18446744073709551615, "kind": {"kind": "Home"}},
  {"tensor": 0, "tile": 1, "address": 327680, "size": 64, "live_from": 0, "live_until": 1, "kind": {"kind": "ExchangeStaging", "phase": 0}},
  {"tensor": 1, "tile": 1, "address": 360448, "size": 32, "live_from": 1, "live_until": 18446744073709551615, "kind": {"kind": "Home"}},
  {"tensor": 2, "tile": 1, "address": 360448, "size": 16, "live_from": 1, "live_until": 18446744073709551615, "kind": {"kind": "HomeAlias", "source": 1}}]}}
JSON

"$vesk" plot --tile 1 -o "$work/tile.svg" "$work/small.json"
check "plot --tile exits 0" 0 "$?"
well_formed "the tile picture" "$work/tile.svg"
check "one box per allocation of tile 1" 3 "$(grep -c 'class="allocation' "$work/tile.svg")"
contains "the staging box gives its addresses and lifetime" \
  "<title>tensor 0 ExchangeStaging of phase 0, [0x50000, 0x50040) 64 bytes, phases [0, 1)</title>" "$work/tile.svg"
contains "the alias box names its source" \
  "<title>tensor 2 HomeAlias of tensor 1, [0x58000, 0x58010) 16 bytes, phases [1, open end)</title>" "$work/tile.svg"

"$vesk" plot --heat "$work/small.json" >"$work/heat.svg"
check "plot --heat to standard output exits 0" 0 "$?"
well_formed "the heat picture" "$work/heat.svg"
check "one cell per tile" 4 "$(grep -c 'class="tile"' "$work/heat.svg")"
contains "the legend gives the spread of live peaks" "min 0, median 64, max 64 bytes over 3 tiles" "$work/heat.svg"

"$vesk" plot --exchange 0 -o "$work/exchange.svg" <"$work/small.json"
check "plot --exchange exits 0" 0 "$?"
well_formed "the exchange picture" "$work/exchange.svg"
contains "the title gives the epoch's cycles" "exchange phase 0 on Kelda: 186 cycles" "$work/exchange.svg"
contains "the send bar sits at the send word's cycles" \
  "<title>tile 0 sends tensor 0 (64 bytes) to tile 1, slot 0: cycles [140, 156)</title>" "$work/exchange.svg"

# The encoder schedule: every view parses.
graph=$(echo '{"call":"encoder_graph","args":{"config":{"sequence":32,"hidden":64,"heads":4,"feed_forward":256}}}' | "$vesk" call)
graph=${graph#'{"result":'}
graph=${graph%'}'}
options=$(echo '{"call":"CompilerOptions::default"}' | "$vesk" call)
options=${options#'{"result":'}
options=${options%'}'}
echo "{\"call\":\"compile\",\"args\":{\"graph\":$graph,\"options\":$options}}" | "$vesk" call >"$work/encoder.json"
for view in "--tile 0" "--tile 63 --full" "--heat" "--exchange 7" "--exchange 12"; do
  # shellcheck disable=SC2086
  "$vesk" plot $view -o "$work/encoder.svg" "$work/encoder.json"
  check "encoder plot $view exits 0" 0 "$?"
  well_formed "encoder plot $view" "$work/encoder.svg"
done

"$vesk" report -o "$work/report.html" "$work/small.json"
check "report exits 0" 0 "$?"
contains "the report draws the heat map" '<section id="heat">' "$work/report.html"
"$vesk" report <"$work/small.json" >"$work/report-stdout.html"
check "report to standard output exits 0" 0 "$?"
contains "the report holds the exchange phase's timeline" '<figure id="phase-0">' "$work/report-stdout.html"
echo '[1]' | "$vesk" report >/dev/null 2>&1
check "report without a schedule exits 1" 1 "$?"
"$vesk" report -o >/dev/null 2>&1
check "report -o without its value is a wrong command line" 2 "$?"

out=$("$vesk" plot --help)
check "plot --help exits 0" 0 "$?"
case "$out" in *example*) ;; *) echo "FAILED: plot --help shows no example"; failures=$((failures + 1)) ;; esac

for line in "" "--heat --tile 1" "--tile x" "--exchange -1" "--heat --unknown"; do
  # shellcheck disable=SC2086
  "$vesk" plot $line "$work/small.json" >/dev/null 2>&1
  check "plot $line is a wrong command line" 2 "$?"
done

for line in "--tile" "--heat -o"; do
  # shellcheck disable=SC2086
  "$vesk" plot $line </dev/null >/dev/null 2>&1
  check "plot $line without its value is a wrong command line" 2 "$?"
done

err=$("$vesk" plot --tile 4 "$work/small.json" 2>&1 >/dev/null)
check "a tile off the schedule exits 1" 1 "$?"
check "a tile off the schedule is named" "vesk plot: tile 4 is not a tile of the schedule (4 tiles)" "$err"
err=$("$vesk" plot --exchange 1 "$work/small.json" 2>&1 >/dev/null)
check "a compute phase exits 1" 1 "$?"
check "a compute phase is named" \
  "vesk plot: phase 1 is not an exchange phase of the schedule (2 phases); exchange phases: 0" "$err"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
