// Checks for JSON that no generated record describes (a view's own stored
// values, the members of a loosely typed tab or state member).

export function isObj(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
