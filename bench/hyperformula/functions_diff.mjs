// Differential check of sheet_compute's formula functions and operators against HyperFormula:
//
//   node functions_diff.mjs [--examples=N] [--group=NAME,...] [--class=CLASS,...] [--list]
//                           [--work=DIR] [--keep-going]
//
// Builds one workbook (sheet "Data" with input cells, sheets "F01", "F02", ... with formulas, all
// inside the calculator's 26 x 100 sheet area), runs `sheet_compute IN OUT` and hf_compute.mjs on
// it, compares every formula cell's value (numbers within 1e-9 relative, or both below 1e-12 in
// magnitude; texts, logicals and error texts equal) and prints a summary grouped by function or
// operator, with the kinds of mismatch and a few examples each:
//
//   num       both numbers, different values
//   text      both texts, different
//   err/err   both errors, different error texts
//   err/val   sheet_compute gives an error, HyperFormula a value
//   val/err   sheet_compute gives a value, HyperFormula an error
//   type      other kinds of value (number against text or logical, empty against a value, ...)
//
// Many mismatches are differences of the two formula languages, not faults (error texts such as
// "#FORM!" that HyperFormula does not have, texts never read as numbers, integer arithmetic,
// criteria of COUNTIF and SUMIF, "%", "^" and prefix minus, ROUND on halves, ...): the summary is
// the starting list for reading each function's definition, not a verdict. The groups "random
// expression", "random aggregate" and "random COUNTIF/SUMIF" stay on the common ground of both
// languages, so a mismatch there deserves a close look.
//
// Formulas are written so that HyperFormula reads them as the calculator does: logical values as
// TRUE() and FALSE() (HyperFormula takes a bare TRUE for a name), exponents with a lower-case "e",
// and texts that look like numbers, logicals or dates made by formulas (="12"), since
// HyperFormula reads such input texts as values.
//
// Options: --examples=N examples per kind of mismatch (default 4); --group picks groups by name;
// --class picks kinds of mismatch; --list prints every mismatch of the picked groups, one a
// line; --work sets the folder for the workbook and both outputs (default
// build/functions-diff). SHEET_COMPUTE names the program (default build/sheet_compute).
// Exits 0 after printing the summary, 2 when a program fails to run.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { COLUMNS, ROWS, makeRandom } from './generate.mjs';
import { sameValue } from './same_value.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');

const options = Object.fromEntries(
  process.argv.slice(2).map((arg) => {
    const match = /^--([a-z-]+)(?:=(.*))?$/.exec(arg);
    if (!match) {
      console.error(`functions_diff: unknown argument ${arg}`);
      process.exit(2);
    }
    return [match[1], match[2] ?? true];
  }),
);
const examplesPerKind = Number(options.examples ?? 4);
const pickGroups = options.group ? new Set(String(options.group).split(',')) : null;
const pickClasses = options.class ? new Set(String(options.class).split(',')) : null;
const work = resolve(options.work ?? join(root, 'build/functions-diff'));
const sheetCompute = resolve(process.env.SHEET_COMPUTE ?? join(root, 'build/sheet_compute'));


// ------------------------------------------------------------------------------ input sheet

// Column letter -> list of cell texts from row 1 down; null leaves the cell empty. Texts that
// either engine could read as a number, logical or date are made by formulas (="12"), since
// HyperFormula reads such plain input texts as values of their own.
const DATA = {
  A: ['0', '1', '-1', '2.5', '-2.5', '0.5', '3', '7', '-7', '100', '1e10', '1e-10', '0.001',
    '123456789', '43831', '1.5', '2', '10', '0.25', '-0.75', '4', '9', '1234.5678', '-1e-05',
    '1e15'],
  B: ['abc', 'ABC', 'Hello World', '  a  b  ', 'hello wORLD 2nd', 'apple', 'Apple', 'x', 'aaa',
    'abcabc', 'a*b', "o'neil mc-donald"],
  C: ['="12"', '="-3.5"', '="0"', '="1e3"', '=" 12"', '="12%"', '="1 1/2"', '="TRUE"', '="FALSE"',
    '="#N/A"', '=">=5"', '="3/4"', '="true"', '="12:30"'],
  D: [],  // empty cells
  E: ['=SQRT(-1)', '=#N/A', '=FIND("z","abc")', '=1/0', '=#DIV/0!', '=LN(0)'],
  F: ['=TRUE()', '=FALSE()', '=1=1', '=1>2'],
  G: ['1', 'abc', null, '2.5', '=TRUE()', '-4', '="5"', '10'],
  H: ['=DATE(2020,1,1)', '=TIME(12,30,0)', '=DATE(2020,1,1)+0.75', '=DATE(1900,3,1)'],
  I: ['=INT(7)', '=INT(-3)', '=INT(0)', '=INT(2)', '=INT(43831)', '=INT(100)'],
  J: ['2', '4', '4', '4', '5', '5', '7', '9'],
  K: ['=">=5"', '="apple"', '="<>5"', '="5"'],
  L: ['1', '5', '10', '5', '-2', '0'],
  M: ['10', '20', '30', '40', '50', '60'],
};

