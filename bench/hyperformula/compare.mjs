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
import { compareCells } from './compare_cells.mjs';

const [ours, theirs, maxListedText] = process.argv.slice(2);
if (!ours || !theirs) {
  console.error('usage: node compare.mjs SHEET_COMPUTE_OUT.json HYPERFORMULA_OUT.json [MAX_LISTED]');
  process.exit(2);
}
const maxListed = Number(maxListedText ?? 20);

const left = JSON.parse(readFileSync(ours, 'utf8'));
const right = JSON.parse(readFileSync(theirs, 'utf8'));
const { cells, mismatches, listed } = compareCells(left, right, { maxListed });
console.log(JSON.stringify({ cells, mismatches, listed }));
process.exit(mismatches > 0 ? 1 : 0);
