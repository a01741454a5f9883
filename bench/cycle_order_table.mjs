// Turns sheet_cycle_order_bench's JSON output into the Markdown tables of bench/README.md, one per
// benchmark: one line per sheet (or workbook) and order, each cell "milliseconds (cycle check work
// per formula, or per write for BM_Rewrite)", and the growth of the time from the smallest to the
// largest size as a power of the size. BM_CycleOrder has one column per formula count; the others
// list their sizes in order, each cell naming its size (n formulas, or k rewrites at the end).
//
//   build/sheet_cycle_order_bench --benchmark_out=out.json --benchmark_out_format=json
//   node bench/cycle_order_table.mjs out.json
import { readFileSync } from 'node:fs';

const path = process.argv[2];
if (!path) {
  console.error('usage: node cycle_order_table.mjs BENCHMARK_OUT.json');
  process.exit(2);
}
const number = (x) => (x >= 100 ? Math.round(x).toLocaleString('en-US') : x.toPrecision(2));
const tables = new Map();  // benchmark -> Map("sheet / order" -> [{size, text, ms}])
for (const b of JSON.parse(readFileSync(path, 'utf8')).benchmarks) {
  const [bench, sheet, order, arg] = b.name.split('/');
  const rewrite = bench === 'BM_Rewrite';
  const key = rewrite ? sheet : `${sheet.replaceAll('_', '-')} / ${order}`;
  const [argName, argValue] = (rewrite ? order : arg).split(':');
  const size = bench === 'BM_CycleOrder' ? b.formulas : Number(argValue);
  if (!tables.has(bench)) tables.set(bench, new Map());
  const lines = tables.get(bench);
  if (!lines.has(key)) lines.set(key, []);
  if (b.error_occurred) {
    lines.get(key).push({ size, text: `error: ${b.error_message}` });
    continue;
  }
  const ms = b.time_unit === 'ms' ? b.real_time : b.real_time / 1e6;
  const work = b.work_per_formula ?? b.work_per_write;
  const named = bench === 'BM_CycleOrder' ? '' : `${argName}=${size.toLocaleString('en-US')}: `;
  lines.get(key).push({ size, ms, text: `${named}${number(ms)} (${number(work)})` });
}
for (const [bench, lines] of tables) {
  console.log(`${bench}:\n`);
  const fixed = bench === 'BM_CycleOrder';
  const sizes = fixed
    ? [...new Set([...lines.values()].flat().map((c) => c.size))].sort((a, b) => a - b)
    : [...Array(Math.max(...[...lines.values()].map((l) => l.length))).keys()];
  const head = fixed ? sizes.map((n) => n.toLocaleString('en-US')) : sizes.map((i) => `size ${i + 1}`);
  console.log(`| case | ${head.join(' | ')} | growth |`);
  console.log(`|---|${sizes.map(() => '---:').join('|')}|---:|`);
  for (const [key, cells] of lines) {
    cells.sort((a, b) => a.size - b.size);
    const t = cells.filter((c) => c.ms !== undefined && c.size > 0);
    const growth = t.length > 1
      ? `n^${(Math.log(t.at(-1).ms / t[0].ms) / Math.log(t.at(-1).size / t[0].size)).toFixed(1)}`
      : '';
    const shown = fixed
      ? sizes.map((n) => cells.find((c) => c.size === n)?.text ?? '')
      : sizes.map((i) => cells[i]?.text ?? '');
    console.log(`| ${key} | ${shown.join(' | ')} | ${growth} |`);
  }
  console.log('');
}