// Columns N to Q, rows 1 to 40: seeded decimals with two places (and a few whole numbers and
// zeros) for the random expressions and aggregates below.
{
  const random = makeRandom(7);
  for (const letter of ['N', 'O', 'P', 'Q']) {
    DATA[letter] = Array.from({ length: 40 }, (_, i) => {
      if (i % 13 === 5) return '0';
      const value = (random() - 0.4) * (letter === 'Q' ? 1e6 : 2000);
      return i % 7 === 3 ? String(Math.round(value)) : value.toFixed(2);
    });
  }
}

function dataCells() {
  const cells = [];
  for (const [letter, texts] of Object.entries(DATA)) {
    const col = letter.charCodeAt(0) - 65;
    texts.forEach((val, row) => {
      if (val !== null) cells.push({ col, row, val });
    });
  }
  return cells;
}

// ------------------------------------------------------------------------------ argument pools

const D = (cell) => `Data!${cell}`;
const range = (from, to) => `Data!${from}:${to}`;

const NUM_LITERALS = ['0', '1', '-1', '2.5', '-2.5', '0.5', '3', '7', '-7', '100', '1e10', '1e-10',
  '0.001', '43831', '1.5', '-0.75', '20', '171', '0.25', '2', '1e300', '0.999999'];
const NUM_REFS = ['A1', 'A2', 'A3', 'A4', 'A5', 'A6', 'A7', 'A9', 'A11', 'A12', 'A14', 'A15', 'A20',
  'A23', 'A24', 'A25'].map(D);
const INT_ARGS = ['INT(7)', 'INT(-3)', 'INT(0)', D('I1'), D('I2'), D('I3')];
const DATE_ARGS = [D('H1'), D('H2'), 'DATE(2020,1,1)', 'TIME(6,0,0)'];
const ODD_ARGS = ['"abc"', '"12"', '""', 'TRUE()', 'FALSE()', D('D1'), D('B1'), D('C1'), D('C3'),
  D('E1'), D('E2'), D('E4'), '#N/A', '#DIV/0!', D('F1'), D('F2'), range('A1', 'A3'), 'SUM(1,2)',
  'ABS(-2.5)', 'LEN("abcd")', '(2+3)', 'PI()'];
const NUMBERISH = [...NUM_LITERALS, ...NUM_REFS, ...INT_ARGS, ...DATE_ARGS, ...ODD_ARGS];

const TEXT_LITERALS = ['"abc"', '"ABC"', '""', '"Hello World"', '"  a  b  "', '"hello wORLD 2nd"',
  '"aaa"', '"abcabc"', '"a*b"', '"12"', '"o\'neil mc-donald"', '"a\tb"', '"x""y"'];
const TEXT_REFS = ['B1', 'B2', 'B3', 'B4', 'B5', 'B9', 'B10', 'B11', 'B12', 'C1', 'C2', 'C8'].map(D);
const TEXTISH = [...TEXT_LITERALS, ...TEXT_REFS, '5', '2.5', '1234567', D('A1'), D('A4'),
  D('A14'), D('A12'), D('I1'), D('I2'), D('D1'), D('E1'), D('E2'), D('E4'), D('F1'), D('H1'),
  'TRUE()', '#N/A', range('B1', 'B3'), 'UPPER("x")', 'INT(5)', 'SUM(1,2)'];

const RANGES = [range('A1', 'A25'), range('A1', 'A5'), range('G1', 'G8'), range('J1', 'J8'),
  range('B1', 'B5'), range('D1', 'D5'), range('E1', 'E3'), range('I1', 'I6'), range('H1', 'H3'),
  range('F1', 'F4'), range('A1', 'B3'), range('C1', 'C4'), range('L1', 'L6'), range('A1', 'M25'),
  range('A2', 'A2'), range('D1', 'D1')];

const ALL_SCALARS = [...new Set([...NUM_LITERALS.slice(0, 10), ...NUM_REFS.slice(0, 8),
  ...INT_ARGS, ...DATE_ARGS, ...ODD_ARGS, ...TEXT_LITERALS.slice(0, 6), ...TEXT_REFS.slice(0, 6)])];

const random = makeRandom(20261216);

// Every combination of one item per pool, or `limit` of them drawn without repeats when there
// are more (the first item of every pool always combined with the others once).
function combos(pools, limit = Infinity) {
  const total = pools.reduce((n, pool) => n * pool.length, 1);
  const pick = (index) => {
    const out = [];
    for (let p = pools.length - 1; p >= 0; --p) {
      out.unshift(pools[p][index % pools[p].length]);
      index = Math.floor(index / pools[p].length);
    }
    return out;
  };
  if (total <= limit) return Array.from({ length: total }, (_, i) => pick(i));
  const chosen = new Set();
  while (chosen.size < limit) chosen.add(Math.floor(random() * total));
  return [...chosen].sort((a, b) => a - b).map(pick);
}

const call = (name, args) => `=${name}(${args.join(',')})`;

// ------------------------------------------------------------------------------ formulas

const formulas = [];  // {group, text}
function add(group, text) {
  formulas.push({ group, text });
}
function addCalls(name, pools, limit) {
  for (const args of combos(pools, limit)) add(name, call(name, args));
}

