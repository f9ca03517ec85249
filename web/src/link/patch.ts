// Applying the host's patch to a held answer. A patch only ever touches the
// top-level members of an object result.

export interface Splice {
  at: number;
  del?: number;
  ins?: unknown[];
}

export interface Patch {
  splice?: Record<string, Splice[]>;
  set?: Record<string, unknown>;
  unset?: string[];
  check: string;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function isCount(v: unknown): v is number {
  return typeof v === "number" && Number.isInteger(v) && v >= 0;
}

// Plain assignment would treat a member named "__proto__" as the prototype.
function define(o: Record<string, unknown>, name: string, value: unknown): void {
  Object.defineProperty(o, name, { value, enumerable: true, writable: true, configurable: true });
}

// `at` counts positions in the new array, so each splice first copies old items
// until the new array is that long, then skips `del` old items and appends `ins`.
export function spliceArray(old: unknown[], splices: unknown): unknown[] | undefined {
  if (!Array.isArray(splices)) return undefined;
  const out: unknown[] = [];
  let cursor = 0;
  for (const s of splices) {
    if (!isObject(s) || !Number.isInteger(s.at)) return undefined;
    const del = s.del === undefined ? 0 : s.del;
    const ins = s.ins === undefined ? [] : s.ins;
    if (!isCount(del) || !Array.isArray(ins)) return undefined;
    const gap = (s.at as number) - out.length;
    if (gap < 0 || cursor + gap + del > old.length) return undefined;
    for (let i = 0; i < gap; i++) out.push(old[cursor + i]);
    cursor += gap + del;
    for (const item of ins) out.push(item);
  }
  for (let i = cursor; i < old.length; i++) out.push(old[i]);
  return out;
}

// The patched result, or undefined when the patch does not fit.
export function applyPatch(result: unknown, patch: unknown): Record<string, unknown> | undefined {
  if (!isObject(result) || !isObject(patch)) return undefined;
  const out: Record<string, unknown> = { ...result };
  if (patch.splice !== undefined) {
    if (!isObject(patch.splice)) return undefined;
    for (const [name, splices] of Object.entries(patch.splice)) {
      const old = Object.prototype.hasOwnProperty.call(out, name) ? out[name] : undefined;
      if (!Array.isArray(old)) return undefined;
      const next = spliceArray(old, splices);
      if (next === undefined) return undefined;
      define(out, name, next);
    }
  }
  if (patch.set !== undefined) {
    if (!isObject(patch.set)) return undefined;
    for (const [name, value] of Object.entries(patch.set)) {
      define(out, name, value);
    }
  }
  if (patch.unset !== undefined) {
    if (!Array.isArray(patch.unset)) return undefined;
    for (const name of patch.unset) {
      if (typeof name !== "string") return undefined;
      delete out[name];
    }
  }
  return out;
}
