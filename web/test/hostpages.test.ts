import assert from "node:assert/strict";
import { test } from "node:test";
import type { AuditEntry, Device, PushDevice, Session, UpdateStatus } from "../src/proto.gen";
import { encodeKey, homeScreenOnly, pushHint, readKey, scopeOf, usableKey } from "../src/settings/usepush";
import { mayChange, pushColumns } from "../src/settings/notifications";
import { auditRows, filterRows, revokable, timeOf, whatOf, whoOf } from "../src/settings/audit";
import { dependents } from "../src/settings/devicestate";
import { QUIT_TAIL, RESTART_TAIL, sessionsAtRisk } from "../src/sessions/risk";
import { restartRecord, versionSummary } from "../src/settings/updates";
import type { AppModel } from "../src/app/model";

test("relay key text: only unpadded base64url that encodes back to itself is a key", () => {
  const p256 = new Uint8Array(65).map((_, i) => (i * 37 + 4) & 255);
  const good = encodeKey(p256);
  assert.deepEqual(readKey(good), p256);
  const cases: [string, boolean][] = [
    [good, true],
    ["AQAB", true],
    ["AQA", true], // 2 bytes, no padding
    [good.replace(/[-_]/, "+"), false],
    [`${good.slice(0, -1)}/`, false],
    [good.slice(0, 4 * 21 + 1), false], // length one more than a multiple of 4
    ["AQABA", false],
    ["AQ==", false],
    ["AB", false], // bits left over that do not encode back
    ["", false],
    ["AQAB\n", false],
  ];
  for (const [text, ok] of cases) {
    assert.equal(readKey(text) !== undefined, ok, JSON.stringify(text));
    assert.equal(usableKey(text), ok ? text : "", JSON.stringify(text));
  }
});

test("push on Apple devices only from the Home Screen; the hint says how", () => {
  const cases: [string, number, boolean, boolean][] = [
    ["iPhone", 5, false, true],
    ["iPad", 5, false, true],
    ["MacIntel", 5, false, true], // an iPad in Safari
    ["MacIntel", 5, true, false], // once added to the Home Screen
    ["MacIntel", 0, false, false], // a Mac
    ["Linux armv8l", 5, false, false],
  ];
  for (const [platform, touchPoints, standalone, want] of cases) {
    const p = { platform, touchPoints, standalone };
    assert.equal(homeScreenOnly(p), want, JSON.stringify(p));
    assert.match(pushHint(p), want ? /^On iPhone and iPad, push works from the Home Screen\./ : /^This browser does not support push notifications\.$/);
  }
  assert.equal(scopeOf("m-1_A"), "/push/m-1_A/");
  for (const bad of ["", "a/b", "../x", "m 1"]) assert.throws(() => scopeOf(bad), /^Error: not a machine id$/);
});

test("the push table: its columns, and who may change which row", () => {
  assert.deepEqual(
    pushColumns(true).map(([, l]) => l),
    ["Waiting", "Finished", "Helper done", "Error", "Out of Claude usage"],
  );
  assert.deepEqual(
    pushColumns(false).map(([k]) => k),
    ["waiting", "finished", "helpers", "error"],
  );
  const phone: PushDevice = { id: "d1", name: "Phone", kinds: { waiting: true, finished: false, error: true } };
  const cases: [boolean, string, boolean, string][] = [
    [true, "", true, "a window at the machine sets every row"],
    [true, "d2", true, "an owner device sets every row"],
    [false, "d1", true, "a watch device its own row"],
    [false, "d2", false, "a watch device no other row"],
    [false, "", false, "no owner, no own device"],
  ];
  for (const [owner, self, want, what] of cases) assert.equal(mayChange(owner, self, phone), want, what);
});

const dev = (id: string, name: string, more: Partial<Device> = {}): Device => ({ id, name, role: "watch", addedBy: "shell", addedAt: "", safetyCode: [], fingerprint: "", ...more });
const entry = (action: string, target = "", outcome = "ok", more: Partial<AuditEntry> = {}): AuditEntry => ({ time: "2026-03-04T10:00:00Z", action, target, outcome, ...more });

