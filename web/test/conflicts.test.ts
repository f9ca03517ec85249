import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { cap, hasConflictMarkers, matchLine, parseConflicts, sidePane, sideNames, stepBlock, takeSide, tookSentence } from "../src/git/conflicts";
import { progressLine } from "../src/git/operation";

const diff3 = ["top", "<<<<<<< HEAD", "ours 1", "ours 2", "||||||| base", "base", "=======", "theirs", ">>>>>>> topic", "mid", "<<<<<<< HEAD", "a", "=======", "b", ">>>>>>> topic", "end", ""].join("\n");

describe("conflict blocks", () => {
  test("blocks with and without a base, their names, lines and offsets", () => {
    const [one, two] = parseConflicts(diff3);
    assert.deepEqual(
      { ...one, start: undefined, end: undefined },
      { start: undefined, end: undefined, line: 2, endLine: 9, ours: "ours 1\nours 2\n", base: "base\n", theirs: "theirs\n", oursName: "HEAD", theirsName: "topic", ambiguous: false },
    );
    assert.equal(diff3.slice(one!.start, one!.end), diff3.split("\n").slice(1, 9).join("\n") + "\n");
    assert.equal(two!.base, undefined);
    assert.equal(two!.line, 11);
  });

  const shapes: [string, string, { blocks: number; ambiguous?: boolean; base?: string }][] = [
    ["two separator lines", "<<<<<<< a\nx\n=======\ny\n=======\nz\n>>>>>>> b\n", { blocks: 1, ambiguous: true }],
    ["an opening without its close", "<<<<<<< a\nx\n=======\ny\n", { blocks: 0 }],
    ["a separator with trailing spaces, CRLF", "<<<<<<< a\r\nx\r\n=======  \r\ny\r\n>>>>>>> b\r\n", { blocks: 1, ambiguous: false }],
    ["a marker not followed by a space", "<<<<<<<<a\nx\n=======\ny\n>>>>>>> b\n", { blocks: 0 }],
    ["an empty base", "<<<<<<< a\nx\n|||||||\n=======\ny\n>>>>>>>\n", { blocks: 1, base: "" }],
    ["a second opening starts again", "<<<<<<< a\n<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n", { blocks: 1 }],
  ];
  for (const [what, text, want] of shapes)
    test(what, () => {
      const got = parseConflicts(text);
      assert.equal(got.length, want.blocks);
      if (want.ambiguous !== undefined) assert.equal(got[0]!.ambiguous, want.ambiguous);
      if (want.base !== undefined) assert.equal(got[0]!.base, want.base);
    });

  test("markers: any line starting with an opening, base or closing marker; not a separator alone", () => {
    assert.equal(hasConflictMarkers("a\n>>>>>>> x\n"), true);
    assert.equal(hasConflictMarkers("|||||||\n"), true);
    assert.equal(hasConflictMarkers("a\n=======\nb"), false);
  });

  test("takes replace the block; an ambiguous one and a missing base are left alone", () => {
    const [one, two] = parseConflicts(diff3);
    assert.equal(takeSide(diff3, one!, "theirs"), diff3.replace(diff3.slice(one!.start, one!.end), "theirs\n"));
    assert.equal(takeSide(diff3, one!, "base").split("\n")[1], "base");
    assert.equal(takeSide(diff3, two!, "both").split("\n").slice(-4).join("|"), "a|b|end|");
    assert.equal(takeSide(diff3, two!, "base"), diff3);
    const amb = "<<<<<<< a\nx\n=======\ny\n=======\nz\n>>>>>>> b";
    assert.equal(takeSide(amb, parseConflicts(amb)[0]!, "ours"), amb);
    // A block that ends the file without a line ending leaves none.
    const last = "k\n<<<<<<< a\nx\n=======\ny\n>>>>>>> b";
    assert.equal(takeSide(last, parseConflicts(last)[0]!, "ours"), "k\nx");
  });

  test("side panes and the lines that match between panes", () => {
    const blocks = parseConflicts(diff3);
    const ours = sidePane(diff3, blocks, "ours");
    const theirs = sidePane(diff3, blocks, "theirs");
    assert.equal(ours.text, "top\nours 1\nours 2\nmid\na\nend\n");
    assert.deepEqual(ours.spans, [{ line: 2, lines: 2 }, { line: 5, lines: 1 }]);
    assert.deepEqual(theirs.spans, [{ line: 2, lines: 1 }, { line: 4, lines: 1 }]);
    const result = blocks.map((b) => ({ line: b.line, lines: b.endLine - b.line + 1 }));
    // "mid" is line 10 of the result, 4 of ours, 3 of theirs; before any block lines stay.
    assert.equal(matchLine(10, result, ours.spans), 4);
    assert.equal(matchLine(4, ours.spans, theirs.spans), 3);
    assert.equal(matchLine(1, result, theirs.spans), 1);
    assert.equal(matchLine(16, result, theirs.spans), 5);
    // Inside a block, in proportion.
    assert.equal(matchLine(6, result, ours.spans), 3);
  });

  test("stepping between blocks from a line wraps both ways", () => {
    const blocks = parseConflicts(diff3);
    assert.equal(stepBlock(blocks, 1, 1), 0);
    assert.equal(stepBlock(blocks, 2, 1), 1);
    assert.equal(stepBlock(blocks, 12, 1), 0);
    assert.equal(stepBlock(blocks, 12, -1), 0);
    assert.equal(stepBlock(blocks, 3, -1), 1);
  });
});

