// Writes one workbook of the rewrite and sheet-ring shapes as sheet_compute input JSON, every
// sheet's cells listed in the order in which they are entered:
//
//   node generate_shapes.mjs SHAPE SIZE OUT.json
//   node generate_shapes.mjs --list        (the shapes with their default sizes, one JSON line)
//
// sheet_compute inserts every sheet first and then enters the sheets' cells sheet by sheet in the
// order of their names' bytes (S001, S002, ...), each sheet's cells in input order; a cell listed
// again is entered again (the later entry replaces the earlier one, as a user's rewrite would).
// The input cannot interleave the cells of two sheets, so "shuffled" shuffles the cells of each
// sheet. Every sheet is 26 columns by 100 rows; row 1 holds the numbers 1 to 26 in A to Z and is
// entered first; in the formulas below `r` is the formula's row, `c` its column (A = 0), 'next'
// the following sheet in a ring (the last sheet's next is the first).
//
// One sheet, a cycle of two rewritten (SIZE = formulas below row 1, at most 2,548):
//   rewrite-0, rewrite-30, rewrite-300
//       SIZE cells =SUM($A$1:$Z$<r-1>)-c row by row from A2, then Z100 =Y100 and Y100 =Z100
//       (a cycle of two), then K more entries of Y100, =Z100+1 ... =Z100+K (K = 0, 30, 300);
//   rewrite-every-10th
//       Z100 =Y100 and Y100 =Z100 first, then the SIZE formulas row by row with an entry of Y100
//       (=Z100+1, =Z100+2, ...) after every 10th of them;
//   rewrite-each-shuffled
//       as rewrite-every-10th, the formulas shuffled and Y100 entered after every one of them.
// Sheets in a ring (SIZE = formulas per sheet below row 1, at most 2,574, taken row by row from
// A2; for ring400-small the number of sheets):
//   ring10-rows, ring10-columns, ring10-full (row by row)
//       10 sheets of =SUM($A$1:$Z$<r-1>)+SUM('next'!$A$1:$Z$<r-1>)-c: no cycle of cells, but
//       every sheet reaches itself through the others; entered sheet by sheet, row by row or
//       column by column (top to bottom);
//   ring2-reversed
//       2 sheets of the same, the ring running against the entry order (each sheet's next is the
//       sheet entered before it; with two sheets that is the same workbook as the forward ring);
//   ring2-closed-shuffled
//       2 sheets of the same, and S001!A1 =SUM($A$2:$Z$100) instead of a number: one cycle
//       through every formula but those on S002's lowest formula row (which read it); formulas
//       shuffled, A1 among S001's;
//   ring5-cells-shuffled
//       5 sheets of the same, each formula also adding 'next'!<its own address>: every address
//       a cycle of 5 cells; shuffled;
//   ring10-three-rows-shuffled
//       10 sheets of =SUM($A$<max(r-3,1)>:$Z$<r-1>)+SUM('next'!$A$<max(r-3,1)>:$Z$<r-1>)-c (the
//       three rows above, here and on the next sheet; no cycle of cells); shuffled;
//   ring400-small
//       SIZE sheets (default 400) of 52 formulas, A2:Z3 row by row, reading the rows above and
//       the other row of both neighbours ('previous' the sheet before in the ring): row 2
//       =SUM($A$1:$Z$1)+SUM('previous'!$A$3:$Z$3)+SUM('next'!$A$3:$Z$3)-c, row 3
//       =SUM($A$1:$Z$2)+SUM('previous'!$A$2:$Z$2)+SUM('next'!$A$2:$Z$2)-c: one cycle through
//       all of them.
//
// Shuffles use generate.mjs's seeded generator (seed SHAPES_SEED): the same arguments always give
// the same bytes. Prints one JSON line: the shape, size, sheets, formulas (in the final
// workbook), entries (formula entries made, rewrites included), covered (the cells all entries'
// references cover, summed over the entries: the work a dependency structure has to take in),
// circ (the formula cells on a cycle, which sheet_compute shows as #CIRC!) and readers (the
// formula cells off any cycle that read one: sheet_compute computes them from what they read,
// skipping #CIRC! cells in sums, HyperFormula shows its cycle error).
import { writeFileSync } from 'node:fs';
import { COLUMNS, ROWS, makeRandom, sheetName } from './generate.mjs';

