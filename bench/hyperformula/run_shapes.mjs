// The runner behind run_shapes (see there and README.md): times one or more sheet_compute programs
// and HyperFormula on the workbooks of generate_shapes.mjs, alternating the programs within each
// round, checks every output and prints a Markdown table with the growth of each program's time.
//
//   node run_shapes.mjs [SHAPE[:SIZE,SIZE...]]...
//
// Environment: SHEET_COMPUTE (programs separated by spaces, each PATH or LABEL=PATH), BENCH_WORK,
// REPEAT, HYPERFORMULA (0: leave HyperFormula out, and with it the value check).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { SHAPES, shapeWorkbook } from './generate_shapes.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const work = resolve(process.env.BENCH_WORK || join(root, 'build/bench-shapes'));
const repeat = Number(process.env.REPEAT || 1);
const withHyperFormula = process.env.HYPERFORMULA !== '0';

function die(message) {
  console.error(`run_shapes: ${message}`);
  process.exit(2);
}

const programs = (process.env.SHEET_COMPUTE || join(root, 'build/sheet_compute'))
  .split(/\s+/)
  .filter(Boolean)
  .map((item, i) => {
    const at = item.indexOf('=');
    const path = resolve(at > 0 ? item.slice(at + 1) : item);
    const label = at > 0 ? item.slice(0, at) : programsLabel(i);
    if (!existsSync(path)) die(`no program at ${path}`);
    if (!/^[A-Za-z0-9._-]+$/.test(label)) die(`not a label: ${label}`);
    return { label, path };
  });
function programsLabel(i) {
  return i === 0 ? 'sheet_compute' : `sheet_compute${i + 1}`;
}
if (!Number.isInteger(repeat) || repeat < 1) die('REPEAT must be a positive number');
if (!existsSync('/usr/bin/time')) die('GNU time is missing (apt-get install time)');
if (withHyperFormula && !existsSync(join(here, 'node_modules/hyperformula'))) {
  die(`no HyperFormula: cd ${here} && npm ci`);
}

// The cases: every shape at its default sizes, or the ones named.
const cases = [];
for (const arg of process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(SHAPES)) {
  const [shape, sizesText] = arg.split(':');
  if (!SHAPES[shape]) die(`no shape ${shape} (shapes: ${Object.keys(SHAPES).join(', ')})`);
  const sizes = sizesText ? sizesText.split(',').map(Number) : SHAPES[shape].sizes;
  for (const size of sizes) {
    if (!Number.isInteger(size) || size < 1) die(`not a size: ${size}`);
    cases.push({ shape, size });
  }
}

// Runs a command under GNU time; returns {wall, cpu, mb} (seconds, user + system, peak MB).
function timed(label, expected, command, args) {
  const timeFile = join(work, `${label}.time`);
  const run = spawnSync('/usr/bin/time', ['-f', '%e %U %S %M', '-o', timeFile, command, ...args], {
    stdio: ['ignore', 'ignore', 'pipe'],
    maxBuffer: 1 << 28,
  });
  writeFileSync(join(work, `${label}.err`), run.stderr ?? '');
  if (run.status !== expected) {
    process.stderr.write(run.stderr ?? '');
    die(`${label} exited with ${run.status}`);
  }
  const [wall, user, system, kb] = readFileSync(timeFile, 'utf8').trim().split('\n').at(-1).split(' ').map(Number);
  return { wall, cpu: user + system, mb: kb / 1024 };
}

const median = (runs) => {
  const sorted = [...runs].sort((a, b) => a.cpu - b.cpu);
  return sorted[(sorted.length - 1) >> 1];
};

mkdirSync(work, { recursive: true });
const hfVersion = withHyperFormula
  ? JSON.parse(readFileSync(join(here, 'node_modules/hyperformula/package.json'), 'utf8')).version
  : 'left out';
console.log(
  `machine: ${cpus().length} cores, load ${loadavg().map((l) => l.toFixed(2)).join(' ')}; ` +
    `${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC; node ${process.version}, hyperformula ${hfVersion}`,
);
for (const p of programs) console.log(`${p.label}: ${p.path}`);
console.log(`CPU seconds (user + system) of the whole process, median of ${repeat} run(s); the programs alternate within each round`);
console.log();
const columns = [...programs.map((p) => p.label), ...(withHyperFormula ? ['HyperFormula'] : [])];
console.log(`| shape | size | formulas | covered | ${columns.map((c) => `${c} CPU s (wall), MB`).join(' | ')} | check |`);
console.log(`|---|---:|---:|---:|${columns.map(() => '---:').join('|')}|---|`);

