// HyperFormula's side of the benchmark: computes a sheet_compute input file and writes the values
// in sheet_compute's output shape, so that both programs do the same whole job (read the JSON,
// build and compute every sheet, read every value out, write the JSON):
//
//   node hf_compute.mjs IN.json OUT.json
//
// Cell texts are read as sheet_compute reads them: a text that is a whole number is a number, a
// text starting with "=" (longer than "=") is a formula, anything else a text. Output values:
// numbers, texts, logicals as "TRUE"/"FALSE", errors as their error text; empty cells are left
// out. Phase times (ms) go to standard error as one JSON line.
import { readFileSync, writeFileSync } from 'node:fs';
import { HyperFormula } from 'hyperformula';

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: node hf_compute.mjs IN.json OUT.json');
  process.exit(2);
}

const NUMBER = /^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?[\r\n]*$/;

function cellContent(val) {
  if (val === null || val === undefined) return null;
  if (typeof val !== 'string') return val;
  if (val === '') return null;
  if (NUMBER.test(val)) return Number(val);
  return val;
}

const t0 = performance.now();
const root = JSON.parse(readFileSync(input, 'utf8'));
const sheets = {};
for (const [name, sheet] of Object.entries(root.sheets ?? {})) {
  const rows = [];
  for (const { col, row, val } of sheet.cells ?? []) {
    (rows[row] ??= [])[col] = cellContent(val);
  }
  for (let r = 0; r < rows.length; ++r) rows[r] ??= [];
  sheets[name] = rows;
}
const t1 = performance.now();
const hf = HyperFormula.buildFromSheets(sheets, { licenseKey: 'gpl-v3', smartRounding: false });
const t2 = performance.now();

const result = {};
for (const name of Object.keys(sheets).sort()) {
  const values = hf.getSheetValues(hf.getSheetId(name));
  const cells = [];
  values.forEach((line, row) =>
    line.forEach((value, col) => {
      if (value === null || value === undefined) return;
      let val = value;
      if (typeof value === 'boolean') val = value ? 'TRUE' : 'FALSE';
      else if (typeof value === 'object') val = value.value;  // DetailedCellError
      cells.push({ col, row, val });
    }),
  );
  result[name] = { cells };
}
const t3 = performance.now();
writeFileSync(output, JSON.stringify(result) + '\n');
const t4 = performance.now();
console.error(
  JSON.stringify({
    readMs: Math.round(t1 - t0),
    buildMs: Math.round(t2 - t1),
    valuesMs: Math.round(t3 - t2),
    writeMs: Math.round(t4 - t3),
  }),
);
