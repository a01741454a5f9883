// The comparison behind same_output (see there and README.md): runs two sheet_compute programs
// on the same workbooks and reports every difference in what they give back.
//
//   node same_output.mjs PROGRAM_A PROGRAM_B [SHAPE[:SIZE,SIZE...]]...
//
// Environment: RANDOM_WORKBOOKS (random workbooks, default 200), SEED (the first seed, default 1;
// workbook k has seed SEED + k), SHAPES (0: no workbooks of generate_shapes.mjs), JOBS (workbooks
// compared at once, default 2), BENCH_WORK.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { SHAPES, shapeWorkbook } from './generate_shapes.mjs';
import { randomWorkbook } from './random_workbook.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const work = resolve(process.env.BENCH_WORK || join(root, 'build/same-output'));
const randomCount = Number(process.env.RANDOM_WORKBOOKS ?? 200);
const firstSeed = Number(process.env.SEED ?? 1);
const jobs = Number(process.env.JOBS ?? 2);

function die(message) {
  console.error(`same_output: ${message}`);
  process.exit(2);
}

const [a, b, ...shapeArgs] = process.argv.slice(2);
if (!a || !b) die('usage: same_output PROGRAM_A PROGRAM_B [SHAPE[:SIZE,SIZE...]]...');
const programs = [resolve(a), resolve(b)];
for (const p of programs) if (!existsSync(p)) die(`no program at ${p}`);
for (const [name, n] of [['RANDOM_WORKBOOKS', randomCount], ['SEED', firstSeed], ['JOBS', jobs]]) {
  if (!Number.isInteger(n) || n < (name === 'JOBS' ? 1 : 0)) die(`${name} must be a whole number`);
}

// The workbooks: every shape at its sizes (or those named), then the random ones.
const workbooks = [];
if (process.env.SHAPES !== '0') {
  for (const arg of shapeArgs.length ? shapeArgs : Object.keys(SHAPES)) {
    const [shape, sizesText] = arg.split(':');
    if (!SHAPES[shape]) die(`no shape ${shape}`);
    for (const size of sizesText ? sizesText.split(',').map(Number) : SHAPES[shape].sizes) {
      workbooks.push({ name: `${shape}-${size}`, make: () => shapeWorkbook(shape, size).text });
    }
  }
}
for (let k = 0; k < randomCount; ++k) {
  const seed = firstSeed + k;
  workbooks.push({ name: `random-${seed}`, make: () => randomWorkbook(seed).text });
}

mkdirSync(work, { recursive: true });
console.log(`A: ${programs[0]}`);
console.log(`B: ${programs[1]}`);
console.log(
  `${workbooks.length - randomCount} shape workbooks, ${randomCount} random workbooks ` +
    `(seeds ${firstSeed} to ${firstSeed + randomCount - 1}), ${jobs} at once; outputs in ${work}`,
);

// Log lines start with the time of day; everything after it is compared.
const withoutTimes = (text) => text.replace(/^([A-Z]+), [^:]+:\d\d:\d\d GMT: /gm, '$1: ');

function runOne(program, input, output) {
  return new Promise((done) => {
    const child = spawn(program, [input, output], { stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.on('close', (code, signal) => {
      const body = existsSync(output) ? readFileSync(output) : null;
      done({
        status: signal ? `signal ${signal}` : code,
        stdout: withoutTimes(Buffer.concat(out).toString()),
        stderr: withoutTimes(Buffer.concat(err).toString()),
        body,
      });
    });
  });
}

function firstDifference(x, y) {
  const n = Math.min(x.length, y.length);
  let i = 0;
  while (i < n && x[i] === y[i]) ++i;
  return i;
}

async function compare({ name, make }) {
  const input = join(work, `${name}.json`);
  writeFileSync(input, make());
  const results = [];
  for (const [i, program] of programs.entries()) {
    const output = join(work, `${name}.${'AB'[i]}.out.json`);
    writeFileSync(output, '');
    results.push(await runOne(program, input, output));
  }
  const [x, y] = results;
  const differences = [];
  if (x.status !== y.status) differences.push(`exit ${x.status} against ${y.status}`);
  if (x.stdout !== y.stdout) differences.push('standard output differs');
  if (x.stderr !== y.stderr) differences.push('log lines differ');
  if (!x.body.equals(y.body)) {
    const at = firstDifference(x.body, y.body);
    const around = (body) => JSON.stringify(body.subarray(Math.max(0, at - 60), at + 60).toString());
    differences.push(`output differs from byte ${at}: A ${around(x.body)}, B ${around(y.body)}`);
  }
  return { name, status: x.status, differences };
}

let next = 0;
let differing = 0;
const statuses = new Map();
async function worker() {
  while (next < workbooks.length) {
    const workbook = workbooks[next++];
    const { name, status, differences } = await compare(workbook);
    statuses.set(status, (statuses.get(status) ?? 0) + 1);
    if (differences.length) {
      ++differing;
      console.log(`DIFFERENT ${name}: ${differences.join('; ')}`);
    }
  }
}
await Promise.all(Array.from({ length: jobs }, worker));
const exits = [...statuses].map(([s, n]) => `${n} x ${s}`).join(', ');
console.log(`${workbooks.length} workbooks, ${differing} with differences (A exited: ${exits})`);
process.exit(differing ? 1 : 0);
