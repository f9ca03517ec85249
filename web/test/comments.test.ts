import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { ReviewComment } from "../src/proto.gen";
import type { Session } from "../src/proto.gen";
import { type Placement, barFacts, extendDraft, placeAll, placeOf, reviewPrompt, sentLine, sessionNote, sideTexts, whereOf } from "../src/git/comments";
import { parseDiff } from "../src/git/diff";
import { commitDate } from "../src/git/commits";

// A diff of f.txt adding the given lines after `context` unchanged ones, and removing "gone".
function diffOf(added: string[], context = 0): string {
  const ctx = Array.from({ length: context }, (_, i) => ` ctx ${i + 1}`);
  const body = [...ctx, "-gone", ...added.map((l) => `+${l}`)];
  return `diff --git a/f.txt b/f.txt\nindex 1111111..2222222 100644\n--- a/f.txt\n+++ b/f.txt\n@@ -1,${context + 1} +1,${context + added.length} @@\n${body.join("\n")}\n`;
}
const texts = (d: string) => sideTexts(parseDiff(d)[0]);
const comment = (id: string, more: Partial<ReviewComment>): ReviewComment => ({ id, path: "f.txt", side: "new", line: 1, endLine: 1, lines: ["x"], body: `body ${id}`, ...more });

describe("where a comment stands", () => {
  const before = texts(diffOf(["alpha", "beta", "gamma"]));
  const c = comment("c", { line: 2, endLine: 3, lines: ["beta", "gamma"] });

  test("lines that moved 10 down with the same text take it along; changed text makes it outdated", () => {
    assert.deepEqual(placeOf(c, before), { line: 2, endLine: 3 });
    const moved = texts(diffOf(["alpha", "beta", "gamma"], 10));
    assert.deepEqual(placeOf(c, moved), { line: 12, endLine: 13 });
    assert.equal(placeOf(c, texts(diffOf(["alpha", "beta", "GAMMA"]))), undefined);
  });

  test("the nearest of several matches, on the same side only", () => {
    const twice = texts(diffOf(["beta", "gamma", "x", "x", "x", "beta", "gamma"]));
    assert.deepEqual(placeOf(comment("n", { line: 5, endLine: 6, lines: ["beta", "gamma"] }), twice), { line: 6, endLine: 7 });
    // "gone" is a removed line: a comment on the new side does not find it.
    assert.equal(placeOf(comment("s", { lines: ["gone"] }), before), undefined);
    assert.deepEqual(placeOf(comment("o", { side: "old", lines: ["gone"] }), before), { line: 1, endLine: 1 });
  });

  test("a whole review makes comments of files it no longer lists outdated; one file's diff leaves them out", () => {
    const files = new Map([["f.txt", parseDiff(diffOf(["alpha"]))[0]], ["bin.png", undefined]]);
    const list = [comment("a", { lines: ["alpha"] }), comment("gone", { path: "old.txt" }), comment("b", { path: "bin.png" })];
    const whole = placeAll(list, files, true);
    assert.deepEqual(whole.get("a"), { line: 1, endLine: 1 });
    assert.equal(whole.get("gone"), "outdated");
    assert.equal(whole.has("b"), false);
    assert.equal(placeAll(list, files, false).has("gone"), false);
  });
});

test("a draft: one line, or with Shift every shown line between on the same side", () => {
  const t = texts(diffOf(["a", "b", "c"], 2));
  const one = extendDraft(undefined, "f.txt", "new", 3, true, t);
  assert.deepEqual(one, { path: "f.txt", side: "new", line: 3, endLine: 3, lines: ["a"] });
  assert.deepEqual(extendDraft(one, "f.txt", "new", 5, true, t), { path: "f.txt", side: "new", line: 3, endLine: 5, lines: ["a", "b", "c"] });
  assert.deepEqual(extendDraft(one, "f.txt", "new", 1, true, t).lines, ["ctx 1", "ctx 2", "a"]);
  // Another side, another file, no Shift, or a line the diff does not show: the one line.
  const cases: [string, "old" | "new", number, boolean][] = [
    ["f.txt", "old", 3, true],
    ["g.txt", "new", 5, true],
    ["f.txt", "new", 5, false],
    ["f.txt", "new", 40, true],
  ];
  for (const [path, side, line, shift] of cases) {
    const d = extendDraft(one, path, side, line, shift, t);
    assert.equal(d.endLine, d.line, `${path} ${side} ${line} ${shift}`);
  }
});