// No parameter.
for (const name of ['TRUE', 'FALSE', 'PI']) add(name, `=${name}()`);
add('PI', '=PI()*2');
add('TRUE', '=TRUE()+1');
add('RAND', '=AND(RAND()>=0,RAND()<=1)');
add('RAND', '=ROUND(RAND()*0,0)');

// One number.
const SINGLE = ['ABS', 'ACOS', 'ACOSH', 'ASIN', 'ASINH', 'ATAN', 'ATANH', 'COS', 'COSH', 'EVEN',
  'EXP', 'FACT', 'INT', 'LN', 'LOG10', 'ODD', 'SIGN', 'SIN', 'SINH', 'SQRT', 'TAN', 'TANH'];
for (const name of SINGLE) {
  addCalls(name, [NUMBERISH]);
  add(name, call(name, ['0.3', '5']));  // extra argument
  add(name, `=${name}()`);
}
for (const x of ['0.9', '-0.9', '1.5', '-1.5', '0.99', '2.000001', '21', '19.5', '-0.5', '1e-5',
  '6.5', '-6.5', '4.0000001', '1e20', '-1e20', '710', '-710']) {
  for (const name of SINGLE) add(name, call(name, [x]));
}

// Two numbers.
const SECOND = {
  ATAN2: ['1', '-1', '0', '2.5', '-3', D('A2'), 'INT(1)', D('I1'), '"1"', D('D1'), D('B1'), 'TRUE()'],
  CEILING: ['1', '0.5', '-1', '0', '3', '0.1', '2.5', D('A2'), 'INT(2)', '"1"', D('D1'), 'TRUE()',
    '1e-10'],
  FLOOR: ['1', '0.5', '-1', '0', '3', '0.1', '2.5', D('A2'), 'INT(2)', '"1"', D('D1'), 'TRUE()',
    '1e-10'],
  MOD: ['2', '3', '-3', '0', '0.5', '2.5', '-2.5', '1e-3', '1e10', D('A8'), 'INT(2)', '"2"',
    D('D1'), D('B1'), 'TRUE()', D('I2')],
  ROUND: ['0', '1', '2', '3', '-1', '0.5', '1.9', '20', '21', '-2', D('A2'), 'INT(2)', '"1"',
    D('D1'), 'TRUE()', '15'],
  ROUNDDOWN: ['0', '1', '2', '3', '-1', '-2', '0.5', '10', '20', D('A2'), 'INT(2)', '"1"', D('D1'),
    'TRUE()'],
  ROUNDUP: ['0', '1', '2', '3', '-1', '-2', '0.5', '10', '20', D('A2'), 'INT(2)', '"1"', D('D1'),
    'TRUE()'],
};
const FIRST_OF_TWO = [...NUM_LITERALS, ...NUM_REFS.slice(0, 10), ...INT_ARGS, D('H1'), 'DATE(2020,1,1)',
  '"abc"', '"12"', 'TRUE()', D('D1'), D('B1'), D('C1'), D('E1'), D('E4'), '#N/A', range('A1', 'A3'),
  '1.005', '2.675', '-1.005', '1234.5678', '0.15', '123456.789', '3.14159', '-3.14159', '1e16',
  '0.1', '0.3', '5.55', '-0.05'];
for (const [name, second] of Object.entries(SECOND)) {
  addCalls(name, [FIRST_OF_TWO, second], 420);
  add(name, call(name, ['7']));
  add(name, call(name, ['7', '2', '3']));
}

// LOG.
addCalls('LOG', [NUMBERISH]);
addCalls('LOG', [['100', '8', '0.5', '1', '0', '-1', '1e10', D('A10'), 'INT(8)', '"8"', 'TRUE()'],
  ['10', '2', '0.5', '1', '0', '-2', '1e-10', D('A17'), 'INT(2)', '"2"', 'TRUE()', D('D1')]]);
add('LOG', '=LOG()');

// Aggregates.
const AGGREGATES = ['AND', 'AVERAGE', 'COUNT', 'COUNTA', 'MAX', 'MIN', 'OR', 'PRODUCT', 'STDEV',
  'STDEVP', 'SUM', 'SUMSQ', 'VAR', 'VARP'];
const AGG_ARGS = [...RANGES, ...ALL_SCALARS, '0', '1', '-1', '2.5', '-7', '1e300', 'INT(3)',
  'INT(-5)', 'INT(9000000000000000000)'];
