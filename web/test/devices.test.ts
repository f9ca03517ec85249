import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Device, DeviceNotice, RemoteState } from "../src/proto.gen";
import { memoryStorage } from "../src/app/storage";
import { addedByText, age, dependents, dismissNotice, dismissedNotices, grantRule, noticeText, qrRuns, shownName, shownNotice, timeLeft } from "../src/settings/devicestate";
import { confirmed, joinRule, statusLine } from "../src/settings/remote";

const dev = (id: string, more: Partial<Device> = {}): Device => ({ id, name: id, role: "watch", addedBy: "shell", addedAt: "", safetyCode: [], fingerprint: `fp-${id}`, ...more });

describe("a device's shown name", () => {
  test("hidden and unprintable characters go, the rest is trimmed and cut to 64", () => {
    const cases: [string, string][] = [
      ["", "unnamed device"],
      ["  \u200b\u0007\ufffd ", "unnamed device"],
      ["Ann's\u200d phone\u0000", "Ann's phone"],
      [" Pixel 8 ", "Pixel 8"],
      ["é".repeat(65), "é".repeat(64)],
      // Cut, then trimmed again: the 64th character is a space.
      [`${"a".repeat(63)} b`, "a".repeat(63)],
      ["😀".repeat(70), "😀".repeat(64)],
    ];
    for (const [name, want] of cases) assert.equal(shownName(name), want, JSON.stringify(name));
  });

  test("who added a device", () => {
    const list = [dev("a1", { name: "" }), dev("b2", { name: "Tab" })];
    assert.deepEqual(
      ["shell", "email", "b2", "a1", "gone"].map((by) => addedByText(by, list)),
      ["the shell", "email", "Tab", "unnamed device", "a removed device"],
    );
  });
});

describe("the devices a device brought in", () => {
  test("added or verified by it, or by one of those, in list order", () => {
    const list = [
      dev("c", { addedBy: "b" }), // listed before the one that added it
      dev("a"),
      dev("b", { addedBy: "a" }),
      dev("d", { verifiedBy: "c" }),
      dev("e", { addedBy: "email", verifiedBy: "shell" }),
    ];
    assert.deepEqual(dependents(list, "a").map((d) => d.id), ["c", "b", "d"]);
    assert.deepEqual(dependents(list, "e").map((d) => d.id), []);
  });
});

describe("times", () => {
  test("the time left counts down to 0:01, then there is none", () => {
    const at = 1_000_000;
    assert.equal(timeLeft(at, at - 600_000), "10:00");
    assert.equal(timeLeft(at, at - 597_001), "9:58"); // rounded up
    assert.equal(timeLeft(at, at - 1), "0:01");
    assert.equal(timeLeft(at, at), undefined);
    assert.equal(timeLeft(NaN, at), undefined);
  });

  test("ages", () => {
    const cases: [number, string][] = [
      [-5, "0 s"],
      [59.4, "59 s"],
      [90, "2 min"],
      [3 * 3600 + 59, "3 h"],
      [3 * 86400, "3 d"],
    ];
    for (const [s, want] of cases) assert.equal(age(0, s * 1000), want, String(s));
  });

  test("the grant rule", () => {
    assert.equal(grantRule(undefined, false), undefined);
    assert.equal(grantRule(dev("a"), true), "Tick the box first"); // no code yet
    assert.equal(grantRule(dev("a", { safetyCode: ["00001"] }), false), "Tick the box first");
    assert.equal(grantRule(dev("a", { safetyCode: ["00001"] }), true), undefined);
  });
});

describe("device notices", () => {
  const n = (id: string, kind: string, by = "shell", device = "Pixel"): DeviceNotice => ({ id, kind, deviceId: "d", device, by, at: "" });

  test("their texts", () => {
    const list = [dev("o1", { name: "Mac" })];
    assert.deepEqual(
      [n("1", "pending", "shell", ""), n("2", "verified", "o1"), n("3", "email"), n("4", "raised", "gone")].map((x) => noticeText(x, list)),
      ["unnamed device paired and is waiting to be verified.", "Pixel was verified by Mac.", "Pixel was added by email.", "Pixel was given a higher role by a removed device."],
    );
  });

  test("dismissals keep the last 500, and a dismissed notice is not shown again", () => {
    const st = memoryStorage({ "quillmere.notices.dismissed": '["x", 3, null]' });
    assert.deepEqual(dismissedNotices(st), ["x"]);
    for (let i = 0; i < 505; i++) dismissNotice(st, `n${i}`);
    const kept = dismissedNotices(st);
    assert.equal(kept.length, 500);
    assert.equal(kept[0], "n5");
    assert.equal(kept.at(-1), "n504");
    const list = [n("a", "pending"), n("b", "email")];
    assert.equal(shownNotice(list, [])?.id, "b");
    assert.equal(shownNotice(list, ["b"])?.id, "a");
    assert.equal(shownNotice(list, ["a", "b"]), undefined);
    assert.deepEqual(dismissedNotices(memoryStorage({ "quillmere.notices.dismissed": "{" })), []);
  });
});

test("a QR code's runs of dark modules, inside the quiet zone", () => {
  assert.deepEqual(qrRuns(["1101", "0000", "0111"]), [
    { x: 4, y: 4, w: 2 },
    { x: 7, y: 4, w: 1 },
    { x: 5, y: 6, w: 3 },
  ]);
});

describe("the remote access page's rules", () => {
  const st = (more: Partial<RemoteState> = {}): RemoteState => ({ enabled: true, connected: true, relay: "https://relay.example", local: true, account: { email: "a@b", desktops: 1 }, ...more });

  test("the join code rule", () => {
    const cases: [Partial<RemoteState>, string | undefined][] = [
      [{ enabled: false }, "Turn remote access on first"],
      [{ account: null, accountError: "boom" }, "The relay did not answer"],
      [{ account: null }, "Not registered with the relay yet"],
      [{ local: false }, "Make a join code on a desktop on the account"],
      [{}, undefined],
    ];
    for (const [more, want] of cases) assert.equal(joinRule(st(more)), want, JSON.stringify(more));
  });

  test("the status line", () => {
    const cases: [Partial<RemoteState>, string][] = [
      [{ verify: { url: "u", matchCode: "m", expires: "" } }, "Waiting for your email to be verified."],
      [{}, "Connected to the relay."],
      [{ connected: false, error: "the relay refused the credential." }, "Not connected. The relay refused the credential."],
      [{ connected: false }, "Not connected to the relay."],
      [{ enabled: false }, "Off: no device can reach Mac from outside."],
      [{ enabled: false, local: false }, "Off: no device can reach Mac until someone turns it on there."],
    ];
    for (const [more, want] of cases) assert.equal(statusLine(st(more), "Mac"), want, JSON.stringify(more));
  });

  test("deleting the account takes only a trimmed delete", () => {
    assert.deepEqual(
      [" delete ", "delete", "Delete", "delete.", ""].map(confirmed),
      [true, true, false, false, false],
    );
  });
});
