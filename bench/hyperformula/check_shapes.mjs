// Checks sheet_compute's output for a workbook of generate_shapes.mjs against hf_compute.mjs's:
//
//   node check_shapes.mjs SHEET_COMPUTE_OUT.json HYPERFORMULA_OUT.json CIRC READERS [MAX_LISTED]
//
// Exactly CIRC formula cells of sheet_compute's output must show #CIRC! (the cells on a cycle;
// HyperFormula shows its own error there, so they are not compared), and exactly READERS other
// formula cells may hold a value where HyperFormula shows #CYCLE! (cells that read a cycle:
// sheet_compute computes them from what they read, HyperFormula passes its error on). Every
// other cell must hold the same value on both sides (same_value.mjs), and a cell present on one
// side only is a mismatch. Prints one JSON line {cells, circ, readers, mismatches, listed: [...]};
// exits 1 when a count differs from the one given or any cell mismatches.
import { readFileSync } from 'node:fs';
import { compareCells } from './compare_cells.mjs';

const [ours, theirs, circText, readersText, maxListedText] = process.argv.slice(2);
const expectedCirc = Number(circText);
const expectedReaders = Number(readersText);
if (!ours || !theirs || !Number.isInteger(expectedCirc) || !Number.isInteger(expectedReaders)) {
  console.error(
    'usage: node check_shapes.mjs SHEET_COMPUTE_OUT.json HYPERFORMULA_OUT.json CIRC READERS [MAX_LISTED]',
  );
  process.exit(2);
}
const maxListed = Number(maxListedText ?? 20);

const left = JSON.parse(readFileSync(ours, 'utf8'));
const right = JSON.parse(readFileSync(theirs, 'utf8'));
const { cells, mismatches, listed, counted } = compareCells(left, right, {
  maxListed,
  setAside: (x, y) => {
    if (x?.f && x.val === '#CIRC!' && y) return 'circ';
    if (x?.f && y?.val === '#CYCLE!' && x.val !== '#CYCLE!') return 'readers';
    return null;
  },
});
const circ = counted.circ ?? 0;
const readers = counted.readers ?? 0;
console.log(JSON.stringify({ cells, circ, readers, mismatches, listed }));
process.exit(mismatches > 0 || circ !== expectedCirc || readers !== expectedReaders ? 1 : 0);
