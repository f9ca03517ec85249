import assert from "node:assert/strict";
import { test } from "node:test";
import { HostError } from "../src/link/errors";
import { failureClass, sentence, sentenceWithDetail } from "../src/ui/sentences";
import { pruneRequests } from "../src/sessions/requests";
import type { PendingRequest } from "../src/proto.gen";
import { burstSentence, nameList, noticeSentence } from "../src/notify/sentences";
import { readSession } from "../src/proto.gen";
import { visible } from "../src/ui/escape";
import { safeHref } from "../src/ui/links";
import { tokenOfAddress } from "../src/link/token";

const e = (code: string, message: string, detail = "", reason = "") => new HostError(code, message, detail, reason);

test("the sentence of a host failure", () => {
  const cases: [HostError, string][] = [
    [e("forbidden", "x", "", "watch_only"), "Only an Owner device can do this"],
    [e("forbidden", "a watch device cannot write"), "Only an Owner device can do this"],
    [e("forbidden", "a watch device cannot write", "", "other"), "A watch device cannot write"],
    [e("internal", "boom", "a1b2c3d4"), "Something went wrong on studio. Try again. If it happens again, the Quillmere log, under Settings, Help and logs, has error a1b2c3d4"],
    [e("internal", "boom"), "Something went wrong on studio. Try again. If it happens again, the Quillmere log, under Settings, Help and logs, says what failed"],
    [e("forbidden", "x", "", "at_machine"), "Only a window on studio itself can do this"],
    [e("forbidden", "this can only be done on this computer"), "Only a window on studio itself can do this"],
    [e("forbidden", "this can only be done on this computer."), "This can only be done on this computer"],
    [e("not_found", "  no such file.  "), "No such file"],
    [e("invalid", "ürün is not valid"), "Ürün is not valid"],
  ];
  for (const [err, want] of cases) assert.equal(sentence(err, "studio"), want, err.message);
});

test("git failures add the detail lines that say something new", () => {
  const cases: [HostError, string][] = [
    [e("git", "push was rejected", "git push: push was rejected"), "push was rejected"],
    [e("git", "push was rejected", "push was rejected\nhint: pull first\n\nhint: then push"), "push was rejected\nhint: pull first\nhint: then push"],
    [e("git", "merge failed", "error: merge failed\nCONFLICT (content): a.txt"), "merge failed\nCONFLICT (content): a.txt"],
    [e("internal", "boom", "deadbeef"), sentence(e("internal", "boom", "deadbeef"), "m")],
    [e("conflict", "the branch moved.", "someone pushed"), "The branch moved\nsomeone pushed"],
  ];
  for (const [err, want] of cases) assert.equal(sentenceWithDetail(err, "m"), want, err.message);
});

test("read failures sort into classes", () => {
  const cases: [HostError, string][] = [
    [e("invalid", "x", "", "not_repo"), "notRepo"],
    [e("not_found", "/p is not a git repository"), "notRepo"],
    [e("not_found", "no such project"), "refused"],
    ...["unauthorized", "forbidden", "conflict", "invalid", "too_large"].map((c) => [e(c, "x"), "refused"] as [HostError, string]),
    [e("unavailable", "The connection was lost"), "again"],
    [e("internal", "x"), "again"],
    [e("git", "x"), "again"],
  ];
  for (const [err, want] of cases) assert.equal(failureClass(err), want, `${err.code} ${err.message}`);
});

test("closed requests: the 20 newest per session are kept, open ones never go", () => {
  const r = (id: string, sessionId: string, outcome: string, minute: number): PendingRequest => ({
    id, sessionId, kind: "permission", outcome, openedAt: `2026-01-01T10:${String(minute).padStart(2, "0")}:00Z`, toolName: "", toolInput: {}, truncated: false,
  });
  const list = [
    ...Array.from({ length: 25 }, (_, i) => r(`a${i}`, "A", "allowed", i)),
    r("open-old", "A", "open", 0),
    ...Array.from({ length: 3 }, (_, i) => r(`b${i}`, "B", "denied", i)),
  ];
  const kept = pruneRequests(list);
  const ofA = kept.filter((x) => x.sessionId === "A" && x.outcome !== "open").map((x) => x.id);
  assert.deepEqual(ofA, Array.from({ length: 20 }, (_, i) => `a${i + 5}`));
  assert.ok(kept.some((x) => x.id === "open-old"));
  assert.equal(kept.filter((x) => x.sessionId === "B").length, 3);
});