export const SHAPES_SEED = 0x5a9e;
const BELOW_ROW_1 = COLUMNS * (ROWS - 1);  // 2,574
const ABOVE_ROW_100 = COLUMNS * (ROWS - 2);  // 2,548

const letter = (column) => String.fromCharCode(65 + column);
const address = (column, row) => `${letter(column)}${row + 1}`;

function numbers(fromColumn = 0) {
  const cells = [];
  for (let col = fromColumn; col < COLUMNS; ++col) cells.push({ col, row: 0, val: String(col + 1) });
  return cells;
}

function shuffled(list, random) {
  const out = [...list];
  for (let i = out.length - 1; i > 0; --i) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

// The first n cells below row 1, row by row: {col, row} with row 0-based (so `row` is also the
// 1-based number of the row above).
function placesRowByRow(n) {
  const places = [];
  for (let i = 0; i < n; ++i) places.push({ col: i % COLUMNS, row: 1 + Math.floor(i / COLUMNS) });
  return places;
}

function checkSize(size, most, what) {
  if (!Number.isInteger(size) || size < 1 || size > most) {
    throw new Error(`${what} must be 1 to ${most}, not ${size}`);
  }
}

// One sheet with a cycle of two (Y100, Z100) and rewrites of Y100.
function rewriteShape({ rewrites, mode }) {
  return (size) => {
    checkSize(size, ABOVE_ROW_100, 'formulas');
    let covered = 0;
    let entries = 0;
    const formula = ({ col, row }) => {
      covered += COLUMNS * row;
      ++entries;
      return { col, row, val: `=SUM($A$1:$Z$${row})-${col}` };
    };
    let rewrite = 0;
    const y100 = () => {
      ++covered, ++entries;
      return { col: 24, row: 99, val: rewrite === 0 ? '=Z100' : `=Z100+${rewrite}` };
    };
    const z100 = () => {
      ++covered, ++entries;
      return { col: 25, row: 99, val: '=Y100' };
    };
    const cells = numbers();
    const places = placesRowByRow(size);
    if (mode === 'after') {
      for (const p of places) cells.push(formula(p));
      cells.push(z100(), y100());
      for (rewrite = 1; rewrite <= rewrites; ++rewrite) cells.push(y100());
    } else {
      cells.push(z100(), y100());
      const order = mode === 'shuffled' ? shuffled(places, makeRandom(SHAPES_SEED)) : places;
      const every = mode === 'shuffled' ? 1 : 10;
      order.forEach((p, i) => {
        cells.push(formula(p));
        if ((i + 1) % every === 0) {
          ++rewrite;
          cells.push(y100());
        }
      });
    }
    return { sheets: [cells], formulas: size + 2, entries, covered, circ: 2, readers: 0 };
  };
}

// Sheets in a ring, each holding `perSheet` formulas made by `text(place, next)`.
function ringShape({ sheets, kind, order = 'rows', reversed = false, closed = false, small = false }) {
  return (size) => {
    const count = small ? size : sheets;
    if (small) checkSize(size, 10000, 'sheets');
    else checkSize(size, BELOW_ROW_1, 'formulas per sheet');
    const perSheet = small ? 2 * COLUMNS : size;
    const random = makeRandom(SHAPES_SEED);
    let covered = 0;
    let formulas = 0;
    const out = [];
    for (let s = 0; s < count; ++s) {
      const next = `'${sheetName(reversed ? (s + count - 1) % count : (s + 1) % count)}'`;
      const previous = `'${sheetName(reversed ? (s + 1) % count : (s + count - 1) % count)}'`;
      const entered = placesRowByRow(perSheet).map(({ col, row }) => {
        let val;
        if (kind === 'small') {
          const other = row === 1 ? 3 : 2;
          const neighbours = [previous, next].map((sheet) => `SUM(${sheet}!$A$${other}:$Z$${other})`);
          val = `=SUM($A$1:$Z$${row})+${neighbours.join('+')}-${col}`;
          covered += COLUMNS * row + 2 * COLUMNS;
        } else {
          const top = kind === 'three' ? Math.max(row - 2, 1) : 1;
          val = `=SUM($A$${top}:$Z$${row})+SUM(${next}!$A$${top}:$Z$${row})-${col}`;
          covered += 2 * COLUMNS * (row - top + 1);
          if (kind === 'cells') {
            val += `+${next}!${address(col, row)}`;
            covered += 1;
          }
        }
        return { col, row, val };
      });
      const closing = closed && s === 0;
      if (closing) {
        entered.push({ col: 0, row: 0, val: '=SUM($A$2:$Z$100)' });
        covered += BELOW_ROW_1;
      }
      formulas += entered.length;
      let cells = entered;
      if (order === 'columns') cells = [...cells].sort((a, b) => a.col - b.col || a.row - b.row);
      if (order === 'shuffled') cells = shuffled(cells, random);
      out.push([...numbers(closing ? 1 : 0), ...cells]);
    }
    // On a cycle: every formula of the cell and small rings. In the closed ring, S001!A1 reads
    // every formula of S001, and those read S002 down to the row above S001's lowest formula;
    // S002's formulas on that row read the cycle without being on it.
    let circ = kind === 'cells' || kind === 'small' ? formulas : 0;
    let readers = 0;
    if (closed) {
      const lowest = Math.floor((perSheet - 1) / COLUMNS) + 1;
      readers = perSheet - (lowest - 1) * COLUMNS;
      circ = formulas - readers;
    }
    return { sheets: out, formulas, entries: formulas, covered, circ, readers };
  };
}

// Each shape: what builds it, its default sizes (the last the workbook the numbers are quoted
// for), and what its size counts.
export const SHAPES = {
  'rewrite-0': { sizes: [637, 1274, 2548], build: rewriteShape({ rewrites: 0, mode: 'after' }) },
  'rewrite-30': { sizes: [637, 1274, 2548], build: rewriteShape({ rewrites: 30, mode: 'after' }) },
  'rewrite-300': { sizes: [637, 1274, 2548], build: rewriteShape({ rewrites: 300, mode: 'after' }) },
  'rewrite-every-10th': { sizes: [637, 1274, 2548], build: rewriteShape({ mode: 'every' }) },
  'rewrite-each-shuffled': { sizes: [250, 500, 1000], build: rewriteShape({ mode: 'shuffled' }) },
  'ring10-rows': { sizes: [250, 500, 1000], build: ringShape({ sheets: 10, kind: 'sum' }) },
  'ring10-columns': {
    sizes: [250, 500, 1000],
    build: ringShape({ sheets: 10, kind: 'sum', order: 'columns' }),
  },
  'ring2-reversed': {
    sizes: [650, 1300, 2574],
    build: ringShape({ sheets: 2, kind: 'sum', reversed: true }),
  },
  'ring2-closed-shuffled': {
    sizes: [650, 1300, 2574],
    build: ringShape({ sheets: 2, kind: 'sum', order: 'shuffled', closed: true }),
  },
  'ring5-cells-shuffled': {
    sizes: [250, 500, 1000],
    build: ringShape({ sheets: 5, kind: 'cells', order: 'shuffled' }),
  },
  'ring10-three-rows-shuffled': {
    sizes: [250, 500, 1000],
    build: ringShape({ sheets: 10, kind: 'three', order: 'shuffled' }),
  },
  'ring10-full': { sizes: [650, 1300, 2574], build: ringShape({ sheets: 10, kind: 'sum' }) },
  'ring400-small': { sizes: [100, 200, 400], build: ringShape({ kind: 'small', small: true }) },
};

// The workbook as sheet_compute input text, and its summary.
export function shapeWorkbook(shape, size) {
  const chosen = SHAPES[shape];
  if (!chosen) throw new Error(`no shape ${shape}`);
  const { sheets, ...summary } = chosen.build(size);
  const parts = sheets.map((cells, s) => `${JSON.stringify(sheetName(s))}:${JSON.stringify({ cells })}`);
  return {
    text: `{"sheets":{${parts.join(',')}}}\n`,
    summary: { shape, size, sheets: sheets.length, ...summary },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [shape, sizeText, path] = process.argv.slice(2);
  if (shape === '--list') {
    console.log(JSON.stringify(Object.fromEntries(Object.entries(SHAPES).map(([k, v]) => [k, v.sizes]))));
    process.exit(0);
  }
  const size = Number(sizeText);
  if (!SHAPES[shape] || !path || !Number.isInteger(size)) {
    console.error(`usage: node generate_shapes.mjs ${Object.keys(SHAPES).join('|')} SIZE OUT.json`);
    process.exit(2);
  }
  const { text, summary } = shapeWorkbook(shape, size);
  writeFileSync(path, text);
  console.log(JSON.stringify(summary));
}
