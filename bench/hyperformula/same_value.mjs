// When two engines' cell values count as the same: numbers within 1e-9 of the larger magnitude,
// or both below 1e-12 (the same value up to cancellation noise); anything else must be equal.
export const RELATIVE = 1e-9;
export const NOISE = 1e-12;

export function sameValue(a, b) {
  if (typeof a === 'number' && typeof b === 'number') {
    if (Math.abs(a) < NOISE && Math.abs(b) < NOISE) return true;
    return Math.abs(a - b) <= RELATIVE * Math.max(Math.abs(a), Math.abs(b));
  }
  return a === b;
}
