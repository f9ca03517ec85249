import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Session } from "../src/proto.gen";
import type { Worktree } from "../src/proto.gen";
import type { Forecast } from "../src/git/forecast";
import { bisectLine } from "../src/git/bisect";
import { filesHeading, foldersSentence, lineHistoryHeading, refNotes, revName, type Side } from "../src/git/comparetext";
import { textHunks } from "../src/git/diff";
import { discardRefusal, discardText, ignoredSentence, mergeText, orderNote, overlapText, sharedFiles, sharingCard, stateText, treeLabel, unsavedRefusal } from "../src/git/trees";
import { bytesText } from "../src/sessions/vocab";

const wt = (path: string, more: Partial<Worktree> = {}): Worktree => ({ path, branch: path.split("/").pop()!, repo: "", main: false, made: true, prunable: false, dirty: 0, merged: false, kept: "", ahead: 1, behind: 0, ...more });
const main = wt("/w/app", { branch: "main", main: true, made: false, kept: "the project folder", ahead: 0 });
const session = (name: string, checkout: string, files: string[], state = "working"): Session => ({ id: name, name, checkout, state, filesTouched: files }) as unknown as Session;
const text = (t: string): Side => ({ kind: "text", text: t });

describe("the worktrees page's cells", () => {
  test("state: gone, changed, merged or clean, and behind the project branch, stale at 20", () => {
    const cases: [Partial<Worktree>, string, boolean][] = [
      [{ prunable: true }, "folder is gone", false],
      [{ dirty: 3 }, "3 changed", false],
      [{ merged: true }, "merged", false],
      [{ behind: 1 }, "clean, 1 commit behind main", false],
      [{ behind: 19 }, "clean, 19 commits behind main", false],
      [{ behind: 20 }, "clean, 20 commits behind main, stale", true],
    ];
    for (const [more, want, stale] of cases) assert.deepEqual(stateText([main, wt("/w/app-x", more)], wt("/w/app-x", more)), { text: want, stale }, want);
    const detached = { ...main, branch: "(detached)" };
    assert.equal(stateText([detached, wt("/w/x", { behind: 2 })], wt("/w/x", { behind: 2 })).text, "clean, 2 commits behind the project folder's commit");
  });

  test("labels of a set's repositories; overlaps, merge forecast and the order note", () => {
    assert.equal(treeLabel({ path: "/w/set-fix/api", repo: "api" }), "set-fix/api");
    assert.equal(treeLabel({ path: "/w/app-fix/", repo: "" }), "app-fix");
    const a = wt("/w/app-a");
    const b = wt("/w/app-b");
    const f: Forecast = {
      worktrees: [main, a, b],
      overlaps: [
        { a: a.path, b: b.path, files: ["x.go", "y.go"], conflicts: ["x.go"] },
        { a: main.path, b: a.path, files: ["z.go", "w.go"], conflicts: [] },
      ],
      order: [
        { path: a.path, clean: true, breaks: [{ path: b.path, files: ["x.go"] }] },
        { path: b.path, clean: false, breaks: [] },
      ],
    };
    assert.equal(overlapText(f, a, ["q.go"]), "q.go shared; will conflict with app-b in x.go; 2 files shared with main");
    assert.equal(mergeText(f, a), "merges cleanly now; then app-b (x.go) needs a rebase");
    assert.equal(mergeText(f, b), "conflicts with main: rebase it first");
    assert.equal(orderNote(f), undefined, "no worktree lands without breaking another");
    const two: Forecast = { ...f, order: [{ path: a.path, clean: true, breaks: [] }, { path: b.path, clean: true, breaks: [{ path: a.path, files: ["x.go", "y.go"] }] }] };
    assert.equal(orderNote(two), "Can land first, breaking no other branch: app-a.");
    assert.equal(mergeText(two, b), "merges cleanly now; then app-a (2 files) needs a rebase");
  });

  test("files two running sessions of one folder share, and the card", () => {
    const live = [session("Ann", "/w/app-a", ["src/x.go", "/w/app-a/src/y.go"]), session("Bo", "/w/app-a", ["src/x.go"])];
    const shared = sharedFiles(live, "/w/app-a");
    assert.deepEqual(shared.map((s) => s.path), ["src/x.go"]);
    assert.deepEqual(sharingCard("app-a", shared), { title: "Two sessions are sharing app-a", text: "Ann and Bo both edited src/x.go." });
    const three = [...live, session("Cy", "/w/app-a", ["src/x.go", "src/y.go"])];
    assert.deepEqual(sharingCard("app-a", sharedFiles(three, "/w/app-a")), { title: "3 sessions are sharing app-a", text: "3 sessions edited 2 of the same files." });
  });

  test("the ignored files' sentence: counted, cut, or not counted", () => {
    const paths = ["a.log", "b.log", "c.log", "d.log", "e.log"];
    assert.equal(ignoredSentence({ count: 6, bytes: 2100, paths, more: false }), "It also deletes 6 ignored files, 2.1 KB, that git does not keep, among them: a.log, b.log, c.log, d.log, e.log.");
    assert.equal(ignoredSentence({ count: 1, bytes: 10, paths: ["a.log"], more: false }), "It also deletes 1 ignored file, 10 bytes, that git does not keep: a.log.");
    assert.equal(ignoredSentence({ count: 20000, bytes: 3 * 1048576, paths, more: true }), "It also deletes more than 20000 ignored files, at least 3 MB, that git does not keep, among them: a.log, b.log, c.log, d.log, e.log.");
    assert.equal(ignoredSentence({ count: 0, bytes: 0, paths: [], more: false }), "");
    assert.equal(ignoredSentence(undefined), "Its ignored files, which git does not keep, could not be counted.");
    assert.deepEqual([0, 1023, 1024, 10 * 1024 + 1, 5 * 1073741824].map(bytesText), ["0 bytes", "1023 bytes", "1 KB", "10 KB", "5 GB"]);
  });

  test("discard: what it deletes, who is ended first, and when it is refused", () => {
    const w = wt("/w/app-f", { branch: "f", ahead: 2, dirty: 1, kept: "uncommitted work" });
    assert.equal(
      discardText(w, "main", [session("Ann", w.path, [])], ""),
      "Deletes the folder /w/app-f and its branch f, with 2 commits not merged into main and 1 file not committed. The work is deleted, not merged. The audit log names a commit that holds it for 30 days. Ann is ended first.",
    );
    assert.equal(discardText({ ...w, dirty: 0 }, "main", [], "X."), "Deletes the folder /w/app-f and its branch f, with 2 commits not merged into main. The work is deleted, not merged. The audit log names a commit that holds it for 30 days. X.");
    assert.equal(discardRefusal(w), undefined);
    assert.equal(discardRefusal({ ...w, kept: "a session is running in it" }), undefined);
    assert.equal(discardRefusal({ ...w, kept: "locked" }), "app-f is kept: locked.");
    assert.equal(discardRefusal({ ...w, kept: "" }), "app-f has no work left to discard; remove it instead.");
    assert.equal(discardRefusal({ ...w, made: false }), "app-f is kept: uncommitted work.");
  });

  test("a folder with unsaved editor buffers is not deleted", () => {
    assert.equal(unsavedRefusal([]), undefined);
    assert.equal(unsavedRefusal([{ folder: "/w/app-f", path: "src/x.go" }, { folder: "/w/app-g/", path: "y.go" }]), "Save or close x.go in app-f, y.go in app-g first.");
  });
});