test("notice sentences", () => {
  const s = (more: Record<string, unknown>) => readSession({ id: "x", name: "Docs", ...more })!;
  const c = { name: "Docs", providers: 1, ownBranch: false, now: new Date(2026, 0, 1, 9, 0) };
  const cases: [Parameters<typeof noticeSentence>[0], Record<string, unknown>, Partial<typeof c>, string][] = [
    ["waiting", { waitingFor: "" }, {}, "Docs is waiting"],
    ["waiting", { waitingFor: "question" }, {}, "Docs asked a question"],
    ["waiting", { waitingFor: "plan" }, {}, "Docs wants a plan approved"],
    ["waiting", { waitingFor: "permission", tool: "Bash" }, {}, "Docs wants to use Bash"],
    ["waiting", { waitingFor: "permission" }, {}, "Docs is waiting"],
    ["waiting", { waitingFor: "startup" }, {}, "Docs asks something in its pane before it starts"],
    ["limited", {}, {}, "Docs is out of Claude usage: add another provider to continue it meanwhile, or wait"],
    ["limited", {}, { providers: 2 }, "Docs is out of Claude usage: continue it locally or wait"],
    ["stuck", {}, {}, "Docs may be stuck: restart it to resume its conversation"],
    ["finished", {}, {}, "Docs has finished"],
    ["finished", {}, { ownBranch: true }, "Docs has finished: review its branch to merge it or ask for changes"],
  ];
  for (const [kind, more, ctx, want] of cases) assert.equal(noticeSentence(kind, s(more), { ...c, ...ctx }), want);
  const reset = Math.floor(new Date(2026, 0, 1, 15, 30).getTime() / 1000);
  assert.match(noticeSentence("limited", s({ limit: { reason: "", resetsAt: reset } }), c), /^Docs is out of Claude usage until (15:30|0?3:30 PM): /);
  assert.equal(nameList(["A"]), "A");
  assert.equal(nameList(["A", "B"]), "A and B");
  assert.equal(nameList(["A", "B", "C"]), "A, B and C");
  assert.equal(nameList(["A", "B", "C", "D", "E"]), "A, B, C and 2 more");
  assert.equal(burstSentence("finished", ["A", "B"]), "2 sessions have finished: A and B");
});

test("visible escapes, safe links and pasted addresses", () => {
  assert.equal(visible("a\u200db"), "a\\u{200d}b");
  assert.equal(visible("line\nnext\ttab\u0007\u202e"), "line\nnext\ttab\\u{7}\\u{202e}");
  assert.equal(visible("plain ünïcode"), "plain ünïcode");
  for (const [href, ok] of [
    ["https://example.org/notes", true],
    ["http://example.org/", false],
    ["javascript:alert(1)", false],
    ["https://user:pw@example.org/", false],
    ["data:text/html,x", false],
    ["not a url", false],
  ] as const)
    assert.equal(safeHref(href) !== undefined, ok, href);
  const origin = "http://127.0.0.1:4100";
  assert.equal(tokenOfAddress(`${origin}/#token=abc`, origin), "abc");
  assert.equal(tokenOfAddress(`  ${origin}/#x=1&token=a%2Bb `, origin), "a+b");
  assert.equal(tokenOfAddress(`${origin}/`, origin), undefined);
  assert.equal(tokenOfAddress(`http://127.0.0.1:4101/#token=abc`, origin), undefined);
  assert.equal(tokenOfAddress(`${origin}/#token=`, origin), undefined);
});
