import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Session } from "../src/proto.gen";
import { age, overlaps, writingNotice } from "../src/git/notices";

const session = (id: string, name: string, state: string, more: Partial<Session> = {}): Session =>
  ({ id, name, state, projectId: "p", checkout: "/w/shop", conversationId: "", stateSince: "", background: 0, startedBy: "", launchId: "", ...more }) as Session;
const NOW = Date.parse("2026-12-19T12:00:00Z");
const at = (secondsAgo: number) => new Date(NOW - secondsAgo * 1000).toISOString();

describe("sessions and the next commit", () => {
  test("ages", () => {
    assert.deepEqual([0, 1500, 59000, 60000, 300000].map(age), ["1 s ago", "1 s ago", "59 s ago", "1 min ago", "5 min ago"]);
  });

  test("overlaps: files two live sessions of this checkout touched, one card per group of sessions", () => {
    const s = [
      session("a", "Ann", "working", { filesTouched: ["src/a.go", "/w/shop/src/b.go", "c.go"] }),
      session("b", "Bo", "idle", { filesTouched: ["src/a.go", "src/b.go"] }),
      session("c", "Cy", "exited", { filesTouched: ["c.go"] }),
      session("d", "Di", "working", { checkout: "/w/other", filesTouched: ["c.go"] }),
    ];
    assert.deepEqual(overlaps(s, "/w/shop", "shop"), [{ title: "Overlap: a.go, b.go", text: "Two sessions edited them in shop." }]);
    assert.deepEqual(overlaps(s.slice(0, 1), "/w/shop", "shop"), []);
  });

  test("the writing notice", () => {
    const checked = new Set(["src/a.go", "src/b.go", "src/c.go"]);
    const cases: [string, Session[], string | undefined][] = [
      ["nobody", [session("a", "Ann", "idle")], undefined],
      ["an idle writer", [session("a", "Ann", "idle", { writes: [{ path: "src/a.go", at: at(30) }] })], "Ann wrote a.go 30 s ago. Check the diff to see that it is finished."],
      [
        "a working writer of several files",
        [session("a", "Ann", "working", { writes: [{ path: "src/a.go", at: at(200) }, { path: "/w/shop/src/b.go", at: at(90) }, { path: "src/c.go", at: at(100) }] })],
        "Ann is working in this checkout, and wrote b.go 1 min ago and 2 other checked files. A file being written now would be committed half done: check the diff, or commit once it stops.",
      ],
      ["old and unchecked writes say nothing", [session("a", "Ann", "idle", { writes: [{ path: "src/a.go", at: at(301) }, { path: "README.md", at: at(5) }] })], undefined],
      ["one working without writes", [session("a", "Ann", "starting")], "Ann is working in this checkout. A file being written now would be committed half done: check the diff, or commit once it stops."],
      [
        "several working without writes",
        [session("a", "Ann", "working"), session("b", "Bo", "working")],
        "2 sessions are working in this checkout. A file being written now would be committed half done: check the diff, or commit once they stop.",
      ],
      ["a session in the project folder around a repository", [session("a", "Ann", "idle", { checkout: "/w", writes: [{ path: "shop/src/a.go", at: at(10) }] })], "Ann wrote a.go 10 s ago. Check the diff to see that it is finished."],
      ["another project", [session("a", "Ann", "working", { projectId: "q" })], undefined],
    ];
    for (const [what, sessions, want] of cases) assert.equal(writingNotice(sessions, "p", "/w/shop", checked, NOW), want, what);
  });
});
