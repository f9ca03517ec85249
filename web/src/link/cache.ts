// The answer cache: recent answers by request, bounded by the length of their text.

export interface CacheEntry {
  digest: string;
  // The JSON text the result is read from again: a whole answer message, or a
  // record whose only member "result" holds a result rebuilt from a patch.
  text: string;
}

export const CACHE_CAPACITY = 6 * 1024 * 1024;

export function cacheKey(method: string, paramsText: string): string {
  return method + " " + paramsText;
}

export class AnswerCache {
  // A Map iterates in insertion order: the first key is the least recently used.
  private entries = new Map<string, CacheEntry>();
  private total = 0;

  constructor(readonly capacity = CACHE_CAPACITY) {}

  get size(): number {
    return this.total;
  }

  get count(): number {
    return this.entries.size;
  }

  get(key: string): CacheEntry | undefined {
    const e = this.entries.get(key);
    if (e === undefined) return undefined;
    this.entries.delete(key);
    this.entries.set(key, e);
    return e;
  }

  has(key: string): boolean {
    return this.entries.has(key);
  }

  put(key: string, entry: CacheEntry): void {
    this.delete(key);
    if (entry.text.length > this.capacity) return;
    this.entries.set(key, entry);
    this.total += entry.text.length;
    for (const [k, e] of this.entries) {
      if (this.total <= this.capacity) break;
      this.entries.delete(k);
      this.total -= e.text.length;
    }
  }

  delete(key: string): void {
    const e = this.entries.get(key);
    if (e === undefined) return;
    this.entries.delete(key);
    this.total -= e.text.length;
  }
}

// The result held in an entry: the "result" member of its text, or an empty record.
export function entryResult(e: CacheEntry): unknown {
  const msg = JSON.parse(e.text) as { result?: unknown } | null;
  return msg !== null && typeof msg === "object" && msg.result !== undefined ? msg.result : {};
}
