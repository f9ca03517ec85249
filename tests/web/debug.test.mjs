// The debug dock in Debian's Chromium against the real host and Debian's dlv: a
// Go program started from its run configuration stops at a breakpoint with a
// condition; the dock shows the frames, a watch and the variables; a step moves
// on and the watch that changed is marked. Screenshotted at desk and phone
// widths; axe-core finds nothing serious or critical.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { describe, test } from "node:test";
import { browserSuite, lookAtBoth, noBrowser, noClient, noHost, projectPage as openProject, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
let noDlv = false;
try {
  execFileSync("dlv", ["version"], { stdio: "ignore" });
} catch {
  noDlv = "dlv is not installed";
}

const PROGRAM = `package main

import "fmt"

func main() {
	total := 0
	for i := 0; i < 5; i++ {
		total += i
		fmt.Println(total)
	}
}
`;

describe("the debug dock against the host and dlv", { skip: noHost || noBrowser || noClient || noDlv }, () => {
  const h = suiteHost();

  test("stopped at a conditional breakpoint: frames, a watch, variables; a step marks the change", async () => {
    const { context, page, errors } = await openProject(suite, h, "debugged", (d) => {
      writeFile(join(d, "go.mod"), "module example.com/debugged\n\ngo 1.19\n");
      writeFile(join(d, "main.go"), PROGRAM);
    });
    const q = (fn, arg) => page.evaluate(fn, arg);
    await q(async () => {
      const m = globalThis.__quillmere.model;
      await m.host.call("runs.save", { projectId: m.store.get().projectId, run: { id: "", name: "loop", command: "go run ." } });
    });
    await q(() => globalThis.__quillmere.model.desk().showPane("debug"));
    const dock = page.locator(".debug-dock");
    await dock.locator(".debug-status", { hasText: "Not debugging. Debug a run configuration from Run configurations." }).waitFor();
    await q(async () => {
      const d = globalThis.__quillmere.model.services.named("debug");
      await d.setBreakpoint("main.go", { line: 8, condition: "i == 2" });
      d.addWatch("total");
    });
    await dock.getByText("Breakpoints (1)").waitFor();
    await dock.getByText("if i == 2").waitFor();
    await q(async () => {
      const d = globalThis.__quillmere.model.services.named("debug");
      const m = globalThis.__quillmere.model;
      const runs = (await m.host.call("runs.list", { projectId: m.store.get().projectId })).runs;
      await d.start(runs[0]);
    });
    await dock.getByRole("status").filter({ hasText: "Stopped at a breakpoint, main.go line 8" }).waitFor({ timeout: 90000 });
    await dock.locator(".debug-row.is-selected", { hasText: "main.main" }).waitFor();
    await dock.locator(".debug-watch", { hasText: "total = 1" }).waitFor();
    await dock.locator(".debug-var-line", { hasText: /^i = 2\b/ }).waitFor();
    // The editor draws the breakpoint with its condition, and the stopped line.
    await q(() => globalThis.__quillmere.model.open({ kind: "file", checkout: "", path: "main.go" }));
    const mark = page.locator(".cm-bp-gutter .cm-bp-if");
    await mark.waitFor();
    assert.equal(await mark.getAttribute("title"), "Breakpoint, if i == 2");
    await page.locator(".cm-line.cm-debug-stopped", { hasText: "total += i" }).waitFor();
    await lookAtBoth(suite, page, "debug-stopped", "debug");

    // Step over: total changes on the next stop and is marked.
    await dock.getByRole("button", { name: "Step over" }).click();
    await dock.getByRole("status").filter({ hasText: "Stopped after a step, main.go line 9" }).waitFor({ timeout: 30000 });
    await dock.locator(".debug-watch", { hasText: "total = 3" }).getByText("(changed since the last stop)").waitFor();

    await dock.getByRole("button", { name: "Stop", exact: true }).click();
    await until(page, () => globalThis.__quillmere.model.services.named("debug").store.get().status?.state !== "stopped", undefined, "the program stopped");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