for (const name of AGGREGATES) {
  addCalls(name, [AGG_ARGS]);
  addCalls(name, [AGG_ARGS, AGG_ARGS], 60);
  addCalls(name, [AGG_ARGS, AGG_ARGS, AGG_ARGS], 30);
  add(name, call(name, ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10']));
  add(name, call(name, ['INT(1)', 'INT(2)', 'INT(4)']));
  add(name, call(name, ['INT(1)', '2.5', 'INT(4)']));
  add(name, call(name, [range('J1', 'J8'), range('L1', 'L6')]));
  add(name, call(name, ['TRUE()', 'FALSE()']));
  add(name, call(name, ['TRUE()', 'TRUE()']));
  add(name, call(name, ['"TRUE"', '"FALSE"']));
  add(name, call(name, ['1e308', '1e308']));
  add(name, call(name, ['-1e308', '-1e308']));
  add(name, call(name, ['INT(5000000000000000000)', 'INT(5000000000000000000)']));
  add(name, call(name, ['-1e20', '-2e20']));
  add(name, call(name, ['1e20', '2e20']));
  add(name, call(name, ['-1e19', 'INT(-5)']));
  add(name, call(name, ['1e19', 'INT(5)']));
  add(name, `=${name}()`);
}

// Text: the one-text family.
const STRING_FAMILY = ['LEN', 'LOWER', 'PROPER', 'TRIM', 'UPPER', 'VALUE'];
for (const name of STRING_FAMILY) {
  addCalls(name, [TEXTISH]);
  add(name, `=${name}()`);
  add(name, call(name, ['"Ab"', '"c"']));
}
for (const text of ['"12"', '"12%"', '"12x%"', '"%"', '"3/4"', '"7/2"', '"1 1/2"', '"-1 1/2"',
  '"0 1/2"', '"5/0"', '"abc/2"', '"1/2/2020"', '"12x"', '"12xy"', '" 12"', '"1e3"', '"12:30:15"',
  '"36:00:00"', '"-6:00:00"', '"12:30"', '"12:30:00 PM"', '"12:30:00 AM"', '"Jan 2, 2020"',
  '"1 2 2020"', '"Feb 30, 2020"', '"Monday"', '"March"', '""', '"abc"', '"2020-01-02"', '"1,234"',
  '"$5"', '"-5"', '"+5"', '".5"', '"1e-3"', '"0.5%"', '"-12%"', '"1e400"', '"12 "', '"  7  "',
  '"1.5.2"', '"- 5"', '"2020"', '"Jan 2020"', '"12:30 PM"', '"1:2:3"', '"25:00"', '"10:61"',
  '"1/2/2020 12:00"', '"12:00 1/2/2020"', D('C1'), D('C2'), D('C4'), D('C6'), D('C7'),
  D('C12'), D('C14')]) {
  add('VALUE', call('VALUE', [text]));
}
for (const text of ['"ÄÖÜ äöü"', '"straße"', '"élan VITAL"', '"1st 2nd"', '"a-b c_d"',
  '"ABC def"']) {
  for (const name of ['LOWER', 'UPPER', 'PROPER', 'LEN', 'TRIM']) add(name, call(name, [text]));
}

// Text: functions of their own.
const SHORT_TEXTS = ['"abc"', '"Hello World"', '""', '"abcabc"', '"aaa"', D('B1'), D('B3'),
  D('B10'), D('C1'), D('A14'), D('A4'), D('I1'), D('D1'), D('E2'), D('F1'), D('H1'), '12345',
  '2.5', 'TRUE()', '#N/A', range('B1', 'B3'), 'UPPER("xy")', 'INT(12)'];
const COUNTS = ['0', '1', '2', '3', '10', '-1', '2.5', '"2"', D('A7'), D('D1'), 'TRUE()', 'INT(2)',
  D('B1'), '#N/A', '-2.5', '1e10'];
addCalls('LEFT', [SHORT_TEXTS, COUNTS], 300);
addCalls('RIGHT', [SHORT_TEXTS, COUNTS], 300);
addCalls('LEFT', [SHORT_TEXTS]);
addCalls('RIGHT', [SHORT_TEXTS]);
addCalls('MID', [SHORT_TEXTS, ['1', '2', '0', '-1', '4', '10', '2.9', D('A2'), '"2"', D('D1')],
  ['0', '1', '3', '-1', '100', '2.5', '"2"', D('D1')]], 400);
addCalls('REPLACE', [SHORT_TEXTS, ['1', '2', '0', '4', '10', '-1', D('D1')],
  ['0', '1', '3', '-1', '100', '"1"'], ['"X"', '""', '"xyz"', '5', D('B2'), 'TRUE()']], 400);
addCalls('REPT', [SHORT_TEXTS, ['0', '1', '3', '2.7', '"2"', D('D1'), 'TRUE()', '-1', D('A7'),
  'INT(2)']], 300);
const SEARCHES = ['"b"', '"B"', '""', '"a"', '"*"', '"?"', '"z"', '"abc"', '"ABC"', '1', '"l"',
  '"o W"', D('B1'), D('D1'), '"a?c"', '"a*c"', '"~*"'];
for (const name of ['FIND', 'SEARCH']) {
  addCalls(name, [SEARCHES, SHORT_TEXTS], 300);
  addCalls(name, [SEARCHES, ['"abcb"', '"abcABC"', '"a*b"', '"Hello World"', D('B10')],
    ['1', '2', '3', '4', '5', '0', '-1', '2.5', '"2"', D('D1'), '100']], 300);
  add(name, call(name, ['"a"']));
  add(name, call(name, ['1', '1234']));
}
addCalls('SUBSTITUTE', [['"aaa"', '"abcabc"', '"a"', '"Hello World"', '"abc"', '""', D('B10'),
  D('A14'), '12121', D('I1')], ['"a"', '"abc"', '"b"', '"o"', '""', '"z"', '1', '"A"', D('D1')],
['"bb"', '"x"', '""', '"aa"', '5', 'TRUE()']], 400);
addCalls('SUBSTITUTE', [['"abcabc"', '"aaa"', '"a a a"'], ['"a"', '"b"'], ['"X"'],
  ['1', '2', '3', '0', '-1', '"1"']]);
add('SUBSTITUTE', call('SUBSTITUTE', ['"a"', '"a"']));
const CONCAT_ARGS = ['"a"', '1', '2.5', 'TRUE()', '#N/A', D('D1'), D('A4'), D('A14'), D('B1'),
  D('I1'), D('E2'), D('F1'), D('H1'), range('A1', 'B2'), range('B1', 'B3'), '""', '1/3',
  'SUM(1,2)', '1e20', '0.00001', '-0.5', '100000', '1000000', '123456.7'];
addCalls('CONCATENATE', [CONCAT_ARGS]);
addCalls('CONCATENATE', [CONCAT_ARGS, CONCAT_ARGS], 200);
addCalls('CONCATENATE', [CONCAT_ARGS, CONCAT_ARGS, CONCAT_ARGS], 60);
add('CONCATENATE', '=CONCATENATE()');

// Logical, information and conditional.
const CONDITIONS = ['1', '0', '-1', '2.5', '0.0001', 'TRUE()', 'FALSE()', '""', '"abc"', '"FALSE"',
  '"TRUE"', D('A1'), D('A2'), D('D1'), D('B1'), D('C9'), D('C8'), D('E1'), D('E2'), D('F1'),
  D('F2'), D('H1'), D('I3'), D('I1'), '#N/A', range('A1', 'A2'), 'INT(0)', 'DATE(2020,1,1)',
  '1>2', '1<2', 'SUM(0)'];
addCalls('IF', [CONDITIONS, ['10', '"yes"', D('A4'), range('A1', 'B2'), '#N/A', D('D1')],
  ['20', '"no"', D('A5'), '#DIV/0!']], 500);
add('IF', '=IF(1,2)');
add('IF', '=IF(1)');
add('IF', '=IF(TRUE,1,2,3)');
addCalls('NOT', [[...CONDITIONS, ...ALL_SCALARS]]);
add('NOT', '=NOT()');
const EXACTS = ['"abc"', '"ABC"', '""', '"1"', '1', '1.5', 'TRUE()', 'FALSE()', D('A2'), D('B1'),
  D('B2'), D('C1'), D('D1'), D('E2'), D('F1'), D('I1'), D('H1'), '#DIV/0!', 'INT(1)',
  range('B1', 'B2'), 'DATE(2020,1,1)', '12'];
addCalls('EXACT', [EXACTS, EXACTS]);
add('EXACT', '=EXACT("a")');
const INFO = ['ISERR', 'ISERROR', 'ISLOGICAL', 'ISNA', 'ISNONTEXT', 'ISNUMBER', 'ISREF', 'ISTEXT',
  'N', 'T'];
const INFO_ARGS = [...new Set([...ALL_SCALARS, ...CONDITIONS, D('E3'), D('E5'), D('E6'), D('C10'),
  '#VALUE!', '#REF!', '#NAME?', '#NUM!', '#NULL!', '1/0', 'SQRT(-1)', 'FIND("z","a")',
  range('D1', 'D2'), range('B1', 'B1'), D('G5'), D('C11'), D('C13')])];
for (const name of INFO) {
  addCalls(name, [INFO_ARGS]);
  add(name, `=${name}()`);
}

// Parentheses (the internal PARENTHESIS call).
for (const arg of [...ALL_SCALARS, '1+2', '"a"&"b"', D('H1'), D('E2'), range('A1', 'A2')]) {
  add('PARENTHESIS', `=(${arg})`);
  add('PARENTHESIS', `=(${arg})+0`);
}
add('PARENTHESIS', '=((1+2))*3');
add('PARENTHESIS', '=(1+2)*(3-4)/(5)');

// COUNTIF and SUMIF.
const CRITERIA = ['">=5"', '"<>5"', '"5"', '5', '"abc"', '"apple"', '"Apple"', '">5"', '"<5"',
  '"<=5"', '"=5"', '"<"', '"="', '""', '"<>"', '">=1e1"', '" >= 5"', '"==5"', '"=<5"', '">5x"',
  D('K1'), D('K2'), D('A8'), D('A2'), D('D1'), 'TRUE()', '2.5', '"2.5"', '"TRUE"', '"a*"', '"?pple"',
  'INT(5)', '"5 "', '"-2"', '"<0"'];
const CRITERIA_RANGES = [range('L1', 'L6'), range('A1', 'A25'), range('B1', 'B12'),
  range('G1', 'G8'), range('J1', 'J8'), range('D1', 'D5'), range('I1', 'I6'), range('H1', 'H3'),
  range('F1', 'F4'), range('C1', 'C4'), range('A1', 'B3')];
addCalls('COUNTIF', [CRITERIA_RANGES, CRITERIA], 400);
addCalls('COUNTIF', [['5', '"abc"', D('A8')], ['5']]);
add('COUNTIF', call('COUNTIF', [range('L1', 'L6')]));
addCalls('SUMIF', [CRITERIA_RANGES, CRITERIA], 300);
addCalls('SUMIF', [[range('L1', 'L6'), range('J1', 'J8'), range('I1', 'I6')], CRITERIA,
  [range('M1', 'M6'), range('M1', 'M1'), range('A1', 'A6'), range('H1', 'H3')]], 200);
add('SUMIF', call('SUMIF', [range('L1', 'L6'), '">1"', '5']));
add('SUMIF', call('SUMIF', ['5', '5']));

// Reference functions.
const REFS = ['Data!C5', 'Data!A1', 'Data!Z100', 'Data!C1:C9', 'Data!C1:D1', 'Data!A1:C5', 'Data!B2:B2',
  'Data!D1', 'Data!A1:Z100', 'Data!$C$5', 'Data!C$5:C$9', '1', '"A1"', 'TRUE()', 'C5', 'A1:C5',
  'B3:D3', 'Data!D1:D2', 'Data!A2:A3', '#N/A', 'INT(1)', 'Data!B1'];
for (const name of ['COLUMN', 'COLUMNS', 'ROW', 'ROWS', 'ISBLANK']) {
  addCalls(name, [REFS]);
  add(name, `=${name}()`);
}
for (const name of ['ISBLANK']) {
  for (const cell of ['A1', 'B1', 'C3', 'D1', 'E1', 'E2', 'F1', 'G3', 'H1', 'I3']) {
    add(name, call(name, [D(cell)]));
  }
}

// Date and time.
const YEARS = ['2020', '1900', '1899', '1800', '99', '0', '2020.9', '10000', '-1', D('D1'),
  '"2020"', 'TRUE()', D('A15'), '1904', '2000', '9999'];
const MONTHS = ['1', '2', '12', '13', '0', '-1', '1.9', D('D1'), '"1"', '14', '3'];
const DAYS = ['1', '29', '28', '31', '32', '0', '-1', '1.9', '30', D('D1'), '"1"', '15'];
addCalls('DATE', [YEARS, MONTHS, DAYS], 500);
add('DATE', '=DATE(2020,1)');
add('DATE', '=DATE(2020,1,1,1)');
const SERIALS = ['43831', '43831.75', '0', '1', '2', '7', '59', '60', '61', '366', '-1', '0.5',
  '2958465', '2958466', '1e10', 'DATE(1800,1,1)', 'DATE(2000,2,29)', 'TRUE()', '"2020-01-01"',
  '"43831"', D('A15'), D('A1'), D('D1'), D('H1'), D('H2'), D('H3'), D('H4'), D('I5'), D('B1'),
  D('E2'), range('A1', 'A2'), '43831.99999', '0.75', '0.7505', '-0.25', '1.5', 'TIME(0,0,1.5)',
  'TIME(12,30,15)', '0.999999', '36526', '44000.123'];
for (const name of ['DAY', 'MONTH', 'YEAR', 'HOUR', 'MINUTE', 'SECOND']) {
  addCalls(name, [SERIALS]);
  add(name, `=${name}()`);
}
const TIME_PARTS = ['0', '12', '25', '-1', '30', '59', '60', '1.5', '-60', D('D1'), '"1"', 'TRUE()',
  D('A7')];
addCalls('TIME', [TIME_PARTS, TIME_PARTS, TIME_PARTS], 400);
add('TIME', '=TIME(1,2)');
addCalls('WEEKDAY', [SERIALS]);
addCalls('WEEKDAY', [SERIALS, ['1', '2', '3', '0', '4', '11', '-1', '"2"', D('D1'), '1.5']], 300);
add('WEEKDAY', '=WEEKDAY(43831,1,1)');

// Operators.
const OPERANDS = ['0', '1', '2.5', '7', '"abc"', '"ABC"', '"12"', '""', 'TRUE()', 'FALSE()', D('A1'),
  D('A2'), D('A3'), D('A4'), D('B1'), D('B2'), D('C1'), D('D1'), D('E1'), D('E2'), D('E4'), D('F1'),
  D('H1'), D('I1'), D('I2'), D('I3'), 'INT(7)', 'INT(2)', 'INT(0)', '#N/A', '#DIV/0!',
  'DATE(2020,1,1)', range('A1', 'A2'), '1e300', '0.1', '"a"', '"b"', '"B"', '"ab"', '"1"', '"10"',
  '"2"', 'INT(-7)', '-1', '-2.5', 'INT(9000000000000000000)', 'TIME(12,0,0)'];
const RIGHT_OPERANDS = OPERANDS.filter((x) => !x.startsWith('-'));
const BINARY = ['+', '-', '*', '/', '^', '&', '=', '<>', '<', '>', '<=', '>='];
for (const op of BINARY) {
  for (const [left, right] of combos([OPERANDS, RIGHT_OPERANDS], 900)) add(op, `=${left}${op}${right}`);
}
for (const x of RIGHT_OPERANDS) {
  add('prefix -', `=-${x}`);
  add('prefix -', `=1+(-${x})`);
  add('%', `=${x}%`);
}
for (const text of ['=1+2*3', '=(1+2)*3', '=2^3^2', '=-2^2', '=1+2%', '=2%+1', '=2*-3', '=2*(-3)',
  '=-1+2', '=1-2-3', '=8/4/2', '=1&2+3', '=1+2&3', '=1<2=TRUE', '=1=1=TRUE', '=2^-1', '=2^(-1)',
  '=--1', '=+1', '=1++1', '=1+-1', '=(((1)))', '=1+2+3+4+5*6-7/8^2', '=5%%', '=-5%', '="a"&"b"&"c"',
  '=1e3+1', '=1.5e-3*2', '=1e+2', '=.5+.5', '=1.+1', '=TRUE+TRUE', '=TRUE*2.5', '=-TRUE',
  '=1/3&""', '=7/2', '=INT(7)/INT(2)', '=INT(7)/INT(0)', '=1/0', '=0/0', '=INT(0)/INT(0)',
  '=INT(-9223372036854775807)-INT(2)', '=abs(-1)', '=Sum(1,2)', '=true', '=false+1',
  '="abc"="ABC"', '="abc"<"ABC"', '="abc">"ABC"', '="abc">="ABC"', '="abc"<="ABC"', '=5="5"',
  '=1<"a"', '=DATE(2020,1,1)=DATE(2020,1,1)', '=5>DATE(2020,1,1)', '=-"x"', '="x"%', '=50%',
  '=2^0.5', '=(-8)^(1/3)', '=#N/A+#DIV/0!', '=1+#DIV/0!', '=DATE(2020,1,1)+1',
  '=DATE(2020,1,2)-DATE(2020,1,1)', '=(DATE(2020,1,2)-DATE(2020,1,1))*2', '=2*DATE(2020,1,1)',
  '=0=Data!D1', '=Data!D1=0', '=Data!D1=""', '=""=Data!D1', '=Data!D1<1', '=Data!D1>=Data!D2',
  '=1 + 2', '= 1+2', '=SUM( 1 , 2 )', '=1+ 2*3 ', '=0.1+0.2', '=1e308*10', '=-1e308*10',
  '=10^308*10', '=2^1024', '=0^0', '=0^-1', '=(-1)^0.5', '=1e-320', '=123456789012345678',
  '=0.1+0.2=0.3', '=1=1.0000000000000002', '=3*0.1=0.3']) {
  add('precedence', text);
}

// Random expressions over the decimals of columns N to Q: the common ground of both languages
// (no "%", no prefix minus after an operator, "^" only with a non-negative base and a small whole
// exponent, ROUND of quotients by 7 that never tie, no integer-valued functions that would make
// the calculator divide integers), nested up to three levels.
{
  const cell = () => D(`${'NOPQ'[Math.floor(random() * 4)]}${1 + Math.floor(random() * 40)}`);
  const block = () => {
    const col = Math.floor(random() * 4);
    const row = 1 + Math.floor(random() * 30);
    const cols = 1 + Math.floor(random() * (4 - col));
    const rows = 1 + Math.floor(random() * (41 - row));
    return range(`${'NOPQ'[col]}${row}`, `${'NOPQ'[col + cols - 1]}${row + rows - 1}`);
  };
  const literal = () => (random() < 0.5 ? String(Math.floor(random() * 100))
    : (random() * 100).toFixed(1 + Math.floor(random() * 4)));
  const atom = () => (random() < 0.7 ? cell() : literal());
  const expr = (depth) => {
    if (depth === 0) return atom();
    const a = expr(depth - 1);
    const b = expr(depth - 1);
    switch (Math.floor(random() * 16)) {
      case 0: return `(${a}+${b})`;
      case 1: return `(${a}-${b})`;
      case 2: return `${a}*${b}`;
      case 3: return `${a}/(ABS(${b})+1)`;
      case 4: return `ABS(${a})^${Math.floor(random() * 4)}`;
      case 5: return `SQRT(ABS(${a}))`;
      case 6: return `ROUND(${a}/7,${Math.floor(random() * 5)})`;
      case 7: return `MOD(${a},ABS(${b})+1)`;
      case 8: return `SIN(${a})+COS(${b})`;
      case 9: return `EXP(${a}/1e6)`;
      case 10: return `LN(ABS(${a})+1)`;
      case 11: return `IF(${a}>${b},${a},${b})`;
      case 12: return `SUM(${a},${b},${block()})`;
      case 13: return `MAX(${a},${block()})-MIN(${b},${block()})`;
      case 14: return `ATAN(${a})+LOG10(ABS(${b})+1)`;
      default: return `AVERAGE(${a},${b})`;
    }
  };
  for (let i = 0; i < 1500; ++i) add('random expression', `=${expr(1 + (i % 3))}`);
  const AGGREGATE_FUNCTIONS = ['SUM', 'AVERAGE', 'MAX', 'MIN', 'COUNT', 'COUNTA', 'SUMSQ', 'STDEV',
    'STDEVP', 'VAR', 'VARP', 'PRODUCT'];
  for (let i = 0; i < 600; ++i) {
    const name = AGGREGATE_FUNCTIONS[i % AGGREGATE_FUNCTIONS.length];
    const args = Array.from({ length: 1 + Math.floor(random() * 3) }, () =>
      (random() < 0.8 ? block() : cell()));
    add('random aggregate', call(name, args));
  }
  for (let i = 0; i < 200; ++i) {
    const op = ['>', '<', '>=', '<=', '<>', '='][i % 6];
    const criterion = `"${op}${(random() * 1000 - 400).toFixed(1)}"`;
    const from = 1 + Math.floor(random() * 20);
    const col = 'NOP'[i % 3];
    const criteriaRange = range(`${col}${from}`, `${col}${from + 19}`);
    if (i % 2 === 0) add('random COUNTIF/SUMIF', call('COUNTIF', [criteriaRange, criterion]));
    else {
      add('random COUNTIF/SUMIF', call('SUMIF', [criteriaRange, criterion,
        range(`Q${from}`, `Q${from + 19}`)]));
    }
  }
}

// ------------------------------------------------------------------------------ workbook

const perSheet = COLUMNS * ROWS;
const sheetCount = Math.ceil(formulas.length / perSheet);
const sheets = { Data: { cells: dataCells() } };
const sheetName = (k) => 'F' + String(k + 1).padStart(2, '0');
formulas.forEach((formula, i) => {
  const sheet = sheetName(Math.floor(i / perSheet));
  const slot = i % perSheet;
  formula.sheet = sheet;
  formula.col = slot % COLUMNS;
  formula.row = Math.floor(slot / COLUMNS);
  (sheets[sheet] ??= { cells: [] }).cells.push({ col: formula.col, row: formula.row, val: formula.text });
});

mkdirSync(work, { recursive: true });
const input = join(work, 'in.json');
const oursPath = join(work, 'sheet_compute.json');
const theirsPath = join(work, 'hyperformula.json');
writeFileSync(input, JSON.stringify({ sheets }) + '\n');

// sheet_compute exits with 200 once it has run a request; node with 0.
function run(label, expected, command, args) {
  try {
    execFileSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'], maxBuffer: 1 << 28 });
    if (expected === 0) return;
  } catch (error) {
    if (error.status === expected) return;
    console.error(`functions_diff: ${label} failed (${error.status}): ${error.stderr ?? error.message}`);
    process.exit(2);
  }
  console.error(`functions_diff: ${label} exited with 0, expected ${expected}`);
  process.exit(2);
}
run('sheet_compute', 200, sheetCompute, [input, oursPath]);
run('hf_compute.mjs', 0, process.execPath, ['--max-old-space-size=8192',
  join(here, 'hf_compute.mjs'), input, theirsPath]);

// ------------------------------------------------------------------------------ comparison

const ERROR_TEXT = /^#(FORM!|FUNC!|CIRC!|REF!|DIV\/0!|NULL!|NUM!|N\/A|NAME\?|VALUE!|ERROR!|CYCLE!|SPILL!|LIC!)$/;

function values(path) {
  const out = new Map();
  for (const [name, sheet] of Object.entries(JSON.parse(readFileSync(path, 'utf8')))) {
    for (const cell of sheet.cells ?? []) out.set(`${name}!${cell.row}!${cell.col}`, cell.val);
  }
  return out;
}
const ours = values(oursPath);
const theirs = values(theirsPath);

const kindOf = (v) =>
  v === undefined ? 'empty' : typeof v === 'number' ? 'number'
    : ERROR_TEXT.test(v) ? 'error' : v === 'TRUE' || v === 'FALSE' ? 'logical' : 'text';

function classify(a, b) {
  const ka = kindOf(a);
  const kb = kindOf(b);
  if (ka === 'number' && kb === 'number') return 'num';
  if (ka === 'error' && kb === 'error') return 'err/err';
  if (ka === 'error') return 'err/val';
  if (kb === 'error') return 'val/err';
  if (ka === 'text' && kb === 'text') return 'text';
  return 'type';
}

const groups = new Map();
let mismatches = 0;
for (const formula of formulas) {
  const key = `${formula.sheet}!${formula.row}!${formula.col}`;
  const a = ours.get(key);
  const b = theirs.get(key);
  let group = groups.get(formula.group);
  if (!group) groups.set(formula.group, (group = { formulas: 0, classes: new Map() }));
  ++group.formulas;
  if (sameValue(a, b)) continue;
  ++mismatches;
  const kind = classify(a, b);
  if (!group.classes.has(kind)) group.classes.set(kind, []);
  group.classes.get(kind).push({ text: formula.text, ours: a, theirs: b });
}

const show = (v) => (v === undefined ? '(empty)' : JSON.stringify(v));
console.log(`${formulas.length} formulas on ${sheetCount} sheets; ${mismatches} mismatches`);
for (const [name, group] of [...groups].sort((x, y) => x[0].localeCompare(y[0]))) {
  if (pickGroups && !pickGroups.has(name)) continue;
  const classes = [...group.classes].filter(([kind]) => !pickClasses || pickClasses.has(kind));
  const count = classes.reduce((n, [, list]) => n + list.length, 0);
  if (count === 0) continue;
  console.log(`\n${name}: ${count} of ${group.formulas} differ (` +
    classes.map(([kind, list]) => `${kind} ${list.length}`).join(', ') + ')');
  for (const [kind, list] of classes) {
    const shown = options.list ? list : list.slice(0, examplesPerKind);
    for (const m of shown) {
      console.log(`  ${kind.padEnd(7)} ${m.text.padEnd(44)} sheet_compute ${show(m.ours).padEnd(24)} ` +
        `hyperformula ${show(m.theirs)}`);
    }
  }
}