test("the names of a comment's place", () => {
  const cases: [Partial<ReviewComment>, string][] = [
    [{ line: 4, endLine: 4 }, "f.txt:4"],
    [{ line: 4, endLine: 9 }, "f.txt:4-9"],
    [{ side: "old", line: 2, endLine: 2 }, "f.txt:2 (a removed line)"],
    [{ side: "old", line: 2, endLine: 3 }, "f.txt:2-3 (removed lines)"],
  ];
  for (const [more, want] of cases) assert.equal(whereOf(comment("x", more)), want);
});

describe("the review prompt", () => {
  test("three drafts are numbered 1 to 3 in path and line order where they stand now, quoting at most three lines", () => {
    const drafts = [
      comment("z", { path: "src/b.ts", line: 2, endLine: 2, lines: ["let b = 1;"], body: "Name it." }),
      comment("y", { path: "src/a.ts", line: 30, endLine: 33, lines: ["one", "two", "three", "four"], body: "Split this." }),
      comment("x", { path: "src/a.ts", line: 5, endLine: 5, lines: ["\u001b[31mred"], body: "Why the escape?" }),
    ];
    assert.equal(
      reviewPrompt(drafts, new Map<string, Placement>([["y", "outdated"], ["x", { line: 15, endLine: 15 }]])),
      "I reviewed the diff of this worktree and left 3 comments. Please address each one, then say by number which you changed, and for any you did not, why.\n\n" +
        "1. src/a.ts:15\n> \u001b[31mred\nWhy the escape?\n\n" +
        "2. src/a.ts:30-33 (these lines have changed since)\n> one\n> two\n> three\n> ...\nSplit this.\n\n" +
        "3. src/b.ts:2\n> let b = 1;\nName it.",
    );
  });

  test("one draft has no number", () => {
    assert.equal(
      reviewPrompt([comment("a", { side: "old", lines: ["gone"], body: "Keep it." })], new Map()),
      "I reviewed the diff of this worktree and left a comment. Please address it, then say what you changed, or why you did not.\n\nf.txt:1 (a removed line)\n> gone\nKeep it.",
    );
  });
});

test("sent comments: the line, the bar's counts and what the session does with them", () => {
  const now = new Date(2026, 11, 19, 15, 0);
  const today = new Date(2026, 11, 19, 9, 5).toISOString();
  const lastYear = new Date(2025, 2, 3, 9, 5).toISOString();
  assert.equal(sentLine(comment("a", { sentTo: "fixer", sentAt: today }), now), "Sent to fixer at 09:05");
  assert.equal(sentLine(comment("a", { sentTo: "fixer", sentAt: lastYear, resolved: true }), now), `Sent to fixer at 09:05 on ${commitDate(lastYear, now)}, resolved`);
  assert.match(commitDate(lastYear, now), /2025/);

  const list = [
    comment("d", {}),
    comment("s1", { sentAt: lastYear, sentTo: "old" }),
    comment("s2", { sentAt: today, sentTo: "fixer", resolved: true }),
    comment("s3", { sentAt: today, sentTo: "fixer" }),
  ];
  const facts = barFacts(list, new Map([["s1", "outdated" as const], ["s2", "outdated" as const]]));
  assert.deepEqual([facts.drafts.length, facts.sent, facts.open, facts.openChanged.map((c) => c.id), facts.last?.sentTo], [1, 3, 2, ["s1"], "fixer"]);

  const s = (more: Partial<Session>) => ({ id: "1", name: "fixer", state: "idle", stateSince: today, queued: "", ...more }) as Session;
  const later = new Date(Date.parse(today) + 60000).toISOString();
  const cases: [Partial<Session>, string | undefined][] = [
    [{ queued: "the prompt" }, "fixer gets them once it is at its prompt"],
    [{ state: "working" }, "fixer is working on them"],
    [{ state: "waiting" }, "fixer is waiting for you"],
    [{ state: "idle", stateSince: later }, "fixer has finished: read its reply, then resolve each one it dealt with"],
    [{ state: "idle" }, undefined],
  ];
  for (const [more, want] of cases) assert.equal(sessionNote(s(more), "fixer", today), want, JSON.stringify(more));
});
