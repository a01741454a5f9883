// The cell-by-cell comparison that compare.mjs and check_shapes.mjs share: sheet_compute's output
// against HyperFormula's (hf_compute.mjs), both in sheet_compute's output shape.
import { sameValue } from './same_value.mjs';

export function a1(col, row) {
  let name = '';
  for (let c = col + 1; c > 0; c = Math.floor((c - 1) / 26)) {
    name = String.fromCharCode(65 + ((c - 1) % 26)) + name;
  }
  return name + (row + 1);
}

function byAddress(sheet) {
  const map = new Map();
  for (const cell of sheet?.cells ?? []) map.set(cell.row * 65536 + cell.col, cell);
  return map;
}

// Compares every cell present on either side: equal values (same_value.mjs) agree, a cell on one
// side only is a mismatch. `setAside(ours, theirs)` may name a cell kind that is counted instead
// of compared (its counts come back in `counted`). Lists the first `maxListed` mismatches with
// their sheet, A1 address, sheet_compute's formula text and both values.
export function compareCells(left, right, { maxListed = 20, setAside = () => null } = {}) {
  const listed = [];
  const counted = {};
  let cells = 0;
  let mismatches = 0;
  for (const name of new Set([...Object.keys(left), ...Object.keys(right)])) {
    const l = byAddress(left[name]);
    const r = byAddress(right[name]);
    for (const key of new Set([...l.keys(), ...r.keys()])) {
      ++cells;
      const x = l.get(key);
      const y = r.get(key);
      const kind = setAside(x, y);
      if (kind) {
        counted[kind] = (counted[kind] ?? 0) + 1;
        continue;
      }
      if (x && y && sameValue(x.val, y.val)) continue;
      ++mismatches;
      if (listed.length < maxListed) {
        const cell = x ?? y;
        listed.push({
          sheet: name,
          cell: a1(cell.col, cell.row),
          f: x?.f,
          sheet_compute: x ? x.val : '(missing)',
          hyperformula: y ? y.val : '(missing)',
        });
      }
    }
  }
  return { cells, mismatches, listed, counted };
}