const results = [];
let failed = false;
for (const { shape, size } of cases) {
  const name = `${shape}-${size}`;
  const input = join(work, `${name}.json`);
  const { text, summary } = shapeWorkbook(shape, size);
  writeFileSync(input, text);
  const runs = Object.fromEntries(columns.map((c) => [c, []]));
  const outputOf = (label) => join(work, `${label}-${name}.out.json`);
  for (let round = 0; round < repeat; ++round) {
    for (const p of programs) {
      runs[p.label].push(timed(`${p.label}-${name}`, 200, p.path, [input, outputOf(p.label)]));
    }
    if (withHyperFormula) {
      runs.HyperFormula.push(
        timed(`HyperFormula-${name}`, 0, process.execPath, [
          '--max-old-space-size=8192',
          join(here, 'hf_compute.mjs'),
          input,
          outputOf('HyperFormula'),
        ]),
      );
    }
  }
  const checks = [];
  const first = readFileSync(outputOf(programs[0].label));
  for (const p of programs) {
    if (p !== programs[0] && !first.equals(readFileSync(outputOf(p.label)))) {
      checks.push(`${p.label} bytes differ`);
      failed = true;
    }
  }
  if (withHyperFormula) {
    for (const p of programs) {
      const check = spawnSync(process.execPath, [
        join(here, 'check_shapes.mjs'),
        outputOf(p.label),
        outputOf('HyperFormula'),
        String(summary.circ),
        String(summary.readers),
        '3',
      ]);
      const verdict = JSON.parse(check.stdout.toString());
      if (check.status !== 0) {
        checks.push(
          `${p.label}: ${verdict.mismatches} mismatches, #CIRC! ${verdict.circ} of ${summary.circ}, ` +
            `readers ${verdict.readers} of ${summary.readers} ${JSON.stringify(verdict.listed)}`,
        );
        failed = true;
      }
    }
  }
  if (checks.length === 0) {
    checks.push(`ok${summary.circ ? `, #CIRC! ${summary.circ}` : ''}${summary.readers ? `, ${summary.readers} readers` : ''}`);
  }
  const medians = Object.fromEntries(columns.map((c) => [c, median(runs[c])]));
  results.push({ ...summary, medians });
  const shown = columns.map((c) => {
    const m = medians[c];
    return `${m.cpu.toFixed(2)} (${m.wall.toFixed(2)}), ${Math.round(m.mb)}`;
  });
  console.log(
    `| ${shape} | ${size.toLocaleString('en-US')} | ${summary.formulas.toLocaleString('en-US')} | ` +
      `${summary.covered.toLocaleString('en-US')} | ${shown.join(' | ')} | ${checks.join('; ')} |`,
  );
}
writeFileSync(join(work, 'results.json'), JSON.stringify(results, null, 1) + '\n');

// Growth from the smallest to the largest size of each shape: of the covered cells as a power of
// the size, and of each program's CPU time as a power of the size and of the covered cells.
const shapes = [...new Set(results.map((r) => r.shape))];
const growing = shapes.filter((s) => results.filter((r) => r.shape === s).length > 1);
if (growing.length) {
  console.log();
  console.log(`| shape | sizes | covered | ${columns.map((c) => `${c} CPU`).join(' | ')} |`);
  console.log(`|---|---|---:|${columns.map(() => '---:').join('|')}|`);
  const power = (a, b, x, y) => (Math.log(y / x) / Math.log(b / a)).toFixed(2);
  for (const shape of growing) {
    const rows = results.filter((r) => r.shape === shape).sort((a, b) => a.size - b.size);
    const [small, large] = [rows[0], rows.at(-1)];
    const cells = columns.map((c) => {
      const [x, y] = [small.medians[c].cpu, large.medians[c].cpu];
      return `n^${power(small.size, large.size, x, y)} = cov^${power(small.covered, large.covered, x, y)}`;
    });
    console.log(
      `| ${shape} | ${small.size}-${large.size} | n^${power(small.size, large.size, small.covered, large.covered)} | ${cells.join(' | ')} |`,
    );
  }
}
process.exit(failed ? 1 : 0);
