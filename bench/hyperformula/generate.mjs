// Writes a generated workbook as sheet_compute input JSON:
//
//   node generate.mjs SHEETS OUT.json [SHAPE]
//
// SHAPE (default "mixed") picks the workbook; every shape fills the same 26 x 100 cells per
// sheet:
//   mixed  running sums, IF, ROUND, ABS, MOD and links to the previous sheet (below);
//   chain  deep cross-sheet chains: every formula cell reads the same cell of the previous
//          sheet, so each chain is as long as the workbook has sheets;
//   wide   wide ranges: sums, averages, minimums and maximums over whole blocks of the sheet and
//          of the previous sheet (up to 1,000 cells each);
//   short  many short formulas: each cell adds a constant to its left neighbour;
//   backward  as mixed, but each sheet links to the sheet after it (the last sheet's links read
//          inputs or formulas of its own, as S001's do in mixed), so the chains run against the
//          order in which the sheets are loaded.
//
// Every sheet fills the calculator's whole sheet area, 26 columns (A-Z) by 100 rows, so every
// cell of it is used: input numbers, arithmetic, running SUMs, IF, ROUND, ABS, MOD and links to
// the previous sheet. Sheets are named S001, S002, ... (byte order = sheet order), so sheet k
// links to sheet k-1 and the links chain through the whole workbook. The numbers come from a
// seeded generator: the same SHEETS always gives the same bytes.
//
// The formulas stay inside the common ground of both engines: no prefix minus after an operator,
// no "%", no "^", ROUND with 0 to 4 digits, no argument that could tie at a rounding half.
import { createWriteStream } from 'node:fs';
import { once } from 'node:events';

export const COLUMNS = 26;
export const ROWS = 100;

// mulberry32: small, fast, deterministic.
export function makeRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function sheetName(index) {
  return 'S' + String(index + 1).padStart(3, '0');
}

// The text of cell (column, row) of sheet `index` of `sheets`; `random` supplies the input
// numbers. Links read the sheet `step` away (-1: the one before), when there is one.
function cellText(index, column, row, random, sheets, step = -1) {
  const r = row + 1;
  const linked = index + step;
  const p = linked >= 0 && linked < sheets ? sheetName(linked) + '!' : null;
  const cents = (lo, hi) => (Math.round((lo + random() * (hi - lo)) * 100) / 100).toFixed(2);
  switch (String.fromCharCode(65 + column)) {
    case 'A': return cents(-500, 500);
    case 'B': return cents(1, 100);
    case 'C': return String(Math.floor(random() * 1001));
    case 'D': return `=A${r}+B${r}*C${r}/100`;
    case 'E': return `=SUM(D1:D${r})`;
    case 'F': return `=IF(A${r}>0,A${r}*2,B${r}-A${r})`;
    case 'G': return `=ROUND(D${r}/7,3)`;
    case 'H': return `=ABS(A${r}-B${r}*3)`;
    case 'I': return `=MOD(C${r}*7+3,11)`;
    case 'J': return p ? `=${p}J${r}*0.5+${p}D${r}/10` : cents(0, 1000);
    case 'K': return p ? `=${p}K${r}+A${r}/100` : `=A${r}/100`;
    case 'L': return `=SUM(A${r}:C${r})`;
    case 'M': return `=IF(MOD(C${r},2)=0,ROUND(B${r}*1.5,1),ABS(A${r}))`;
    case 'N': return `=(A${r}-B${r})*(C${r}+1)/(B${r}+1)`;
    case 'O': return `=SUM(N1:N${r})`;
    case 'P': return `=ROUND(SUM(G1:G${r}),2)`;
    case 'Q': return `=MOD(ROUND(ABS(D${r})*100,0),97)`;
    case 'R': return cents(-100, 100);
    case 'S': return `=R${r}*2-D${r}`;
    case 'T': return `=IF(S${r}>E${r},S${r},E${r})`;
    case 'U': return p ? `=${p}U${r}+${p}T${r}/1000` : cents(0, 10);
    case 'V': return `=ABS(U${r}-J${r})`;
    case 'W': return `=ROUND(V${r}+K${r},4)`;
    case 'X': return `=SUM(W1:W${r})/${r}`;
    case 'Y': return `=MOD(ABS(ROUND(X${r},0)),13)`;
    case 'Z': return p ? `=${p}Z${r}+I${r}+Q${r}` : `=Y${r}+I${r}`;
  }
  throw new Error(`no column ${column}`);
}

