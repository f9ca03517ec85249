import assert from "node:assert/strict";
import { test } from "node:test";
import { AnswerCache, CACHE_CAPACITY, entryResult } from "../src/link/cache";
import { canonicalDigest, canonicalJSON } from "../src/link/canonical";
import { applyPatch } from "../src/link/patch";

test("patches: the splice cursor counts in the new array; only objects take a patch", () => {
  assert.deepEqual(applyPatch({ l: ["a", "b", "c"] }, { splice: { l: [{ at: 0, del: 2, ins: ["x"] }] }, check: "" }), {
    l: ["x", "c"],
  });
  assert.equal(applyPatch({ l: [1, 2, 3] }, { splice: { l: [{ at: 2 }, { at: 1, ins: [9] }] }, check: "" }), undefined);
  assert.equal(applyPatch([1, 2], { set: { a: 1 }, check: "" }), undefined);
  assert.equal(applyPatch(null, { check: "" }), undefined);
  const base = { a: 1, b: [1], c: "x" };
  const out = applyPatch(base, { set: { a: 2, __proto__: 5 }, unset: ["c"], check: "" } as never);
  assert.deepEqual(base, { a: 1, b: [1], c: "x" }, "the held copy is left alone");
  assert.equal(out!.a, 2);
  assert.equal("c" in out!, false);
  // A member named "__proto__" is a member, not the prototype.
  const evil = applyPatch({}, JSON.parse('{"set":{"__proto__":{"polluted":true}},"check":""}'));
  assert.equal(Object.getPrototypeOf(evil), Object.prototype);
  assert.deepEqual(Object.keys(evil!), ["__proto__"]);
});

test("canonical digest: member order does not matter, U+2028 is escaped", async () => {
  assert.equal(await canonicalDigest({ b: 1, a: 2 }), await canonicalDigest({ a: 2, b: 1 }));
  assert.equal(canonicalJSON({ b: 1, a: 2 }), '{"a":2,"b":1}');
  assert.equal(canonicalJSON("a\u2028b"), '"a\\u2028b"');
  assert.equal(canonicalJSON([undefined, -0, 1e21, 1e-7]), "[null,-0,1e+21,1e-7]");
  assert.equal((await canonicalDigest({})).length, 22);
});

test("cache: least recently read goes first, bounded by text length", () => {
  const c = new AnswerCache();
  const chunk = "x".repeat(CACHE_CAPACITY / 4);
  c.put("a", { digest: "A", text: chunk });
  c.put("b", { digest: "B", text: chunk });
  c.put("c", { digest: "C", text: chunk });
  c.put("d", { digest: "D", text: chunk });
  assert.equal(c.size, CACHE_CAPACITY);
  assert.equal(c.get("a")?.digest, "A"); // now b is the least recently used
  c.put("e", { digest: "E", text: "y" });
  assert.equal(c.has("b"), false);
  assert.equal(c.has("a"), true);
  assert.equal(c.size, CACHE_CAPACITY - chunk.length + 1);

  // A text longer than the whole capacity is not kept, and replaces nothing else.
  c.put("a", { digest: "A2", text: "z".repeat(CACHE_CAPACITY + 1) });
  assert.equal(c.has("a"), false);
  assert.equal(c.has("c"), true);
  assert.equal(c.size, 2 * chunk.length + 1);
  c.delete("c");
  assert.equal(c.has("c"), false);
  assert.equal(c.size, chunk.length + 1);
});

test("cache: the length counts UTF-16 units; results read back from their text", () => {
  const c = new AnswerCache(4);
  c.put("k", { digest: "d", text: "😀😀" });
  assert.equal(c.size, 4);
  c.put("k2", { digest: "d", text: "a" });
  assert.equal(c.has("k"), false);
  assert.deepEqual(entryResult({ digest: "", text: '{"id":3,"result":{"a":[1]},"digest":"x"}' }), { a: [1] });
  assert.deepEqual(entryResult({ digest: "", text: '{"id":3}' }), {});
});