describe("side names", () => {
  const status = (operation: string, more: { mergeMessage?: string; commit?: string; branch?: string } = {}) => ({
    operation,
    ...(more.mergeMessage !== undefined ? { mergeMessage: more.mergeMessage } : {}),
    progress: more.commit !== undefined ? { commit: more.commit, left: 0 } : null,
    checkout: { branch: more.branch ?? "main" },
  });
  const cases: [string, ReturnType<typeof status>, { oursName: string; theirsName: string } | undefined, [string, string]][] = [
    ["a rebase", status("rebase", { commit: "abcdef0123456789" }), undefined, ["the new base", "your commit abcdef01"]],
    ["a rebase without its commit", status("rebase"), undefined, ["the new base", "your commit"]],
    ["a shelf", status(""), { oursName: "ours", theirsName: "theirs" }, ["your files", "the shelf"]],
    ["a stash", status(""), { oursName: "Updated upstream", theirsName: "Stashed changes" }, ["your files", "the stash"]],
    ["a cherry-pick", status("cherry-pick", { commit: "1234567890abcdef" }), undefined, ["main", "commit 12345678"]],
    ["a cherry-pick, detached", status("cherry-pick", { branch: "" }), { oursName: "HEAD", theirsName: "x" }, ["HEAD", "the picked commit"]],
    ["a revert", status("revert", { commit: "1234567890abcdef" }), undefined, ["main", "the revert of 12345678"]],
    ["a merge of a remote branch", status("merge", { mergeMessage: "Merge branch 'b' of origin" }), undefined, ["main", "origin/b"]],
    ["a merge from an address", status("merge", { mergeMessage: "Merge branch 'b' of https://x.test/r.git\n" }), undefined, ["main", "b from https://x.test/r.git"]],
    ["a merge of a local branch", status("merge", { mergeMessage: "Merge branch 'topic' into main" }), undefined, ["main", "topic"]],
    ["a merge with another message", status("merge", { mergeMessage: "Bring it in" }), { oursName: "HEAD", theirsName: "feature" }, ["main", "feature"]],
    ["a merge with nothing to go on", status("merge", { branch: "" }), undefined, ["your side", "their side"]],
  ];
  for (const [what, s, block, [ours, theirs]] of cases)
    test(what, () => {
      const n = sideNames(s, block);
      assert.deepEqual([n.ours, n.theirs], [ours, theirs]);
    });

  test("names are capitalised at the start of a sentence only when they are the system's words", () => {
    assert.deepEqual(["the new base", "your commit", "commit 1", "main", "theirs"].map(cap), ["The new base", "Your commit", "Commit 1", "main", "Theirs"]);
    assert.equal(tookSentence("ours", 0, { ours: "main", theirs: "topic" }, 2), "Took main for conflict 1. 2 conflicts left.");
    assert.equal(tookSentence("both", 1, { ours: "main", theirs: "topic" }, 0), "Kept both for conflict 2. No conflicts are left: Apply resolves the file.");
  });
});

describe("where an operation stopped", () => {
  const cases: [string, Parameters<typeof progressLine>, string | undefined][] = [
    ["step of total", ["rebase", { commit: "abcdef0123456789", subject: "Fix", step: 2, total: 5, left: 3 }], "Stopped at abcdef01 Fix, commit 2 of 5."],
    ["commits left", ["cherry-pick", { commit: "abcdef0123456789", subject: "Fix", left: 1 }], "Stopped at abcdef01 Fix, with 1 more commit to apply."],
    ["the commit only", ["revert", { commit: "abcdef0123456789", left: 0 }], "Stopped at abcdef01."],
    ["nothing known", ["rebase", null], "Stopped"],
    ["a merge", ["merge", null], undefined],
  ];
  for (const [what, args, want] of cases) test(what, () => assert.equal(progressLine(...args), want));
});
