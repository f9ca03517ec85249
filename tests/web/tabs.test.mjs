// The editor tab strip in Debian's Chromium against the real host and real git:
// the unsaved mark on a file tab and its cross asking first, tabs that do not
// fit the strip (the active one scrolled into view, the others offered in a
// list), and the tabs of a closed project going with it. Each view is
// screenshotted at both desk widths and checked with axe-core.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { DESK, SMALL_DESK, browserSuite, git, noBrowser, noClient, noHost, projectPage, suiteHost, until, writeFile } from "./support.mjs";

const suite = browserSuite();
const SIZES = [
  ["desk", DESK],
  ["desk-1024", SMALL_DESK],
];
const layoutOf = (page) => page.evaluate(() => JSON.parse(JSON.stringify(globalThis.__quillmere.model.store.get().layout)));
const openFile = (page, path) => page.evaluate((p) => globalThis.__quillmere.model.open({ kind: "file", checkout: "", path: p }), path);

// Colour-contrast checks axe-core could not decide, which would need a person to look.
async function contrastLeft(page) {
  return page.evaluate(async () => {
    const r = await globalThis.axe.run(document, { runOnly: ["color-contrast"], resultTypes: ["incomplete"] });
    return r.incomplete.flatMap((v) => v.nodes.map((n) => n.target.join(" ")));
  });
}

async function look(page, name, contrast = true) {
  await suite.lookAt(page, name, SIZES);
  if (contrast) assert.deepEqual(await contrastLeft(page), [], `${name}: colour contrast left for review`);
}

function repoWith(files) {
  return (dir) => {
    git(dir, "init", "-q", "-b", "main");
    for (const [p, t] of Object.entries(files)) writeFile(join(dir, p), t);
    git(dir, "add", ".");
    git(dir, "commit", "-q", "-m", "start");
  };
}

// Whether the strip entry of a tab lies wholly inside the strip's visible part.
const IN_VIEW = (p) => {
  const el = [...document.querySelectorAll(".tab-main")].find((e) => e.getAttribute("title") === p);
  const strip = el?.closest(".tabs");
  if (!el || !strip) return false;
  const a = el.parentElement.getBoundingClientRect();
  const b = strip.getBoundingClientRect();
  return a.left >= b.left - 1 && a.right <= b.right + 1;
};
const inView = (page, path) => page.evaluate(IN_VIEW, path);
const comesInView = (page, path) => until(page, IN_VIEW, path, `${path} in view in the strip`);

describe("the tab strip against the real host", { skip: noBrowser || noClient || noHost }, () => {
  const h = suiteHost();

  test("a file tab shows the unsaved mark while its text differs, and its cross asks before closing", async () => {
    const { context, page, errors } = await projectPage(suite, h, "marks", repoWith({ "notes.txt": "first\n", "other.txt": "x\n" }));
    await openFile(page, "notes.txt");
    const tab = page.locator('.tab:has(.tab-main[title="notes.txt"])');
    await page.locator(".cm-content").click();
    await page.keyboard.press("End");
    await page.keyboard.type(" more");
    await tab.locator(".tab-unsaved").waitFor();
    assert.match(await tab.locator(".tab-main").textContent(), /notes\.txt\s*•/);
    await look(page, "tabs-unsaved");
    // The mark goes once the text is saved again.
    await page.keyboard.press("Control+s");
    await tab.locator(".tab-unsaved").waitFor({ state: "detached" });
    await page.keyboard.type("!");
    await tab.locator(".tab-unsaved").waitFor();
    // The cross asks first; nothing closes until the dialog is answered.
    await tab.locator(".tab-close").click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert.ok((await layoutOf(page)).groups.some((g) => g.tabs.some((t) => t.path === "notes.txt")), "the tab stays while the dialog asks");
    await look(page, "tabs-unsaved-close");
    await dialog.getByRole("button", { name: "Don't save" }).click();
    await tab.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a tab opened beyond the strip is scrolled into view, and the hidden ones are listed", async () => {
    const files = Object.fromEntries(Array.from({ length: 24 }, (_, i) => [`src/module-with-a-long-name-${String(i).padStart(2, "0")}.ts`, `export const n${i} = ${i};\n`]));
    const { context, page, errors } = await projectPage(suite, h, "many", repoWith(files));
    await page.setViewportSize(SMALL_DESK);
    const paths = Object.keys(files);
    for (const p of paths) await openFile(page, p);
    const last = paths[paths.length - 1];
    await until(page, (p) => document.querySelector(`.tab.is-active .tab-main[title="${p}"]`) !== null, last, "the last tab active");
    await until(page, () => document.querySelector(".tabs-hidden") !== null, undefined, "the hidden-tabs button");
    await comesInView(page, last);
    assert.equal(await inView(page, paths[0]), false, "the first tab scrolled out of the strip");
    const more = page.locator(".tabs-hidden");
    assert.match((await more.getAttribute("aria-label")) ?? "", /^\d+ hidden tabs$/);
    await more.click();
    const item = page.getByRole("menuitem", { name: new RegExp(paths[0].split("/")[1].replace(/\./g, "\\.")) });
    await item.waitFor();
    // A tab cut by the strip edge leaves its contrast for review: not settled yet.
    await look(page, "tabs-hidden-list", false);
    await item.click();
    await until(page, (p) => document.querySelector(`.tab.is-active .tab-main[title="${p}"]`) !== null, paths[0], "the chosen tab active");
    await comesInView(page, paths[0]);
    // Switching by keyboard to the end brings that one into view again.
    await page.keyboard.press("End");
    await until(page, (p) => document.querySelector(`.tab.is-active .tab-main[title="${p}"]`) !== null, last, "the last tab active again");
    await comesInView(page, last);
    await look(page, "tabs-scrolled", false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("closing the last project takes its tabs with it and keeps the Projects tab", async () => {
    const { context, page, errors } = await projectPage(suite, h, "closing", repoWith({ "a.txt": "a\n" }));
    await openFile(page, "a.txt");
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "projects" }));
    await page.locator('.tab-main[title="a.txt"]').waitFor();
    // Close every project the suite's host has open, the current one last.
    const ids = await page.evaluate(() => {
      const st = globalThis.__quillmere.model.store.get();
      return [...st.projects.map((p) => p.id).filter((i) => i !== st.projectId), st.projectId];
    });
    for (const id of ids) assert.equal(await page.evaluate((i) => globalThis.__quillmere.model.closeProject(i), id), true);
    await until(page, () => globalThis.__quillmere.model.store.get().projectId === undefined, undefined, "no project");
    await page.locator('.tab-main[title="a.txt"]').waitFor({ state: "detached" });
    const kinds = (await layoutOf(page)).groups.flatMap((g) => g.tabs.map((t) => t.kind));
    assert.deepEqual(kinds, ["projects"]);
    await look(page, "tabs-no-project");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
