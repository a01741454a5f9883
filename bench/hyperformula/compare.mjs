// Compares sheet_compute's output with hf_compute.mjs's output for the same input:
//
//   node compare.mjs SHEET_COMPUTE_OUT.json HYPERFORMULA_OUT.json [MAX_LISTED]
//
// Numbers agree when |a - b| <= 1e-9 * max(|a|, |b|), or both are below 1e-12 in magnitude (the
// same value up to cancellation noise); texts must be equal. Every cell present on one side only
// is a mismatch too. Prints one JSON line {cells, mismatches, listed: [...]}, each listed mismatch
// with its sheet, A1 address, sheet_compute's formula text and both values; exits 1 on any
// mismatch.
import { readFileSync } from 'node:fs';
import { sameValue } from './same_value.mjs';

const [ours, theirs, maxListedText] = process.argv.slice(2);
if (!ours || !theirs) {
  console.error('usage: node compare.mjs SHEET_COMPUTE_OUT.json HYPERFORMULA_OUT.json [MAX_LISTED]');
  process.exit(2);
}
const maxListed = Number(maxListedText ?? 20);

function a1(col, row) {
  let name = '';
  for (let c = col + 1; c > 0; c = Math.floor((c - 1) / 26)) {
    name = String.fromCharCode(65 + ((c - 1) % 26)) + name;
  }
  return name + (row + 1);
}

function byAddress(sheet) {
  const map = new Map();
  for (const cell of sheet?.cells ?? []) map.set(cell.row * 65536 + cell.col, cell);
  return map;
}

const left = JSON.parse(readFileSync(ours, 'utf8'));
const right = JSON.parse(readFileSync(theirs, 'utf8'));
const listed = [];
let cells = 0;
let mismatches = 0;
for (const name of new Set([...Object.keys(left), ...Object.keys(right)])) {
  const l = byAddress(left[name]);
  const r = byAddress(right[name]);
  for (const key of new Set([...l.keys(), ...r.keys()])) {
    ++cells;
    const x = l.get(key);
    const y = r.get(key);
    if (x && y && sameValue(x.val, y.val)) continue;
    ++mismatches;
    if (listed.length < maxListed) {
      const cell = x ?? y;
      listed.push({
        sheet: name,
        cell: a1(cell.col, cell.row),
        f: x?.f,
        sheet_compute: x ? x.val : '(missing)',
        hyperformula: y ? y.val : '(missing)',
      });
    }
  }
}
console.log(JSON.stringify({ cells, mismatches, listed }));
process.exit(mismatches > 0 ? 1 : 0);
