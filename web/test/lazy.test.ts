import assert from "node:assert/strict";
import { test } from "node:test";
import { loadOnFirstInput } from "../src/ui/lazy";

test("what only an action shows loads once, at the first press or key, and not before", async () => {
  for (const first of ["pointerdown", "keydown"]) {
    const doc = new EventTarget();
    const runs: string[] = [];
    loadOnFirstInput(
      [
        async () => void runs.push("dialogs"),
        // a failed load stays quiet: the view that needs it tries again
        () => (runs.push("menu"), Promise.reject(new Error("offline"))),
      ],
      doc as unknown as Document,
    );
    doc.dispatchEvent(new Event("focus"));
    assert.deepEqual(runs, [], "no input yet");
    doc.dispatchEvent(new Event(first));
    assert.deepEqual(runs, ["dialogs", "menu"], first);
    for (const e of ["pointerdown", "keydown"]) doc.dispatchEvent(new Event(e));
    assert.deepEqual(runs, ["dialogs", "menu"], "loaded once");
    await new Promise((r) => setTimeout(r, 0));
  }
});
