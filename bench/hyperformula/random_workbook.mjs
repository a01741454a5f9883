// Writes a random workbook as sheet_compute input, for comparing two builds byte for byte:
//
//   node random_workbook.mjs SEED OUT.json
//
// 1 to 6 sheets (S001, ...), each a small block of up to 8 columns by 12 rows, so that
// references meet often: numbers, texts, clears ("") and formulas with operators, functions,
// ranges and references to cells of the same sheet, of other sheets and of a sheet that does not
// exist. On top of those random ones, a few deliberate cycles: a cell reading itself and rings
// of 2 to 5 cells within one sheet or across sheets. Every sheet's cells are listed in a random
// order, and some cells are listed again later (rewritten: another formula, a number, a text or
// a clear), which sheet_compute enters in sequence. About one workbook in four starts with a
// comment, which takes sheet_compute's general JSON reader instead of its fast one, and some
// values are JSON numbers rather than texts. The same seed always gives the same bytes; prints
// one JSON line: the seed, sheets, entries, rewrites and deliberate cycles.
import { writeFileSync } from 'node:fs';
import { makeRandom, sheetName } from './generate.mjs';

const MAX_COLUMNS = 8;
const MAX_ROWS = 12;

export function randomWorkbook(seed) {
  const random = makeRandom(seed);
  const below = (n) => Math.floor(random() * n);
  const chance = (p) => random() < p;
  const pick = (list) => list[below(list.length)];

  const sheetCount = 1 + below(6);
  const shapes = Array.from({ length: sheetCount }, () => ({
    columns: 2 + below(MAX_COLUMNS - 1),
    rows: 2 + below(MAX_ROWS - 1),
  }));
  const letter = (column) => String.fromCharCode(65 + column);
  const number = () => {
    const n = below(4) === 0 ? (below(2001) - 1000) / 8 : below(200) - 50;
    return String(n);
  };
  // A cell of sheet s (or one a step past its block, often empty), as a reference text.
  const cellOn = (s) => ({
    col: below(shapes[s].columns + 1),
    row: below(shapes[s].rows + 1),
  });
  const prefix = (from, to) => {
    if (to === from && chance(0.7)) return '';
    if (to < 0) return `'Nope'!`;
    return chance(0.5) ? `${sheetName(to)}!` : `'${sheetName(to)}'!`;
  };
  const dollar = () => (chance(0.3) ? '$' : '');
  const reference = (from) => {
    const to = chance(0.03) ? -1 : chance(0.6) ? from : below(sheetCount);
    const { col, row } = cellOn(Math.max(to, 0));
    return `${prefix(from, to)}${dollar()}${letter(col)}${dollar()}${row + 1}`;
  };
  const range = (from) => {
    const to = chance(0.6) ? from : below(sheetCount);
    const a = cellOn(to);
    const b = cellOn(to);
    const [c1, c2] = [Math.min(a.col, b.col), Math.max(a.col, b.col)];
    const [r1, r2] = [Math.min(a.row, b.row), Math.max(a.row, b.row)];
    return `${prefix(from, to)}${letter(c1)}${r1 + 1}:${letter(c2)}${r2 + 1}`;
  };
  const expression = (from, depth) => {
    const kind = depth > 2 ? below(2) : below(9);
    switch (kind) {
      case 0:
        return String(below(20));
      case 1:
      case 2:
        return reference(from);
      case 3:
        return `${pick(['SUM', 'MIN', 'MAX', 'COUNT', 'AVERAGE', 'PRODUCT'])}(${range(from)})`;
      case 4:
        return `IF(${reference(from)}>${below(10)},${expression(from, depth + 1)},${expression(from, depth + 1)})`;
      case 5:
        return `${pick(['ROUND', 'MOD'])}(${expression(from, depth + 1)},${1 + below(3)})`;
      case 6:
        return `ABS(${expression(from, depth + 1)})`;
      case 7:
        return `(${expression(from, depth + 1)})`;
      default:
        return `${expression(from, depth + 1)}${pick(['+', '-', '*', '/'])}${expression(from, depth + 1)}`;
    }
  };
  const content = (s) => {
    const kind = below(20);
    if (kind < 5) return number();
    if (kind < 6) return pick(['abc', 'x1', '12 apples', 'TRUE']);
    if (kind < 7) return '';
    return `=${expression(s, 0)}`;
  };

  // The first entry of every cell that gets one, then the deliberate cycles, in entry lists.
  const entries = shapes.map(() => []);
  for (let s = 0; s < sheetCount; ++s) {
    const fill = 0.4 + random() * 0.5;
    for (let row = 0; row < shapes[s].rows; ++row) {
      for (let col = 0; col < shapes[s].columns; ++col) {
        if (chance(fill)) entries[s].push({ col, row, val: content(s) });
      }
    }
  }
  const cycles = below(4);
  for (let k = 0; k < cycles; ++k) {
    const length = 1 + below(5);
    const across = chance(0.6) && sheetCount > 1;
    const home = below(sheetCount);
    const ring = Array.from({ length }, () => {
      const s = across ? below(sheetCount) : home;
      return { s, ...cellOn(s) };
    });
    ring.forEach((cell, i) => {
      const next = ring[(i + 1) % length];
      const ref = `${prefix(cell.s, next.s)}${letter(next.col)}${next.row + 1}`;
      const val = chance(0.5) ? `=${ref}+${below(9)}` : `=SUM(${ref},${expression(cell.s, 1)})`;
      entries[cell.s].push({ col: cell.col, row: cell.row, val });
    });
  }
  // Random order, then rewrites of cells already entered, each placed after the cell's entry.
  let rewrites = 0;
  const sheets = entries.map((list, s) => {
    const order = [...list];
    for (let i = order.length - 1; i > 0; --i) {
      const j = below(i + 1);
      [order[i], order[j]] = [order[j], order[i]];
    }
    const count = order.length ? below(1 + Math.ceil(order.length / 3)) : 0;
    for (let n = 0; n < count; ++n) {
      const at = below(order.length);
      const { col, row } = order[at];
      order.splice(at + 1 + below(order.length - at), 0, { col, row, val: content(s) });
      ++rewrites;
    }
    return order.map((cell) => {
      if (/^-?\d+$/.test(cell.val) && chance(0.1)) return { ...cell, val: Number(cell.val) };
      return cell;
    });
  });
  const body = sheets.map((cells, s) => `${JSON.stringify(sheetName(s))}:${JSON.stringify({ cells })}`);
  const comment = chance(0.25) ? `/* seed ${seed} */\n` : '';
  return {
    text: `${comment}{"sheets":{${body.join(',')}}}\n`,
    summary: {
      seed,
      sheets: sheetCount,
      entries: sheets.reduce((n, cells) => n + cells.length, 0),
      rewrites,
      cycles,
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [seedText, path] = process.argv.slice(2);
  const seed = Number(seedText);
  if (!Number.isInteger(seed) || !path) {
    console.error('usage: node random_workbook.mjs SEED OUT.json');
    process.exit(2);
  }
  const { text, summary } = randomWorkbook(seed);
  writeFileSync(path, text);
  console.log(JSON.stringify(summary));
}
