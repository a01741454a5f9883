// Writes one sheet of range sums as sheet_compute input JSON, its cells listed in the order in
// which they are to be entered (sheet_compute writes a sheet's cells in input order):
//
//   node generate_order.mjs CASE OUT.json [FORMULAS]
//
// One sheet "S001" of 26 columns by 100 rows. Row 1 holds the numbers 1 to 26 in A to Z; the
// formulas fill the cells from row 2 on, row by row, until there are FORMULAS of them (default
// and most: 2,574, the whole sheet). CASE is one of:
//
//   acyclic-rows, acyclic-columns, acyclic-reversed, acyclic-shuffled
//       cell (c, r) holds =SUM($A$1:$Z$<r-1>)-c (the rows above it; no cycle), the formulas
//       written row by row, column by column (top to bottom), in reversed row order or shuffled;
//   cycle-first
//       A1 holds =SUM($A$2:$Z$100) and comes first, then B1:Z1, then cell (c, r) holds
//       =SUM($A$1:$<column c>$<r-1>) (a rectangle holding A1), row by row: all one cycle;
//   cycle-last-rows, cycle-last-shuffled
//       the acyclic sheet with A1 =SUM($A$2:$Z$100) written last: all one cycle.
//
// Shuffled orders come from generate.mjs's seeded generator (seed SHUFFLE_SEED): the same
// arguments always give the same bytes. Prints one JSON line: the case, the number of formulas
// (A1 counted when it holds one) and whether the sheet is cyclic.
import { writeFileSync } from 'node:fs';
import { COLUMNS, ROWS, makeRandom, sheetName } from './generate.mjs';

export const SHUFFLE_SEED = 0x0dde;
const MOST = COLUMNS * (ROWS - 1);
const A1_FORMULA = '=SUM($A$2:$Z$100)';

export const CASES = {
  'acyclic-rows': { formula: 'acyclic', order: 'rows', a1: 'number' },
  'acyclic-columns': { formula: 'acyclic', order: 'columns', a1: 'number' },
  'acyclic-reversed': { formula: 'acyclic', order: 'reversed', a1: 'number' },
  'acyclic-shuffled': { formula: 'acyclic', order: 'shuffled', a1: 'number' },
  'cycle-first': { formula: 'rectangle', order: 'rows', a1: 'first' },
  'cycle-last-rows': { formula: 'acyclic', order: 'rows', a1: 'last' },
  'cycle-last-shuffled': { formula: 'acyclic', order: 'shuffled', a1: 'last' },
};

const letter = (column) => String.fromCharCode(65 + column);

function formulaText(kind, column, row) {
  const above = row;  // the 1-based number of the row above the 0-based `row`
  if (kind === 'rectangle') return `=SUM($A$1:$${letter(column)}$${above})`;
  return `=SUM($A$1:$Z$${above})-${column}`;
}

function ordered(cells, order) {
  if (order === 'columns') return [...cells].sort((a, b) => a.col - b.col || a.row - b.row);
  if (order === 'reversed') return [...cells].reverse();
  if (order === 'shuffled') {
    const random = makeRandom(SHUFFLE_SEED);
    const out = [...cells];
    for (let i = out.length - 1; i > 0; --i) {
      const j = Math.floor(random() * (i + 1));
      [out[i], out[j]] = [out[j], out[i]];
    }
    return out;
  }
  return cells;
}

// The cells of the case in entry order.
export function caseCells(name, formulas = MOST) {
  const c = CASES[name];
  if (!c) throw new Error(`no case ${name}`);
  const placed = [];
  for (let i = 0; i < Math.min(formulas, MOST); ++i) {
    const col = i % COLUMNS;
    const row = 1 + Math.floor(i / COLUMNS);
    placed.push({ col, row, val: formulaText(c.formula, col, row) });
  }
  const numbers = [];
  for (let col = c.a1 === 'number' ? 0 : 1; col < COLUMNS; ++col) {
    numbers.push({ col, row: 0, val: String(col + 1) });
  }
  const a1 = { col: 0, row: 0, val: A1_FORMULA };
  const cells = [...numbers, ...ordered(placed, c.order)];
  if (c.a1 === 'first') cells.unshift(a1);
  if (c.a1 === 'last') cells.push(a1);
  return { cells, formulas: placed.length + (c.a1 === 'number' ? 0 : 1), cyclic: c.a1 !== 'number' };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [name, path, formulasText] = process.argv.slice(2);
  const formulas = Number(formulasText ?? MOST);
  if (!CASES[name] || !path || !Number.isInteger(formulas) || formulas < 1) {
    console.error(`usage: node generate_order.mjs ${Object.keys(CASES).join('|')} OUT.json [FORMULAS]`);
    process.exit(2);
  }
  const { cells, ...summary } = caseCells(name, formulas);
  writeFileSync(path, JSON.stringify({ sheets: { [sheetName(0)]: { cells } } }) + '\n');
  console.log(JSON.stringify({ case: name, ...summary }));
}