describe("the bisect card's line", () => {
  test("custom terms, found, not started, testing", () => {
    const base = { active: true, good: [] as string[], skipped: [] as string[], remaining: 0 };
    const id = "abcdef0123456789abcdef0123456789abcdef01";
    const cases: [Record<string, unknown>, string][] = [
      [{ terms: ["new", "old"] }, "This bisect calls commits new and old. Mark them in a terminal, or end it here."],
      [{ firstBad: id, bad: id, good: ["x"] }, "The first bad commit is abcdef01."],
      [{ bad: id }, "Mark a bad and a good commit to start narrowing it down."],
      [{ bad: id, good: ["x"], current: id, remaining: 4 }, "Testing abcdef01. 4 commits left to look at. Test it, then mark it."],
      [{ bad: id, good: ["x"], remaining: 1 }, "Testing the commit checked out. 1 commit left to look at. Test it, then mark it."],
    ];
    for (const [more, want] of cases) assert.equal(bisectLine({ ...base, ...more } as never), want);
  });
});

describe("the compare views' texts", () => {
  test("revisions are named by their branch, or as a commit", () => {
    assert.equal(revName("topic"), "topic");
    assert.equal(revName("a".repeat(40)), "commit aaaaaaaa");
    assert.equal(revName("a".repeat(39)), "a".repeat(39));
  });

  test("the notes of a file compared with a revision", () => {
    const m: Side = { kind: "missing" };
    const bin: Side = { kind: "binary" };
    const o = { file: "x.c", left: "topic", right: "the working copy", same: false };
    const cases: [Side, Side, string[], string?][] = [
      [m, m, ["Neither topic nor the working copy has x.c."]],
      [bin, bin, ["x.c is binary on both sides, so it cannot be compared as text."]],
      [bin, text("a"), ["x.c is binary on topic, so it cannot be compared as text."]],
      [text("a"), bin, ["x.c is binary in the working copy, so it cannot be compared as text."]],
      [m, text("a"), ["Topic has no x.c."]],
      [text("a"), m, ["The working copy has no x.c."]],
      [text("a"), text("b"), ["On topic it is old.c."], "old.c"],
    ];
    for (const [l, r, want, renamed] of cases) assert.deepEqual(refNotes({ ...o, l, r, ...(renamed ? { renamed } : {}) }), want);
    assert.deepEqual(refNotes({ ...o, l: text("a"), r: text("a"), same: true }), ["No differences."]);
    assert.deepEqual(refNotes({ ...o, right: "commit 12345678", l: text("a"), r: bin }), ["x.c is binary on commit 12345678, so it cannot be compared as text."]);
  });

  test("two files, two folders and a line's history", () => {
    assert.equal(filesHeading({ a: "a.txt", b: "the clipboard", unsaved: true, l: text("x"), r: text("x"), same: true }), "Left: a.txt, with unsaved changes. Right: the clipboard, read only. No differences.");
    assert.equal(filesHeading({ a: "a", b: "b", unsaved: false, l: { kind: "binary" }, r: { kind: "missing" }, same: false }), "Left: a. Right: b, read only. a is not text, so it cannot be compared. b is not there now.");
    assert.equal(foldersSentence({ folder: "the project", other: "old", entries: 1, skipped: 2, truncated: false }), "old against the project: 1 file differs. 2 links or special files left out.");
    assert.equal(foldersSentence({ folder: "a", other: "b", entries: 500, skipped: 0, truncated: true }), "b against a: more files differ than are listed. Only the first 500 are listed.");
    const h = { file: "x.c", start: 3, end: 5, commits: 4, uncommitted: 0, truncated: false };
    assert.equal(lineHistoryHeading(h), "The commits that changed lines 3-5 of x.c, newest first: 4 commits.");
    assert.equal(lineHistoryHeading({ ...h, uncommitted: 3, commits: 0 }), "Lines 3-5 of x.c are not committed yet, so there is no history to show.");
    assert.equal(lineHistoryHeading({ ...h, start: 3, end: 3, uncommitted: 1, commits: 0 }), "Line 3 of x.c is not committed yet, so there is no history to show.");
    assert.equal(lineHistoryHeading({ ...h, commits: 0 }), "No commit has these lines yet.");
    assert.equal(
      lineHistoryHeading({ ...h, uncommitted: 1, renamedFrom: "y.c", from: { start: 2, end: 3 }, truncated: true }),
      "The commits that changed lines 3-5 of x.c, newest first: 4 commits. The last commit has the file as y.c; the rename is not committed. The last commit has them as lines 2-3. 1 of the lines is not committed, and has no history. Only the newest are listed.",
    );
  });

  test("hunks between two texts: context around each change, near changes joined, none when equal", () => {
    const lines = (n: number, change: Record<number, string> = {}) => Array.from({ length: n }, (_, i) => `${change[i + 1] ?? `l${i + 1}`}\n`).join("");
    assert.deepEqual(textHunks(lines(20), lines(20)), []);
    const one = textHunks(lines(20), lines(20, { 10: "X" }));
    assert.equal(one.length, 1);
    assert.equal(one[0]!.header, "@@ -7,7 +7,7 @@");
    assert.deepEqual(one[0]!.rows.filter((r) => r.kind !== "context").map((r) => [r.kind, r.text, r.old ?? r.new]), [["del", "l10", 10], ["add", "X", 10]]);
    assert.equal(textHunks(lines(30), lines(30, { 5: "A", 11: "B" })).length, 1, "six lines apart share a hunk");
    assert.equal(textHunks(lines(30), lines(30, { 5: "A", 13: "B" })).length, 2, "eight lines apart do not");
    const added = textHunks("a\n", "a\nb\n");
    assert.deepEqual(added[0]!.rows.map((r) => r.kind), ["context", "add"]);
    assert.equal(textHunks("a\r\nb\r\n", "a\r\nc\r\n")[0]!.rows[1]!.text, "b", "line ends are not shown");
  });
});
