#!/usr/bin/env bash
# The vesk program end to end: answers on standard output, problems on standard error, and the
# exit status of each kind of input. Usage: vesk_cli_test.sh PATH_TO_VESK
set -uo pipefail
vesk=$1
failures=0

check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1"
    echo "  expected: $2"
    echo "  actual:   $3"
    failures=$((failures + 1))
  fi
}

contains() {  # contains WHAT NEEDLE HAYSTACK
  case "$3" in
    *"$2"*) ;;
    *) echo "FAILED: $1: no \"$2\" in:"; echo "$3"; failures=$((failures + 1)) ;;
  esac
}

out=$(echo '{"call":"kelda_logical_to_physical","args":{"logical":45}}' | "$vesk" call)
check "one request, one answer" '{"result":1410}' "$out"

out=$(echo '[{"call":"kelda_logical_to_physical","args":{"logical":0}},{"call":"DType::size","args":{"dtype":"F32"}}]' | "$vesk" call)
check "an array of requests, answers in order" '[{"result":0},{"result":4}]' "$out"

err=$(echo '[{"call":"gelu","args":{"value":0}},{"call":"no_such_call"}]' | "$vesk" call 2>&1 >/dev/null)
check "an unknown call exits 1" 1 "$?"
contains "an unknown call names the request and lists the known calls" \
  'request 1: unknown call "no_such_call"; known calls: ' "$err"

err=$(echo '{"call":"gelu","args":{"value":"x"}}' | "$vesk" call 2>&1 >/dev/null)
check "a wrong argument exits 1" 1 "$?"
check "a wrong argument is named by path" \
  'vesk call: args.value: expected a number, found a string' "$err"

echo '{"call":' | "$vesk" call >/dev/null 2>&1
check "input that is not JSON exits 1" 1 "$?"

out=$(echo '{"call":"gelu","args":{"value":1e400}}' | "$vesk" call 2>/dev/null)
check "a number out of range exits 1" 1 "$?"
check "a number out of range is a request error named by path" \
  '{"error":{"kind":"Request","message":"args.value: 1e400 is out of range for a number","display":"invalid request: args.value: 1e400 is out of range for a number"}}' "$out"

"$vesk" frobnicate >/dev/null 2>&1
check "an unknown command exits 2" 2 "$?"

for command in call summary; do
  out=$("$vesk" "$command" --help)
  check "$command --help exits 0" 0 "$?"
  contains "$command --help shows an example" "example" "$out"
done

graph=$(echo '{"call":"encoder_graph","args":{"config":{"sequence":32,"hidden":64,"heads":4,"feed_forward":256}}}' | "$vesk" call)
graph=${graph#'{"result":'}
graph=${graph%'}'}
options=$(echo '{"call":"CompilerOptions::default"}' | "$vesk" call)
options=${options#'{"result":'}
options=${options%'}'}
out=$(echo "{\"call\":\"compile\",\"args\":{\"graph\":$graph,\"options\":$options}}" | "$vesk" call | "$vesk" summary)
check "the encoder schedule is summarised" 0 "$?"
contains "the summary counts the tiles" "tiles                 64" "$out"
contains "the summary lowers on the Kelda board" "exchange on Kelda     " "$out"

echo '{"result": 1}' | "$vesk" summary >/dev/null 2>&1
check "a summary without a schedule exits 1" 1 "$?"

# A small encoder through the options, its schedule written for summary; then wrong command lines.
dir=$(mktemp -d)
out=$("$vesk" encoder --config '{"sequence":32,"hidden":64,"heads":2,"feed_forward":128}' \
  --layers 2 --tiles 8 --dtype F16F8Weights --json -o "$dir/schedule.json")
check "a small encoder plans, validates and lowers" 0 "$?"
contains "the report is JSON with the per-layer figures" '"per_layer": [' "$out"
contains "the JSON report names the packing used" '"packing": "Specified"' "$out"
contains "the epsilon note is in the report" 'below the kernels'"'"' step of 2^-30' "$out"
contains "the written schedule summarises" 'live peak per tile    min ' \
  "$("$vesk" summary "$dir/schedule.json")"
rm -rf "$dir"
out=$("$vesk" encoder --config '{"sequence":32,"hidden":64,"heads":2,"feed_forward":128}' \
  --layers 2 --tiles 8 --packing packed)
check "a packed encoder plans, validates and lowers" 0 "$?"
contains "the table names the packing beside the bound and ratio" '×; Packed lowering)' "$out"
err=$("$vesk" encoder --preset bert-base --packing tight 2>&1 >/dev/null)
check "an unknown packing exits 2" 2 "$?"
contains "an unknown packing is named" '--packing expects specified or packed, not tight' "$err"
"$vesk" encoder --preset bert-huge >/dev/null 2>&1
check "an unknown preset exits 2" 2 "$?"
err=$("$vesk" encoder --config '{"heads":"twelve"}' 2>&1 >/dev/null)
check "an unreadable model exits 1" 1 "$?"
check "an unreadable model is named by path" \
  'vesk encoder: heads: expected a 16-bit unsigned integer, found a string' "$err"
err=$("$vesk" encoder --preset bert-base --config '{}' 2>&1 >/dev/null)
contains "two models are refused" 'choose exactly one of --preset, --hf-config and --config' "$err"
err=$("$vesk" encoder --config '{"sequence":32,"hidden":256,"heads":4,"feed_forward":1024}' \
  --layers 8 --tiles 8 2>&1 >/dev/null)
check "a model that does not fit exits 1" 1 "$?"
contains "a model that does not fit names the layer and step" \
  'vesk encoder: SRAM allocation failed: layer 3 feed-forward up GEMM does not fit: tile ' "$err"

out=$("$vesk" call --describe compile)
check "--describe succeeds" 0 "$?"
contains "--describe gives each argument its type and default" \
  'options: CompilerOptions, optional (default {"tile_count":64,' "$out"
err=$("$vesk" call --describe no_such_call 2>&1 >/dev/null)
check "--describe of an unknown call exits 1" 1 "$?"
contains "--describe of an unknown call lists the known calls" 'unknown call "no_such_call"' "$err"
"$vesk" call --describe >/dev/null 2>&1
check "--describe without a name is a usage error" 2 "$?"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
