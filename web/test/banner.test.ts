import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { bannerFor } from "../src/files/banner";
import type { FileBuffer } from "../src/files/buffers";

const buf = (over: Partial<FileBuffer>): FileBuffer => ({
  ref: { projectId: "p", checkout: "", path: "a.txt" },
  status: "ready",
  text: "mine",
  saved: "base",
  version: "v1",
  saving: false,
  revision: 1,
  ...over,
});
const owner = { compare: false, owner: true };

describe("the disk banner", () => {
  const cases: { name: string; b: Partial<FileBuffer>; ctx?: Parameters<typeof bannerFor>[1]; title: string; text: string; buttons: string[] }[] = [
    { name: "deleted, clean", b: { text: "base", disk: { version: "" } }, title: "Deleted on disk", text: "The file was deleted. Your editor still has its last text.", buttons: ["Restore it", "Close"] },
    { name: "changed, dirty", b: { disk: { text: "x", version: "v2" } }, title: "Changed on disk", text: "The file changed while you had unsaved edits.", buttons: ["Compare", "Merge", "Keep yours", "Use disk version"] },
    { name: "deleted, dirty", b: { disk: { version: "" } }, title: "Deleted on disk", text: "The file was deleted while you had unsaved edits.", buttons: ["Keep yours", "Discard my text"] },
    { name: "moved, dirty", b: { disk: { version: "", movedTo: "b.txt" } }, title: "Moved on disk", text: "The file was moved to b.txt while you had unsaved edits.", buttons: ["Follow it there", "Keep yours", "Discard my text"] },
    {
      name: "no longer text",
      b: { disk: { version: "v2", why: "It is no longer a text file." } },
      title: "Changed on disk",
      text: "The file changed while you had unsaved edits. It is no longer a text file. Copy your text if you want to keep it.",
      buttons: ["Copy my text", "Keep yours", "Use disk version"],
    },
    { name: "in the compare tab", b: { disk: { text: "x", version: "v2" } }, ctx: { compare: true, owner: true }, title: "Changed on disk", text: "Left: on disk. Right: your unsaved text.", buttons: ["Merge", "Keep yours", "Use disk version"] },
  ];
  for (const c of cases)
    test(c.name, () => {
      const got = bannerFor(buf(c.b), c.ctx ?? owner)!;
      assert.deepEqual([got.title, got.text, got.buttons.map((x) => x.label)], [c.title, c.text, c.buttons]);
    });

  test("keeping yours is disabled with a reason where it cannot write", () => {
    const noVersion = bannerFor(buf({ disk: { version: "", why: "That file is too large to open here." } }), owner)!;
    assert.equal(noVersion.buttons.find((x) => x.action === "keep")!.disabled, "The file cannot be saved over from here");
    const watch = bannerFor(buf({ disk: { text: "x", version: "v2" } }), { compare: false, owner: false, readOnlyReason: "This device can only watch" })!;
    assert.equal(watch.buttons.find((x) => x.action === "keep")!.disabled, "This device can only watch");
    assert.equal(watch.buttons.some((x) => x.action === "merge"), false);
    assert.equal(bannerFor(buf({}), owner), undefined);
  });
});