test("audit lines: the action's words, the outcome unless ok or a role, the repeats", () => {
  const cases: [AuditEntry, string][] = [
    [entry("verify", "Pixel", "refused"), "Verified Pixel (refused)"],
    [entry("verify", "Pixel"), "Verified Pixel"],
    [entry("role", "Pixel", "owner"), "Set Pixel to Owner"],
    [entry("role", "Pixel", "watch"), "Set Pixel to Watch"],
    [entry("connect", "Pixel", "ok", { count: 3 }), "Pixel connected, 3 times"],
    [entry("connect", "Pixel", "ok", { count: 1 }), "Pixel connected"],
    [entry("refused", "an unknown key", "too_many_tries"), "Refused: an unknown key (too many tries)"],
    // the line says on or off already
    [entry("email_pairing", "", "on"), "Turned pairing by email on"],
    [entry("email_pairing", "", "off"), "Turned pairing by email off"],
    [entry("update", "ide-v1.2.3"), "Updated Quillmere to 1.2.3"],
    [entry("merge", "0123456789abcdef into main"), "Merged commit 0123456 into main"],
    [entry("merge", "abc12 into main"), "abc12 into main"],
    [entry("checks_allow", "/home/ann/shop"), "Allowed the checks of shop"],
    [entry("tests start with coverage", "./..."), "Ran the tests ./... with coverage"],
    [entry("remote on", "ann@example.com"), "Turned remote access on (ann@example.com)"],
    [entry("something new", "x"), "something new x"],
    [entry("something new"), "something new"],
  ];
  for (const [e, want] of cases) assert.equal(whatOf(e), want, `${e.action} ${e.outcome}`);
});

test("audit: who acted, the filter over who and what, the revoke button's device", () => {
  const devices = [dev("d1", "Pixel"), dev("d2", "Twin"), dev("d3", "Twin"), dev("d4", "Tab\u200blet")];
  const who = (id: string | undefined) => whoOf(entry("pair", "x", "ok", id === undefined ? {} : { deviceId: id }), "studio", devices);
  assert.deepEqual(["shell", "d1", "d9", "email", undefined].map(who), ["studio shell", "Pixel", "a removed device", "email", ""]);

  const rows = auditRows([entry("pair_link", "", "ok", { deviceId: "shell" }), entry("verify", "Pixel", "ok", { deviceId: "d1" })], "studio", devices);
  assert.deepEqual(filterRows(rows, "  STUDIO ").map((r) => r.what), ["Made a pairing link"], "a filter matching only Who keeps the entry");
  assert.deepEqual(filterRows(rows, "pixel").map((r) => r.who), ["Pixel"]);
  assert.equal(filterRows(rows, "").length, 2);
  assert.equal(filterRows(rows, "nothing like it").length, 0);

  const cases: [AuditEntry, string | undefined, string][] = [
    [entry("verify", "Pixel"), "d1", "a verified device"],
    [entry("verify", "Pixel", "refused"), undefined, "a refused verify"],
    [entry("role", "Pixel", "owner"), "d1", "a role change, whatever its outcome"],
    [entry("role", "Twin", "owner"), undefined, "two devices of one name"],
    [entry("verify", "Tablet"), "d4", "the shown name, without invisible characters"],
    [entry("pair", "Pixel"), undefined, "not a verify or role entry"],
    [entry("verify", "Gone"), undefined, "no such device"],
  ];
  for (const [e, want, what] of cases) assert.equal(revokable(e, devices)?.id, want, what);

  const chain = [dev("a", "A"), dev("b", "B", { addedBy: "a" }), dev("c", "C", { addedBy: "shell", verifiedBy: "b" }), dev("d", "D")];
  assert.deepEqual(dependents(chain, "a").map((d) => d.id), ["b", "c"]);
});

