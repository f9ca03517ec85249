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

// The table the generated readers share (proto.gen.ts writes it). A field's
// kind: "s" text, "b" a truth value, "n" a number, "iN" a whole number in the
// range ints[N], "j" JSON kept as it came, "?K" an optional, "*K" a list, "%K"
// a map, "@Name" a record, "!N" a type with its own reader, custom[N] (the
// reader and the type's fresh value).
export type Field = readonly [key: string, kind: string] | readonly [key: string, kind: string, empty: unknown];
export interface Schema {
  readonly ints: readonly (readonly [number, number])[];
  readonly custom: readonly (readonly [(v: unknown, d: any) => unknown, unknown])[];
  // fresh is 0 where every field's own empty value makes it (see freshOf).
  readonly records: { readonly [name: string]: readonly [fresh: unknown, fields: readonly Field[]] };
  // Where the records this table does not hold are.
  readonly also?: Schema;
}

const rowOf = (s: Schema, name: string) => s.records[name] ?? s.also!.records[name]!;

// A fresh copy of a table's value, so no two reads share one.
const copy = <T>(v: T): T => (typeof v === "object" && v !== null ? structuredClone(v) : v);

function zero(s: Schema, kind: string): unknown {
  switch (kind[0]) {
    case "s":
      return "";
    case "b":
      return false;
    case "n":
    case "i":
      return 0;
    case "*":
      return [];
    case "%":
      return {};
    case "!":
      return copy(s.custom[Number(kind.slice(1))]![1]);
    default:
      return null; // "j" and "?"
  }
}

// An element of a list, a map or an optional starts from a fresh value.
const element = (s: Schema, kind: string) => (x: unknown) => (kind[0] === "@" ? record(s, kind.slice(1), x) : read(s, kind, x, zero(s, kind)));

function read(s: Schema, kind: string, v: unknown, d: any): unknown {
  switch (kind[0]) {
    case "s":
      return str(v, d);
    case "b":
      return bool(v, d);
    case "n":
      return num(v, d);
    case "i": {
      const [lo, hi] = s.ints[Number(kind.slice(1))]!;
      return int(v, d, lo, hi);
    }
    case "j":
      return raw(v, d);
    case "?":
      return opt(v, d, element(s, kind.slice(1)));
    case "*":
      return list(v, d, element(s, kind.slice(1)));
    case "%":
      return dict(v, d, element(s, kind.slice(1)));
    case "@":
      return record(s, kind.slice(1), v, d);
    default:
      return s.custom[Number(kind.slice(1))]![0](v, d);
  }
}

// Whether a field left out when empty has a value worth keeping.
function filled(kind: string, x: any): boolean {
  switch (kind[0]) {
    case "!":
      return x !== null && x !== undefined;
    case "s":
      return x !== "";
    case "b":
      return x;
    case "n":
    case "i":
      return x !== 0;
    case "*":
      return x.length > 0;
    case "%":
      return Object.keys(x).length > 0;
    default:
      return x !== null; // optionals and raw JSON: null is empty
  }
}

// A fresh record `name`: its row's value, or where that is 0, each field but
// those left out when empty at its kind's empty value, in the row's order.
function freshOf(s: Schema, name: string): Obj {
  const [fresh, row] = rowOf(s, name);
  if (fresh !== 0) return copy(fresh) as Obj;
  const out: Obj = {};
  for (const f of row) if (f.length === 2) out[f[0]] = f[1][0] === "@" ? freshOf(s, f[1].slice(1)) : zero(s, f[1]);
  return out;
}

// The record `name` read from v into d (a fresh one when not given).
export function record(s: Schema, name: string, v: unknown, d?: unknown): unknown {
  const row = rowOf(s, name)[1];
  const base = (d ?? freshOf(s, name)) as Obj;
  const o = fieldsOf(v, row);
  if (o === undefined) return base;
  const r: Obj = {};
  for (const f of row) {
    const k = f[0];
    if (f.length === 2) r[k] = read(s, f[1], o.get(k), base[k]);
    else {
      const x = read(s, f[1], o.get(k), base[k] ?? copy(f[2]));
      if (filled(f[1], x)) r[k] = x;
    }
  }
  return r;
}

const keysOf = new WeakMap<readonly Field[], string[]>();
function fieldsOf(v: unknown, row: readonly Field[]): Map<string, unknown> | undefined {
  let keys = keysOf.get(row);
  if (keys === undefined) keysOf.set(row, (keys = row.map((f) => f[0])));
  return fields(v, keys);
}
