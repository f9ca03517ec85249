// Terminals and Claude Code sessions in Debian's Chromium against the real host:
// a real shell in the terminal dock (typed into, its size shared between two
// windows, found in, a large paste asked about), and a session of the real
// Claude Code against the stand-in model started from the new session form,
// its states followed in its tab, the Sessions tool and Needs you, a permission
// answered in its terminal, a prompt queued meanwhile and typed once Claude
// waits, and a running turn interrupted. Every view is screenshotted at desk
// and phone widths; axe-core finds nothing serious or critical on any of them.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Model, claudeEnv, claudeHome, noClaude, text, toolUse } from "./claudekit.mjs";
import { DESK, PHONE, SMALL_DESK, browserSuite, newPage, noBrowser, noClient, noHost, pauseSoon, suiteHost, until, writeFile } from "./support.mjs";
import { scriptedHost } from "./scripted.mjs";

const suite = browserSuite();
const SIZES = [["desk", DESK], ["phone", PHONE]];

describe("terminals and sessions against the host", { skip: noHost || noBrowser || noClient || noClaude }, () => {
  const model = new Model();
  const home = mkdtempSync(join(tmpdir(), "qm-web-sessions-"));
  const dir = join(home, "work", "app");
  const opts = { home, env: {} };
  let projectId;
  before(async () => {
    await model.start();
    mkdirSync(dir, { recursive: true });
    writeFile(join(dir, "README.md"), "# app\n");
    const git = (...a) => execFileSync("git", a, { cwd: dir, stdio: "ignore", env: { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@x", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@x" } });
    git("init", "-q", "-b", "main");
    git("add", "-A");
    git("commit", "-qm", "first");
    Object.assign(opts.env, claudeEnv(model, claudeHome(home, [dir])));
  });
  const h = suiteHost(opts);
  after(() => model.stop());

  async function deskPage({ hasTouch = false, ...viewport } = DESK) {
    const { context, page, errors } = await newPage(suite.browser, { viewport, context: { hasTouch } });
    if (projectId !== undefined) await page.addInitScript((id) => localStorage.setItem("quillmere.project", id), projectId);
    await page.goto(`${h.base}#token=${h.token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    if (projectId === undefined) projectId = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    await until(page, (id) => globalThis.__quillmere.model.store.get().projectId === id, projectId, "the project entered");
    return { context, page, errors };
  }
  // A tool window looked at in each size: narrow windows show one only when asked.
  const lookAtPane = async (page, name, pane) => {
    for (const size of SIZES) {
      await page.setViewportSize(size[1]);
      await page.evaluate((p) => globalThis.__quillmere.model.desk().showPane(p), pane);
      // terminals refit a moment after their box changes size
      await page.waitForTimeout(400);
      await suite.lookAt(page, name, [size]);
    }
    await page.setViewportSize(DESK);
    await page.evaluate((p) => globalThis.__quillmere.model.desk().showPane(p), pane);
  };
  // A view with a terminal looked at in each size, once the terminal has refitted.
  const lookAtSettled = async (page, name, sizes = SIZES) => {
    for (const size of sizes) {
      await page.setViewportSize(size[1]);
      await page.waitForTimeout(400);
      await suite.lookAt(page, name, [size]);
    }
    await page.setViewportSize(DESK);
  };
  const rows = (page, scope = "") => page.evaluate((s) => document.querySelector(`${s} .xterm-rows`)?.textContent ?? "", scope);
  const shows = (page, what, scope = "") => until(page, ([w, s]) => (document.querySelector(`${s} .xterm-rows`)?.textContent ?? "").includes(w), [what, scope], `the terminal showing ${what}`);
  const hostTerm = (page, id) => page.evaluate(async ([p, t]) => (await globalThis.__quillmere.model.host.call("term.list", { projectId: p })).terminals.find((x) => x.id === t), [projectId, id]);

  test("a real shell: typed into, its size shared between two windows, found in, a large paste asked about", async () => {
    const { context, page, errors } = await deskPage();
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("terminal"));
    await page.getByText("No shell is open.").waitFor({ timeout: 15000 });
    await page.getByRole("button", { name: "New shell" }).click();
    const tab = page.getByRole("tab", { selected: true });
    await tab.waitFor();
    await page.locator(".term-dock .xterm-rows").waitFor({ timeout: 15000 });
    const termId = await page.evaluate(() => globalThis.__quillmere.model.store.get().dockActive);
    const input = page.getByRole("textbox", { name: /terminal input$/ });
    assert.match((await input.getAttribute("aria-label")) ?? "", /, terminal input$/);
    // Keys pressed while the kept output is replayed are not sent, so the
    // shell's prompt is waited for first.
    await until(page, () => (document.querySelector(".term-dock .xterm-rows")?.textContent ?? "").trim() !== "", undefined, "the shell's prompt");
    await input.focus();
    await page.keyboard.type("echo hi-$((6*7))\n");
    await shows(page, "hi-42", ".term-dock");

    // The window's size goes to the host; a second, narrower window typing takes it over.
    const first = await hostTerm(page, termId);
    assert.ok(first.cols > 80, `the dock is wider than 80 columns (${first.cols})`);
    const two = await deskPage({ width: 900, height: 700 });
    await two.page.evaluate(() => globalThis.__quillmere.model.desk().showPane("terminal"));
    await two.page.locator(".term-dock .xterm-rows").waitFor({ timeout: 15000 });
    await shows(two.page, "hi-42", ".term-dock");
    await two.page.getByText("Sized by another window.").waitFor();
    await two.page.getByRole("textbox", { name: /terminal input$/ }).focus();
    await two.page.keyboard.type("echo two\n");
    await shows(page, "two", ".term-dock");
    await page.getByText("Sized by another window.").waitFor();
    await two.page.getByText("Sized by another window.").waitFor({ state: "hidden" });
    const second = await hostTerm(page, termId);
    assert.ok(second.cols < first.cols, `the narrower window's ${second.cols} columns are the host's now (was ${first.cols})`);
    await page.getByRole("button", { name: "Fit to this window" }).click();
    await two.page.getByText("Sized by another window.").waitFor();
    // the host's size as each window's calls reach it
    let cols = 0;
    for (let i = 0; i < 50 && (cols = (await hostTerm(page, termId)).cols) !== first.cols; i++) await page.waitForTimeout(100);
    assert.equal(cols, first.cols);
    await two.context.close();

    // Find in the output, from the terminal's own key: the command box opens in
    // find mode for this terminal, and closing it gives the terminal the keys back.
    // The shell redraws its line after the resize; the search re-runs on new
    // output, so it starts once the screen has settled.
    for (let last = "", same = 0; same < 3; await page.waitForTimeout(200)) {
      const now = await rows(page, ".term-dock");
      same = now === last ? same + 1 : 0;
      last = now;
    }
    await input.focus();
    await page.keyboard.press("Control+Shift+F");
    const box = page.getByRole("dialog", { name: "Search" });
    const find = box.getByRole("searchbox", { name: "Find in terminal" });
    await until(page, () => document.activeElement?.getAttribute("aria-label") === "Find in terminal", null, "the terminal search focused");
    const status = () => page.evaluate(() => document.querySelector(".cbox-term-status")?.textContent ?? "");
    await find.fill("hi-");
    await until(page, () => /^\d+ of \d+$/.test(document.querySelector(".cbox-term-status")?.textContent ?? ""), null, "a match counted");
    const [, i0, n] = /^(\d+) of (\d+)$/.exec(await status());
    assert.ok(Number(n) >= 2, `"hi-" is typed and echoed (${n} matches)`);
    await find.press("Enter");
    await until(page, ([i]) => (document.querySelector(".cbox-term-status")?.textContent ?? "").split(" ")[0] !== i, [i0], "Enter moving to another match");
    await find.fill("nothing-like-this");
    await until(page, () => /^No matches in the last \d+ lines$/.test(document.querySelector(".cbox-term-status")?.textContent ?? ""), null, "no match said");
    await find.press("Escape");
    await box.waitFor({ state: "detached" });
    await until(page, () => document.activeElement?.closest(".term-dock") != null, null, "the terminal's input focused again");
    // The dock's button asks for the same box.
    await page.locator(".term-dock-actions").getByRole("button", { name: "Find in terminal" }).click();
    await find.fill("hi-42");
    await until(page, () => /^\d+ of \d+$/.test(document.querySelector(".cbox-term-status")?.textContent ?? ""), null, "a match counted again");
    await suite.lookAt(page, "terminal-find", SIZES);
    await find.press("Escape");
    await box.waitFor({ state: "detached" });
    // the phone's width took the dock away
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("terminal"));
    await page.locator(".term-dock .xterm-host").waitFor();

    // A paste of 100,001 characters asks first; cancelled, nothing is typed.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData("text/plain", "x".repeat(100001));
      document.querySelector(".term-dock .xterm-host").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    const ask = page.getByRole("dialog", { name: "Paste this much?" });
    await ask.waitFor();
    assert.match(await ask.textContent(), /The paste is 100,001 characters on 1 line\./);
    await ask.getByRole("button", { name: "Cancel" }).click();
    assert.ok(!(await rows(page, ".term-dock")).includes("xxxxxxxxxx"));

    // A finger dragged down scrolls back by rows; "Latest" brings the newest output back.
    await input.focus();
    await page.keyboard.type("seq 1 300\n");
    await shows(page, "300", ".term-dock");
    const touch = await deskPage({ ...DESK, hasTouch: true });
    await touch.page.evaluate(() => globalThis.__quillmere.model.desk().showPane("terminal"));
    await touch.page.locator(".term-dock .xterm-rows").waitFor({ timeout: 15000 });
    await shows(touch.page, "300", ".term-dock");
    await touch.page.evaluate(async () => {
      const el = document.querySelector(".term-dock .xterm-host");
      const r = el.getBoundingClientRect();
      const at = (y) => new Touch({ identifier: 1, target: el, clientX: r.left + 100, clientY: y });
      const y0 = r.top + 20;
      el.dispatchEvent(new TouchEvent("touchstart", { touches: [at(y0)], bubbles: true, cancelable: true }));
      for (let i = 1; i <= 10; i++) {
        el.dispatchEvent(new TouchEvent("touchmove", { touches: [at(y0 + i * 12)], bubbles: true, cancelable: true }));
        await new Promise((res) => requestAnimationFrame(res));
      }
      el.dispatchEvent(new TouchEvent("touchend", { touches: [], bubbles: true, cancelable: true }));
    });
    const latest = touch.page.getByRole("button", { name: "Latest" });
    await latest.waitFor();
    await latest.click();
    await latest.waitFor({ state: "detached" });
    await touch.context.close();

    await lookAtPane(page, "terminal-dock", "terminal");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a session of the real Claude Code: started from the form, a permission answered in its terminal, a queued prompt typed once it waits, a turn interrupted", async () => {
    writeFile(join(dir, "notes.txt"), "the notes\n");
    model.script = [
      toolUse("Bash", { command: "echo from-claude > made.txt", description: "Make a file" }),
      text("Made the file."),
      text("The queued prompt was read."),
      text("word ".repeat(400), 250),
    ];
    const { context, page, errors } = await deskPage();
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "newSession" }));
    const form = page.getByRole("form", { name: "New session" });
    await form.waitFor({ timeout: 15000 });
    await form.getByRole("radio", { name: /\(shared\)$/ }).check();
    await form.getByRole("textbox", { name: "First message" }).fill("make a file please");
    // Asked before commands (Claude Code's own default now lets a model decide).
    await form.getByText(/^Options: /).click();
    await form.getByRole("button", { name: "More modes" }).click();
    await form.getByRole("combobox", { name: "Permission mode" }).selectOption("default");
    await form.getByText("Options: on default").waitFor();
    await until(page, () => /claude/.test(document.querySelector(".ns-command")?.textContent ?? ""), null, "the command previewed");
    await suite.lookAt(page, "new-session", SIZES);
    await form.getByRole("button", { name: "Start session" }).click();

    // Its tab: the state moves on to waiting for the permission.
    const head = page.locator(".session-head");
    await head.waitFor({ timeout: 30000 });
    await until(page, () => /waiting: Bash/.test(document.querySelector(".session-state")?.textContent ?? ""), null, "the session waiting for Bash").catch(async (e) => {
      // what the session and its screen were, for the failure's reader
      console.log("sessions:", await page.evaluate(() => JSON.stringify(globalThis.__quillmere.model.services.named("sessions").store.get().sessions)), "\nscreen:", await rows(page, ".session-view"));
      throw e;
    });
    await page.locator(".session-view .xterm-rows").waitFor();

    // Sessions and Needs you list it as waiting.
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("sessions"));
    await page.locator(".s-row", { hasText: "make a file please" }).waitFor({ timeout: 15000 });
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("needs"));
    await page.locator(".needs-card", { hasText: "Wants to use Bash" }).waitFor({ timeout: 15000 });
    await lookAtSettled(page, "session-waiting");
    await lookAtPane(page, "needs-you", "needs");
    await lookAtPane(page, "sessions-tool", "sessions");

    // A prompt queued meanwhile.
    await page.getByRole("button", { name: "Queue prompt" }).click();
    await page.getByRole("textbox", { name: "Next prompt, sent when Claude waits" }).fill("and now read the notes");
    await page.getByRole("button", { name: "Queue", exact: true }).click();
    await page.locator(".queued-prompt", { hasText: "and now read the notes" }).waitFor();

    // The permission answered in the session's terminal: the command runs, the
    // turn ends, and the queued prompt is typed and runs a turn of its own.
    await page.locator(".session-view .xterm-host").click();
    await page.keyboard.press("Enter");
    for (let i = 0; i < 150 && !existsSync(join(dir, "made.txt")); i++) await new Promise((r) => setTimeout(r, 200));
    assert.equal(readFileSync(join(dir, "made.txt"), "utf8"), "from-claude\n");
    await shows(page, "The queued prompt was read.", ".session-view");
    assert.ok(model.conversation().some((b) => JSON.stringify(b.messages?.at(-1) ?? "").includes("and now read the notes")), "the queued prompt reached the model");
    await until(page, () => document.querySelector(".queued-prompt") === null, null, "the queue emptied");
    await until(page, () => /finished|idle/.test(document.querySelector(".session-state")?.textContent ?? ""), null, "the session at rest");

    // A slow turn, stopped by Interrupt.
    await page.locator(".session-view .xterm-host").click();
    await page.keyboard.type("tell me a long story");
    await page.keyboard.press("Enter");
    await until(page, () => /working/.test(document.querySelector(".session-state")?.textContent ?? ""), null, "the session working");
    await shows(page, "word word", ".session-view");
    const aborted = model.aborted;
    await page.getByRole("button", { name: "Interrupt" }).click();
    for (let i = 0; i < 100 && model.aborted === aborted; i++) await new Promise((r) => setTimeout(r, 200));
    assert.ok(model.aborted > aborted, "the model's reply was cut off");
    await shows(page, "Interrupted", ".session-view");
    // The host reads the stopped turn off the screen: the session is at rest again.
    await until(page, () => /^(idle|finished)$/.test(document.querySelector(".session-state")?.textContent ?? ""), null, "the session at rest after the interrupt");
    await lookAtSettled(page, "session-tab", [...SIZES, ["desk-1024", SMALL_DESK]]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a session started with the form's own permission setting asks before an edit and writes nothing unasked", async () => {
    const target = join(dir, "unasked.txt");
    model.script = [toolUse("Write", { file_path: target, content: "written without asking\n" }), text("Wrote it.")];
    const { context, page, errors } = await deskPage();
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "newSession" }));
    const form = page.getByRole("form", { name: "New session" });
    await form.waitFor({ timeout: 15000 });
    await form.getByRole("radio", { name: /\(shared\)$/ }).check();
    await form.getByRole("textbox", { name: "First message" }).fill("write unasked.txt");
    // The mode left as the form offers it: "Your setting", and this home sets none.
    await form.getByText(/^Options: /).click();
    await form.getByText("Your setting (recommended)").waitFor();
    await until(page, () => /claude/.test(document.querySelector(".ns-command")?.textContent ?? ""), null, "the command previewed");
    await form.getByRole("button", { name: "Start session" }).click();
    await page.locator(".session-view .xterm-rows").waitFor({ timeout: 30000 });
    // Claude Code's own prompt on its screen (no cards are raised on this platform).
    await shows(page, "Do you want to create", ".session-view").catch(async (e) => {
      console.log("screen:", await rows(page, ".session-view"));
      throw e;
    });
    assert.equal(existsSync(target), false, "nothing written before the answer");
    const id = await page.evaluate(() => globalThis.__quillmere.model.services.named("sessions").store.get().sessions?.find((s) => s.name === "write unasked.txt")?.id);
    assert.ok(id, "the session listed");
    await until(page, () => /waiting: Write/.test(document.querySelector(".session-state")?.textContent ?? ""), null, "the session waiting for Write");
    // Declined in its terminal: still nothing written.
    await page.locator(".session-view .xterm-host").click();
    await page.keyboard.press("Escape");
    // Claude Code's own word for the refusal, once it is back at its prompt.
    await shows(page, "Rejected write", ".session-view");
    assert.equal(existsSync(target), false, "nothing written after the refusal");
    await page.evaluate((s) => globalThis.__quillmere.model.host.call("sessions.end", { id: s }), id);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("projects: a path that is no folder refused under the field, a project closed and brought back by Undo, one with a shell asked about; the usage popover", async () => {
    const { context, page, errors } = await deskPage();
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "projects" }));
    const field = page.getByRole("textbox", { name: "Open a folder" });
    await field.waitFor({ timeout: 15000 });
    await field.fill(join(dir, "README.md"));
    await page.getByRole("button", { name: "Open", exact: true }).click();
    await page.locator(".open-folder .field-error").waitFor();
    assert.equal(await field.inputValue(), join(dir, "README.md"), "the typed path is kept");

    const other = join(home, "work", "lib");
    mkdirSync(other, { recursive: true });
    await field.fill(other);
    await page.getByRole("button", { name: "Open", exact: true }).click();
    await until(page, () => globalThis.__quillmere.model.store.get().projects?.length === 2 && globalThis.__quillmere.model.project?.name === "lib", null, "the new project entered");
    const libId = await page.evaluate(() => globalThis.__quillmere.model.store.get().projectId);
    // The new project has tabs of its own: the Projects tab is opened there again.
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "projects" }));
    await until(page, () => document.querySelectorAll(".projects-table tbody tr").length === 2, null, "two projects listed");
    assert.equal(await page.getByRole("textbox", { name: "Open a folder" }).inputValue(), "");
    await suite.lookAt(page, "projects", SIZES);

    // Nothing runs in it: closed at once, and Undo opens it again with the same id.
    await page.getByRole("button", { name: "Close lib" }).click();
    const toast = page.locator(".toast", { hasText: "Closed lib." });
    await toast.waitFor();
    await until(page, () => document.querySelectorAll(".projects-table tbody tr").length === 1, null, "one project left");
    await toast.getByRole("button", { name: "Undo" }).click();
    await until(page, (id) => globalThis.__quillmere.model.store.get().projects?.some((p) => p.id === id), libId, "the project back");

    // A shell still runs in it: asked first, kept running.
    await page.evaluate((id) => globalThis.__quillmere.model.host.call("term.open", { projectId: id, checkout: "", cols: 80, rows: 8 }), libId);
    await page.getByRole("button", { name: "Close lib" }).click();
    const ask = page.getByRole("dialog", { name: "Close lib?" });
    await ask.waitFor();
    assert.match(await ask.textContent(), /Still running: 1 shell\. If you keep them running/);
    await ask.getByRole("button", { name: "Close, keep running" }).click();
    await until(page, () => document.querySelectorAll(".projects-table tbody tr").length === 1, null, "closed");
    const shells = await page.evaluate((id) => globalThis.__quillmere.model.host.call("term.list", { projectId: id }), libId);
    assert.equal(shells.terminals.length, 1, "the shell kept running");

    // The usage chip's popover and the status-line switch.
    await page.getByRole("button", { name: "Usage" }).click();
    const pop = page.getByRole("dialog", { name: "Usage" });
    await pop.waitFor();
    await suite.lookAt(page, "usage", [["desk", DESK]]);
    const box = pop.getByRole("checkbox", { name: "Read limits from the status line" });
    const was = await box.isChecked();
    await box.click();
    await until(page, (w) => globalThis.__quillmere.model.services.named("usage").store.get().usage?.statusLine === !w, was, "the switch saved");
    await pop.press("Escape");
    await pop.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("an earlier conversation resumed from the Sessions tool", async (t) => {
    const { context, page, errors } = await deskPage();
    // The sessions of the earlier tests end, so their conversations are earlier ones.
    await page.evaluate(async () => {
      const m = globalThis.__quillmere.model;
      for (const s of (await m.host.call("sessions.list", {})).sessions) await m.host.call("sessions.end", { id: s.id });
    });
    const listed = await page.evaluate((id) => globalThis.__quillmere.model.host.call("sessions.listEarlier", { projectId: id }).then((r) => r, (e) => ({ error: e.message })), projectId);
    if (listed.error !== undefined) {
      await context.close();
      return t.skip(`the host lists no earlier conversations yet (${listed.error})`);
    }
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("sessions"));
    await page.getByRole("button", { name: "Earlier" }).click();
    const resume = page.getByRole("button", { name: /^Resume / }).first();
    await resume.waitFor({ timeout: 15000 });
    // Narrow windows show the tool only when asked: show it on its earlier list at each size.
    for (const size of [...SIZES, ["back", DESK]]) {
      await page.setViewportSize(size[1]);
      // the layout closes tool windows a frame or two after the size changes
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.waitForTimeout(200);
      if (!(await resume.isVisible())) {
        await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("sessions"));
        await page.getByRole("button", { name: "Earlier" }).click();
      }
      await resume.waitFor({ timeout: 15000 });
      if (size[0] !== "back") await suite.lookAt(page, "earlier", [size]);
    }

    // Searching: one letter sends nothing and keeps the plain list; words the
    // conversation said find it, with the words around them.
    await page.evaluate(() => {
      const host = globalThis.__quillmere.model.host;
      const call = host.call.bind(host);
      globalThis.__searches = 0;
      host.call = (m, p) => (m === "sessions.search" && globalThis.__searches++, call(m, p));
    });
    const search = page.getByRole("searchbox", { name: "Search conversations" });
    await search.fill("q");
    await page.waitForTimeout(600);
    assert.equal(await page.evaluate(() => globalThis.__searches), 0, "one letter is not searched");
    await resume.waitFor();
    await search.fill("queued prompt");
    const found = page.locator(".s-earlier-row", { hasText: "The queued prompt was read." });
    await found.waitFor({ timeout: 15000 });
    await page.getByRole("status").filter({ hasText: /^\d+ conversations? found\.$/ }).waitFor();
    await lookAtPane(page, "earlier-search", "sessions");
    await page.getByRole("button", { name: "Earlier" }).click();
    await search.fill("nobody ever said zqxj");
    await page.getByText("No conversation says that.").first().waitFor({ timeout: 15000 });
    await page.getByRole("button", { name: "Clear search" }).click();
    assert.equal(await search.inputValue(), "");
    await search.fill("queued prompt");
    await found.waitFor({ timeout: 15000 });

    // Read from the results: the conversation's turns, speakers and tools.
    await found.getByRole("button", { name: /^Read / }).click();
    const reader = page.locator(".conversation");
    await reader.getByText("The queued prompt was read.").waitFor({ timeout: 15000 });
    assert.match(await reader.textContent(), /You.*make a file please.*Claude.*Used Bash\./s);
    await suite.lookAt(page, "conversation", SIZES);

    // Resumed from the results; its row then opens the live session instead.
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("sessions"));
    await page.getByRole("button", { name: "Earlier" }).click();
    await search.fill("queued prompt");
    await found.waitFor({ timeout: 15000 });
    const before = await page.evaluate(() => globalThis.__quillmere.model.services.named("sessions").store.get().sessions?.length ?? 0);
    await found.getByRole("button", { name: /^Resume / }).click();
    await until(page, (n) => (globalThis.__quillmere.model.services.named("sessions").store.get().sessions?.length ?? 0) > n, before, "a session resumed");
    await page.locator(".session-view .xterm-rows").waitFor({ timeout: 30000 });
    // The real Claude Code carries the conversation on: the model gets its old turns with the new prompt.
    model.script = [text("Carried on.")];
    await until(page, () => /^(idle|finished)$/.test(document.querySelector(".session-state")?.textContent ?? ""), null, "the resumed session at its prompt");
    await page.locator(".session-view .xterm-host").click();
    await page.keyboard.type("one more thing");
    await page.keyboard.press("Enter");
    await shows(page, "Carried on.", ".session-view");
    const asked = JSON.stringify(model.conversation().at(-1)?.messages ?? []);
    assert.ok(asked.includes("The queued prompt was read.") && asked.includes("one more thing"), "the model got the earlier conversation with the new prompt");
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("sessions"));
    await page.getByRole("button", { name: "Earlier" }).click();
    await search.fill("queued prompt");
    await found.getByRole("button", { name: /^Open / }).waitFor({ timeout: 15000 }).catch(async (e) => {
      console.log("search:", await page.evaluate((id) => globalThis.__quillmere.model.host.call("sessions.search", { projectId: id, query: "queued prompt" }).then(JSON.stringify), projectId), "\nsessions:", await page.evaluate(() => JSON.stringify(globalThis.__quillmere.model.services.named("sessions").store.get().sessions?.map((s) => [s.id, s.conversationId, s.state]))));
      throw e;
    });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a session still running in a closed project: listed under Other projects, its project reopened from there", async () => {
    const { context, page, errors } = await deskPage();
    const running = await page.evaluate(() => (globalThis.__quillmere.model.services.named("sessions").store.get().sessions ?? []).filter((s) => s.termId !== "" && s.state !== "exited").length);
    assert.ok(running > 0, "the earlier session still runs");
    // Another project stays open, so the desk has one to show.
    await page.evaluate((d) => globalThis.__quillmere.model.host.call("projects.open", { path: d }), join(home, "work", "lib"));
    await page.evaluate(() => globalThis.__quillmere.model.reload());
    await until(page, () => (globalThis.__quillmere.model.store.get().projects ?? []).length === 2, null, "two projects open");
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "projects" }));
    await page.getByRole("button", { name: "Close app" }).click();
    const ask = page.getByRole("dialog", { name: "Close app?" });
    await ask.waitFor();
    assert.match(await ask.textContent(), /Still running: 1 Claude session and 1 shell\./);
    await ask.getByRole("button", { name: "Close, keep running" }).click();
    await until(page, () => !(globalThis.__quillmere.model.store.get().projects ?? []).some((p) => p.name === "app"), null, "the project closed");
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("sessions"));
    const other = page.getByRole("region", { name: "Other projects" });
    await other.locator(".s-row", { hasText: "make a file please" }).waitFor({ timeout: 15000 });
    await lookAtPane(page, "sessions-other-projects", "sessions");
    // Opening the session itself offers the project first.
    await other.locator(".s-row-main", { hasText: "make a file please" }).click();
    const offer = page.getByRole("dialog", { name: "Reopen app?" });
    await offer.waitFor();
    assert.match(await offer.textContent(), /runs in a project that was closed\. Opening it again brings its sessions back\./);
    assert.ok((await offer.textContent()).includes(dir), "the folder named");
    await suite.lookAt(page, "reopen-offer", SIZES);
    await offer.getByRole("button", { name: "Cancel" }).click();
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("sessions"));
    await other.getByRole("button", { name: "Reopen project" }).click();
    await until(page, (id) => globalThis.__quillmere.model.store.get().projectId === id, projectId, "the project back with its id");
    await page.getByRole("region", { name: "app" }).locator(".s-row", { hasText: "make a file please" }).waitFor({ timeout: 15000 });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a session in a new worktree: the default branch skips a name that exists; its menu opens the review of its branch", async () => {
    execFileSync("git", ["branch", "session-1"], { cwd: dir, stdio: "ignore" });
    model.script = [text("Working on it.")];
    const { context, page, errors } = await deskPage();
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "newSession" }));
    const form = page.getByRole("form", { name: "New session" });
    await form.waitFor({ timeout: 15000 });
    await form.getByRole("radio", { name: "New worktree" }).check();
    const branch = form.getByRole("textbox", { name: "Branch" });
    await until(page, () => document.querySelector("#ns-branch")?.getAttribute("placeholder") === "session-2", null, "session-2 offered, session-1 being taken");
    await branch.fill("session-1");
    await form.locator("#ns-branch-error", { hasText: "A branch with this name already exists" }).waitFor();
    await branch.fill("");
    await form.getByRole("textbox", { name: "First message" }).fill("work on a branch");
    await form.getByRole("button", { name: "Start session" }).click();
    await page.locator(".session-head").waitFor({ timeout: 30000 });
    const s = await page.evaluate(async () => {
      const m = globalThis.__quillmere.model;
      for (let i = 0; i < 100; i++) {
        const x = m.services.named("sessions").store.get().sessions?.find((y) => y.name.includes("work on a branch") || y.checkout.endsWith("session-2"));
        if (x !== undefined) return x;
        await new Promise((r) => setTimeout(r, 100));
      }
    });
    assert.ok(s !== undefined && s.checkout !== "", "the session works in a folder of its own");
    assert.match(execFileSync("git", ["branch", "--list", "session-2"], { cwd: dir, encoding: "utf8" }), /session-2/);

    // The session menu: its branch reviewed, in its own folder.
    await page.getByRole("button", { name: "Session menu" }).click();
    await page.getByRole("menuitem", { name: "Review its branch" }).click();
    await until(page, (c) => globalThis.__quillmere.model.store.get().checkout === c, s.checkout, "the client in the session's folder");
    await page.getByText(/^No (commits differ from|differences from) main/).waitFor({ timeout: 15000 });
    await page.getByRole("button", { name: "Session menu" }).click();
    await page.getByRole("menuitem", { name: "Merge its branch..." }).click();
    await page.locator('[data-tab-key^="merge:"]').waitFor({ timeout: 15000 });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// Request cards need Claude Code's held permission hook, which the host offers
// only where Claude Code uses it; here a scripted host holds the requests.
describe("request cards against a scripted host", { skip: noBrowser || noClient }, () => {
  const PROJECT = { id: "p1", name: "shop", root: "/home/u/shop", openedAt: "2025-01-01T00:00:00Z" };
  const since = new Date(Date.now() - 30_000).toISOString();
  const session = (id, name, waitingFor, tool = "") => ({ id, name, projectId: "p1", checkout: PROJECT.root, state: "waiting", waitingFor, tool, stateSince: since, termId: `t-${id}` });
  const edit = { id: "r1", sessionId: "s1", kind: "permission", toolName: "Edit", outcome: "open", openedAt: since, toolInput: { file_path: "/home/u/shop/src/a.ts", old_string: "let a = 1;", new_string: "let a = 2;\n\n\n\n\nlet b = \u001b[2J;" } };
  const read = { id: "r2", sessionId: "s1", kind: "permission", toolName: "Read", outcome: "open", openedAt: new Date(Date.now() - 20_000).toISOString(), toolInput: { file_path: "/home/u/Shop/notes.md" } };
  const ask = { id: "r3", sessionId: "s2", kind: "question", toolName: "AskUserQuestion", outcome: "open", openedAt: since, toolInput: { questions: [{ question: "Which database?", multiSelect: false, options: [{ label: "Postgres", description: "the one in production" }, { label: "SQLite" }] }] } };
  let host;
  let refuse = 1;
  before(async () => {
    host = await scriptedHost({
      "projects.list": () => ({ projects: [PROJECT] }),
      "vcs.repos": () => ({ repos: [{ path: "" }] }),
      "vcs.status": () => ({ checkout: { path: PROJECT.root, branch: "main", projectId: "p1", ahead: 0, behind: 0 }, head: "0123456789abcdef", changes: [] }),
      "files.watch": () => ({}),
      "files.tree": () => ({ entries: [], truncated: false }),
      "sessions.list": () => ({
        sessions: [
          session("s1", "fixer", "permission", "Edit"),
          session("s2", "asker", "question"),
          { id: "s3", name: "lead", projectId: "p1", checkout: PROJECT.root, state: "idle", stateSince: since, termId: "" },
          { id: "s4", name: "helper", projectId: "p1", parentId: "s3", checkout: "/home/u/shop-h1", state: "finished", stateSince: since, termId: "", filesTouched: ["src/a.ts", "/etc/hosts", "src/b.ts"] },
        ],
      }),
      "team.tree": () => ({ helpers: [{ sessionId: "s4", parentId: "s3", name: "helper", state: "finished", finished: true, readByParent: true }], pending: [], perSession: 4, onComputer: 8 }),
      "vcs.branchSummary": () => ({ branch: "h1", into: "main", total: 1, commits: [{ id: "0123456789abcdef", subject: "Fix the login", author: "t", session: "helper", date: since, parents: ["fedcba9876543210"] }], files: [{ path: "src/a.ts", added: 3, removed: 1 }], filesCut: false, commit: "0123456789abcdef" }),
      "requests.list": () => ({ requests: [edit, read, ask] }),
      "requests.answer": (p) => {
        if (refuse-- > 0) return { error: { code: "invalid", message: "the request is not open" } };
        const r = [edit, read, ask].find((x) => x.id === p.id);
        return { ...r, outcome: p.decision === "deny" ? "deniedSent" : "sent" };
      },
    });
  });
  after(async () => {
    await host?.close();
  });

  test("Needs you: the cards of each waiting session answered here, a refused answer shown under its card", async () => {
    const { context, page, errors } = await newPage(suite.browser);
    await page.clock.install();
    await page.goto(`${host.base}#token=t`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    await until(page, () => globalThis.__quillmere.model.store.get().projectId === "p1", undefined, "the project entered");
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("needs"));
    const fixer = page.locator(".needs-card", { hasText: "fixer" });
    const first = fixer.getByRole("article", { name: "1 of 2 waiting" });
    const second = fixer.getByRole("article", { name: "2 of 2" });
    // The path inside the folder is shown relative to it; one that differs in case stays whole.
    await first.getByText("Edit src/a.ts", { exact: true }).waitFor({ timeout: 15000 });
    await second.getByText("Read /home/u/Shop/notes.md", { exact: true }).waitFor();
    const body = await first.locator(".card-pre").textContent();
    assert.ok(body.startsWith("− let a = 1;\n+ let a = 2;\n+ [4 blank lines]\n+ let b = \\u{1b}[2J;"), body);
    for (const size of SIZES) {
      await page.setViewportSize(size[1]);
      await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("needs"));
      await suite.lookAt(page, "request-cards", [size]);
    }
    await page.setViewportSize(DESK);
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("needs"));

    // Denied with a reason; the first try refused by the host stays on the card.
    await first.getByRole("textbox", { name: "Reason for denying (optional)" }).fill("use the other file");
    await first.getByRole("button", { name: "Deny" }).click();
    await first.getByRole("alert").getByText("the request is not open", { exact: false }).waitFor();
    assert.equal(await page.evaluate(() => globalThis.__quillmere.model.services.named("requests").store.get().answers.r1), undefined, "a refused answer is not kept as given");
    // The page's clock held still, so the cards' move guard can be seen.
    await pauseSoon(page);
    await first.getByRole("button", { name: "Deny" }).click();
    const outcome = (id) => page.evaluate((i) => globalThis.__quillmere.model.services.named("requests").store.get().requests.find((r) => r.id === i)?.outcome, id);
    for (let i = 0; i < 100 && (await outcome("r1")) !== "deniedSent"; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(await outcome("r1"), "deniedSent");
    assert.deepEqual(host.sent("requests.answer").at(-1).params, { id: "r1", decision: "deny", reason: "use the other file" });
    // The card that moved up refuses taps for 800 ms.
    const allow = fixer.getByRole("button", { name: "Allow" });
    assert.equal(await allow.getAttribute("title"), "The cards moved");
    await page.clock.runFor(790);
    assert.equal(await allow.getAttribute("title"), "The cards moved");
    await page.clock.runFor(30);
    assert.notEqual(await allow.getAttribute("title"), "The cards moved");
    await page.clock.resume();
    // The card left; the focus went on to the next card, now the only one of fixer's.
    await fixer.getByRole("article", { name: "1 of 2 waiting" }).waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.closest(".req-card")?.textContent?.includes("notes.md") ?? false), true, "the focus on the next card");
    await fixer.getByRole("button", { name: "Allow" }).click({ timeout: 5000 });
    await until(page, () => globalThis.__quillmere.model.services.named("requests").store.get().requests.find((r) => r.id === "r2")?.outcome === "sent", undefined, "the allow taken");
    assert.deepEqual(host.sent("requests.answer").at(-1).params, { id: "r2", decision: "allow" });

    // A question: a button per choice with its description, and an answer of one's own.
    const asker = page.locator(".needs-card", { hasText: "asker" });
    await asker.getByText("Which database?").waitFor();
    await asker.getByText("the one in production").waitFor();
    assert.equal(await asker.getByRole("button", { name: "Send answer" }).getAttribute("title"), "Type an answer");
    await asker.getByRole("button", { name: "SQLite" }).click();
    await until(page, () => globalThis.__quillmere.model.services.named("requests").store.get().requests.find((r) => r.id === "r3")?.outcome === "sent", undefined, "the choice taken");
    assert.deepEqual(host.sent("requests.answer").at(-1).params, { id: "r3", decision: "choice", choice: "SQLite" });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a finished helper says where its answer went; its branch page lists what it edited", async () => {
    const { context, page, errors } = await newPage(suite.browser);
    await page.goto(`${host.base}#token=t`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    await until(page, () => (globalThis.__quillmere.model.services.named("sessions").store.get().sessions ?? []).some((s) => s.id === "s4"), undefined, "the sessions listed");
    await page.evaluate(() => globalThis.__quillmere.model.openSession("s4"));
    const view = page.locator('.session-view[data-session="s4"]');
    await view.getByText("Finished. Its answer went back to lead.").waitFor({ timeout: 15000 });
    await view.getByRole("button", { name: "Review its branch" }).waitFor();
    await view.getByRole("button", { name: "2 files edited" }).click();
    await page.locator('[data-tab-key="branchSummary:s4"]').getByText("helper on its branch").waitFor();
    const branch = page.locator(".summary-tab");
    await branch.getByRole("heading", { name: "1 commit on h1 that main does not have." }).waitFor({ timeout: 15000 });
    await branch.getByRole("button", { name: "Review" }).waitFor();
    await branch.getByRole("button", { name: "Merge..." }).waitFor();
    // Newest first; the absolute path only counted.
    assert.deepEqual(await branch.getByRole("button", { name: /^Show diff of / }).evaluateAll((b) => b.map((x) => x.getAttribute("aria-label"))), ["Show diff of src/b.ts", "Show diff of src/a.ts"]);
    await branch.getByText("and 1 file outside its folder").waitFor();
    await suite.lookAt(page, "session-branch", SIZES);
    // Show diff goes to the helper's folder first.
    await branch.getByRole("button", { name: "Show diff of src/a.ts" }).click();
    await until(page, () => globalThis.__quillmere.model.store.get().checkout === "/home/u/shop-h1", undefined, "the client in the helper's folder");
    await page.locator('[data-tab-key^="diff:"][data-tab-key$="src/a.ts"]').waitFor({ timeout: 15000 });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