// Deep chains: column A holds numbers; every other cell adds half its left neighbour to the
// same cell of the previous sheet.
function chainCellText(index, column, row, random) {
  const r = row + 1;
  const letter = String.fromCharCode(65 + column);
  if (column === 0) return (Math.round((random() * 200 - 100) * 100) / 100).toFixed(2);
  const left = `${String.fromCharCode(64 + column)}${r}`;
  if (index === 0) return `=${left}/2+${column}`;
  return `=${sheetName(index - 1)}!${letter}${r}+${left}/2`;
}

// Wide ranges: columns A-J hold numbers; K-Z read blocks of them, of this sheet and the previous.
function wideCellText(index, column, row, random) {
  const r = row + 1;
  const p = index > 0 ? sheetName(index - 1) + '!' : '';
  if (column < 10) return (Math.round((random() * 2000 - 1000) * 100) / 100).toFixed(2);
  switch (String.fromCharCode(65 + column)) {
    case 'K': return `=SUM(A1:J${r})`;
    case 'L': return `=SUM(A$1:J$100)-K${r}`;
    case 'M': return `=MAX(A1:J100)+MIN(A${r}:J${r})`;
    case 'N': return `=AVERAGE(A1:J${r})`;
    case 'O': return `=SUM(${p}A1:J100)/1000`;
    case 'P': return `=SUM(${p}K1:K${r})/100`;
    case 'Q': return `=MAX(${p}A${r}:J${r})-MIN(${p}A1:J100)`;
    case 'R': return `=COUNT(A1:J${r})+SUM(K1:K${r})/1000`;
    case 'S': return `=SUM(${p}L1:N100)/10000`;
    case 'T': return `=SUM(K${r}:S${r})`;
    case 'U': return `=SUM(T1:T${r})/${r}`;
    case 'V': return `=MAX(${p}T1:U100)`;
    case 'W': return `=SUM(A${r}:V${r})`;
    case 'X': return `=SUM(${p}W1:W${r})/1000`;
    case 'Y': return `=AVERAGE(K1:X${r})`;
    case 'Z': return `=SUM(A1:Y100)/100000`;
  }
  throw new Error(`no column ${column}`);
}

// Short formulas: column A holds numbers; every other cell adds its column number to its left
// neighbour.
function shortCellText(index, column, row, random) {
  const r = row + 1;
  if (column === 0) return String(Math.floor(random() * 1000));
  return `=${String.fromCharCode(64 + column)}${r}+${column}`;
}

export const SHAPES = {
  mixed: cellText,
  chain: chainCellText,
  wide: wideCellText,
  short: shortCellText,
  backward: (index, column, row, random, sheets) => cellText(index, column, row, random, sheets, 1),
};

// Writes the workbook as sheet_compute input to `path`, sheet by sheet, so even the largest
// workbook is never held whole in memory. Resolves to the number of cells written.
export async function writeWorkbook(sheets, path, shape = 'mixed') {
  const text = SHAPES[shape];
  if (!text) throw new Error(`no shape ${shape}`);
  const random = makeRandom(0x5eed + sheets);
  const out = createWriteStream(path);
  const write = async (text) => {
    if (!out.write(text)) await once(out, 'drain');
  };
  await write('{"sheets":{');
  for (let s = 0; s < sheets; ++s) {
    const cells = [];
    for (let row = 0; row < ROWS; ++row) {
      for (let column = 0; column < COLUMNS; ++column) {
        cells.push({ col: column, row, val: text(s, column, row, random, sheets) });
      }
    }
    await write(`${s > 0 ? ',' : ''}${JSON.stringify(sheetName(s))}:${JSON.stringify({ cells })}`);
  }
  await write('}}\n');
  out.end();
  await once(out, 'finish');
  return sheets * ROWS * COLUMNS;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const sheets = Number(process.argv[2]);
  const path = process.argv[3];
  const shape = process.argv[4] ?? 'mixed';
  if (!Number.isInteger(sheets) || sheets < 1 || !path || !SHAPES[shape]) {
    console.error(`usage: node generate.mjs SHEETS OUT.json [${Object.keys(SHAPES).join('|')}]`);
    process.exit(2);
  }
  const cells = await writeWorkbook(sheets, path, shape);
  console.log(`${path}: ${sheets} sheets of shape ${shape}, ${cells} cells`);
}
