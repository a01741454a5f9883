// Turns sheet_cycle_order_bench's JSON output into the Markdown table of bench/README.md: one
// line per sheet and order, one column per formula count, each "milliseconds (cycle check work
// per formula)", and the growth of the time from the smallest to the largest count as a power
// of the formulas.
//
//   build/sheet_cycle_order_bench --benchmark_out=out.json --benchmark_out_format=json
//   node bench/cycle_order_table.mjs out.json
import { readFileSync } from 'node:fs';

const path = process.argv[2];
if (!path) {
  console.error('usage: node cycle_order_table.mjs BENCHMARK_OUT.json');
  process.exit(2);
}
const lines = new Map();  // "sheet / order" -> Map(formulas -> cell text)
const times = new Map();  // "sheet / order" -> [[formulas, ms], ...]
const counts = new Set();
for (const b of JSON.parse(readFileSync(path, 'utf8')).benchmarks) {
  const [, sheet, order] = b.name.split('/');
  const key = `${sheet.replace('_', '-')} / ${order}`;
  if (!lines.has(key)) lines.set(key, new Map()), times.set(key, []);
  if (b.error_occurred) {
    lines.get(key).set(b.name, `error: ${b.error_message}`);
    continue;
  }
  const ms = b.time_unit === 'ms' ? b.real_time : b.real_time / 1e6;
  counts.add(b.formulas);
  times.get(key).push([b.formulas, ms]);
  const shown = ms >= 100 ? Math.round(ms).toLocaleString('en-US') : ms.toPrecision(2);
  const work = b.work_per_formula;
  const shownWork = work >= 100 ? Math.round(work).toLocaleString('en-US') : work.toPrecision(2);
  lines.get(key).set(b.formulas, `${shown} (${shownWork})`);
}
const sizes = [...counts].sort((a, b) => a - b);
console.log(`| sheet / order | ${sizes.map((n) => n.toLocaleString('en-US')).join(' | ')} | growth |`);
console.log(`|---|${sizes.map(() => '---:').join('|')}|---:|`);
for (const [key, cells] of lines) {
  const t = times.get(key).sort((a, b) => a[0] - b[0]);
  const growth =
    t.length > 1 ? `n^${(Math.log(t.at(-1)[1] / t[0][1]) / Math.log(t.at(-1)[0] / t[0][0])).toFixed(1)}` : '';
  console.log(`| ${key} | ${sizes.map((n) => cells.get(n) ?? '').join(' | ')} | ${growth} |`);
}
