// The primitives of the generated readers (proto.gen.ts), by the rules of the
// host's own reader: a value of the wrong type, null or nothing leaves the
// default `d`; an optional takes null; a list, a map or an optional reads its
// elements from a fresh value. Each gives the default back as it is, so the
// readers never share one value between two reads (the defaults are made per
// call).

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

export const str = (v: unknown, d: string): string => (typeof v === "string" ? v : d);
export const bool = (v: unknown, d: boolean): boolean => (typeof v === "boolean" ? v : d);
export const num = (v: unknown, d: number): number => (typeof v === "number" ? v : d);

// A whole number in the field's C++ range; 1.5 or 2^40 for a 32-bit field is a
// wrong type.
export const int = (v: unknown, d: number, lo: number, hi: number): number =>
  typeof v === "number" && Number.isInteger(v) && v >= lo && v <= hi ? v : d;

// JSON kept as it came; missing is the default.
export const raw = (v: unknown, d: unknown): unknown => (v === undefined ? d : v);

export const opt = <T>(v: unknown, d: T | null, read: (x: unknown) => T): T | null =>
  v === undefined ? d : v === null ? null : read(v);

export const list = <T>(v: unknown, d: T[], read: (x: unknown) => T): T[] => (Array.isArray(v) ? v.map((x) => read(x)) : d);

// A map's entries are laid over the default's; fromEntries makes a key such as
// "__proto__" an ordinary key.
export const dict = <T>(v: unknown, d: Record<string, T>, read: (x: unknown) => T): Record<string, T> =>
  isObj(v) ? { ...d, ...Object.fromEntries(Object.entries(v).map(([k, x]) => [k, read(x)])) } : d;

const fold = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

// The values of a record's keys in v, or undefined when v is not an object. A
// key matches a field exactly or else whatever its ASCII letter case; when v
// has two keys for one field the later one wins; other keys are dropped.
export function fields(v: unknown, keys: readonly string[]): Map<string, unknown> | undefined {
  if (!isObj(v)) return undefined;
  const out = new Map<string, unknown>();
  for (const k of Object.keys(v)) {
    let at = keys.indexOf(k);
    if (at < 0) {
      const f = fold(k);
      at = keys.findIndex((x) => fold(x) === f);
    }
    if (at >= 0) out.set(keys[at]!, v[k]);
  }
  return out;
}