test("audit times: hours and minutes today, else day and month; odd text as it is", () => {
  const now = new Date(2026, 2, 7, 15, 0);
  assert.equal(timeOf(new Date(2026, 2, 7, 9, 5).toISOString(), now).text, "09:05");
  assert.equal(timeOf(new Date(2026, 2, 6, 23, 59).toISOString(), now).text, "6 Mar");
  assert.deepEqual(timeOf("yesterday-ish", now), { text: "yesterday-ish", full: "yesterday-ish" });
});

const sess = (state: string): Session => ({ id: state, name: state, projectId: "p", checkout: "", state, stateSince: "", background: 0 }) as unknown as Session;

test("what a restart or a quit puts at risk", () => {
  const cases: [string[], string, string][] = [
    [["working", "starting", "waiting"], RESTART_TAIL, `2 sessions are working and 1 is waiting on you. Their current turns will be lost. ${RESTART_TAIL}`],
    [["waiting"], RESTART_TAIL, `1 session is waiting on you. Its current turn will be lost. ${RESTART_TAIL}`],
    [["waiting", "waiting", "idle"], QUIT_TAIL, `2 sessions are waiting on you. Their current turns will be lost. ${QUIT_TAIL}`],
    [["working", "waiting", "waiting"], RESTART_TAIL, `1 session is working and 2 are waiting on you. Their current turns will be lost. ${RESTART_TAIL}`],
    [["idle", "finished", "limited"], RESTART_TAIL, `No session is busy. ${RESTART_TAIL}`],
    [["exited"], QUIT_TAIL, "No session is open."],
    [[], RESTART_TAIL, "No session is open."],
  ];
  for (const [states, tail, want] of cases) assert.equal(sessionsAtRisk(states.map(sess), tail), want, states.join(","));
});

const status = (more: Partial<UpdateStatus>): UpdateStatus => ({ current: "v1.0.38", versions: [], available: false, phase: "idle", working: 0, open: 0, local: true, ...more });

test("the version summary", () => {
  const cases: [Partial<UpdateStatus>, string][] = [
    [{}, "1.0.38"],
    [{ checkedAt: "2026-03-04T10:00:00Z" }, "1.0.38, no releases yet"],
    [{ checkedAt: "2026-03-04T10:00:00Z", latest: "v1.0.38" }, "1.0.38, latest"],
    [{ latest: "v1.0.39", available: true }, "1.0.38, 1.0.39 available"],
    [{ latest: "v1.0.39", available: true, staged: "v1.0.39" }, "1.0.38, 1.0.39 installs at the next restart"],
    [{ latest: "v1.0.38", staged: "v1.0.38", checkedAt: "2026-03-04T10:00:00Z" }, "1.0.38, latest"],
    [{ current: "ide-v1.0.38", staged: "v1.0.38" }, "1.0.38"],
  ];
  for (const [more, want] of cases) assert.equal(versionSummary(status(more)), want, JSON.stringify(more));
});

test("the restart confirmation offers waiting only while a session is busy", async () => {
  const calls: [string, unknown][] = [];
  const model = {
    machine: "studio",
    host: { call: async (m: string, p: unknown) => (calls.push([m, p]), status({ phase: "waiting" })) },
  } as unknown as AppModel;
  const idle = restartRecord(model, [sess("idle")], () => {}) as unknown as Record<string, unknown>;
  assert.equal(idle.title, "Restart Quillmere on studio?");
  assert.equal(idle.other, undefined);
  const got: UpdateStatus[] = [];
  const busy = restartRecord(model, [sess("working")], (s) => got.push(s), "v1.0.39") as unknown as { title: string; action: string; other: { action: string; run: () => Promise<void> } };
  assert.equal(busy.title, "Update Quillmere on studio to 1.0.39 and restart?");
  assert.equal(busy.action, "Update and restart");
  assert.equal(busy.other.action, "Wait until idle");
  await busy.other.run();
  assert.deepEqual(calls, [["host.install", { version: "v1.0.39", whenIdle: true }]]);
  assert.equal(got[0]?.phase, "waiting");
});
