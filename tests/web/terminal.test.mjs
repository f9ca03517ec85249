// The terminal dock in Debian's Chromium against the real host: Ctrl+` opens it
// on a real shell with the focus in it, and closes it again
// from inside the shell. Screenshotted at both desk sizes; axe-core finds
// nothing serious or critical.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { DESK, SMALL_DESK, browserSuite, git, noBrowser, noClient, noHost, projectPage, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();

describe("the terminal dock against the host", { skip: noHost || noBrowser || noClient }, () => {
  const h = suiteHost();

  test("Ctrl+` opens a shell, focused, and hides it again from the shell", async () => {
    const { context, page, errors, dir } = await projectPage(suite, h, "tool", (d) => {
      writeFile(`${d}/README.md`, "# tool\n");
      git(d, "init", "-q", "-b", "main");
      git(d, "add", "-A");
      git(d, "commit", "-qm", "first");
    });
    assert.equal(await page.locator(".term-dock").count(), 0, "no dock at first");
    await page.locator("body").click();
    await page.keyboard.press("Control+Backquote");
    await page.locator(".term-dock .xterm-rows").waitFor({ timeout: 15000 });
    await until(page, () => document.activeElement?.closest(".term-dock .xterm") != null, undefined, "the focus in the shell");
    await until(page, () => (document.querySelector(".term-dock .xterm-rows")?.textContent ?? "").trim() !== "", undefined, "the shell's prompt");
    const listed = await page.evaluate(async (d) => (await globalThis.__quillmere.model.host.call("term.list", { projectId: globalThis.__quillmere.model.store.get().projectId })).terminals.length, dir);
    assert.equal(listed, 1, "one shell opened");
    await page.keyboard.type("echo hi-$((6*7))\n");
    await until(page, () => (document.querySelector(".term-dock .xterm-rows")?.textContent ?? "").includes("hi-42"), undefined, "the shell answering");

    for (const [tag, size] of [["desk", DESK], ["desk-1024", SMALL_DESK]]) {
      await page.setViewportSize(size);
      // a narrow window hides the tool windows: shown again to be looked at
      await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("terminal"));
      await page.waitForTimeout(400);
      await suite.lookAt(page, "terminal-dock-opened", [[tag, size]]);
    }
    await page.setViewportSize(DESK);
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("terminal"));

    // From inside the shell the same keys hide it; the shell stays on the host.
    await page.locator(".term-dock .xterm-helper-textarea").focus();
    await page.keyboard.press("Control+Backquote");
    await until(page, () => document.querySelector(".term-dock") === null || document.querySelector(".term-dock")?.offsetParent === null, undefined, "the dock hidden");
    await page.keyboard.press("Control+Backquote");
    await page.locator(".term-dock .xterm-rows").waitFor({ timeout: 15000 });
    await until(page, () => document.activeElement?.closest(".term-dock .xterm") != null, undefined, "the focus in the shell again");
    const again = await page.evaluate(async () => (await globalThis.__quillmere.model.host.call("term.list", { projectId: globalThis.__quillmere.model.store.get().projectId })).terminals.length);
    assert.equal(again, 1, "no second shell when one is open");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
