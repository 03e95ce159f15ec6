#!/usr/bin/env bash
# The app in the browser beside the native app, in one run (make bench):
#  - the full redraw of 10,000 strokes: the WebAssembly build (run by node, the browser's
#    JavaScript engine) against the native build, on the same strokes, with the pictures'
#    checksums, which must agree; at 1 pixel a point and at 3, a phone's backing scale;
#  - page load to the first frame of a 10,000-stroke canvas in headless chromium as a phone,
#    against the Qt app's launch with the same history;
#  - the compressed size of what the page loads.
# Figures as ratios (target: at most 2 for both) and bytes (target: under 1 MB); JSON in
# BUILD/bench/web.json.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
web_build="$root/build-web"
out="$build/bench"
mkdir -p "$out"

native=$("$build/bench-bin/kelvaro-redraw")
wasm=$(node "$web_build/bench-bin/kelvaro-redraw.js")
native3=$("$build/bench-bin/kelvaro-redraw" --scale 3)
wasm3=$(node "$web_build/bench-bin/kelvaro-redraw.js" --scale 3)
load=$(node "$root/bench/web-load.mjs" "$build" "$web_build")

node - "$native" "$wasm" "$load" "$out/web.json" "$native3" "$wasm3" <<'JS'
const [native, wasm, load, file, native3, wasm3] = process.argv.slice(2);
const n = JSON.parse(native), w = JSON.parse(wasm), l = JSON.parse(load);
const n3 = JSON.parse(native3), w3 = JSON.parse(wasm3);
const result = {
  redraw: {strokes: n.strokes, native_ms: n.best_ms, wasm_ms: w.best_ms,
           ratio: w.best_ms / n.best_ms, same_pixels: n.checksum === w.checksum},
  redraw_scale3: {strokes: n3.strokes, native_ms: n3.best_ms, wasm_ms: w3.best_ms,
                  ratio: w3.best_ms / n3.best_ms, same_pixels: n3.checksum === w3.checksum},
  load: l,
};
require('fs').writeFileSync(file, JSON.stringify(result, null, 2) + '\n');
const f = (x) => x.toFixed(1);
console.log(`full redraw of ${n.strokes} strokes: native ${f(n.best_ms)} ms, WebAssembly ` +
            `${f(w.best_ms)} ms, ratio ${w.best_ms / n.best_ms >= 0 ? (w.best_ms / n.best_ms).toFixed(2) : '?'} ` +
            `(target <= 2), same pixels: ${n.checksum === w.checksum}`);
console.log(`full redraw of ${n3.strokes} strokes at scale 3: native ${f(n3.best_ms)} ms, ` +
            `WebAssembly ${f(w3.best_ms)} ms, ratio ${(w3.best_ms / n3.best_ms).toFixed(2)} ` +
            `(target <= 2), same pixels: ${n3.checksum === w3.checksum}`);
console.log(`first frame of a ${l.strokes}-stroke canvas: Qt launch ` +
            `${f(Math.min(...l.native_launch_ms))} ms, page load ` +
            `${f(Math.min(...l.page_first_frame_ms))} ms, ratio ${l.load_ratio.toFixed(2)} (target <= 2)`);
console.log(`what the page loads: ${l.page_bytes} bytes, ${l.page_gzip_bytes} compressed ` +
            `(target < 1 MB)`);
if (n.checksum !== w.checksum || n3.checksum !== w3.checksum) process.exit(1);
JS
