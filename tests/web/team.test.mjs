// The team views in Debian's Chromium. Against the host with the real Claude
// Code on the stand-in model: a manager started from "Start a team" asks for a
// helper, the dialog starts it, its answer is returned; roles saved and
// deleted. Against a scripted host: helper starts
// answered from the dialog (put off, the next one shown, the first again after
// a reload), inline rows and answering all; the Team tab's tree with its place
// limits, folding and a closed parent; what helpers returned; the roles table
// and editor, with a save the host refuses. The Team tab and tool window are
// screenshotted; axe-core finds nothing serious or critical.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Model, claudeEnv, claudeHome, noClaude, text, toolUse } from "./claudekit.mjs";
import { scriptedHost } from "./scripted.mjs";
import { DESK, PHONE, browserSuite, git, newPage, noBrowser, noClient, noHost, suiteHost, textIs, until, writeFile } from "./support.mjs";

const noHelpers = "No helpers yet. A helper is another Claude session, started by a manager (a session whose role can start helpers), that works on part of a task on its own branch and reports back. Start a team to begin.";

const suite = browserSuite();
const PROJECT = { id: "p1", name: "shop-api", root: "/home/u/shop-api", openedAt: "2025-01-01T00:00:00Z" };
const status = { checkout: { path: PROJECT.root, branch: "main", projectId: "p1", dirty: false, ahead: 0, behind: 0 }, head: "0123456789abcdef", changes: [] };
const sess = (id, name, more = {}) => ({ id, name, projectId: "p1", checkout: `/home/u/shop-api/.worktrees/${id}`, state: "idle", stateSince: new Date().toISOString(), ...more });
const helper = (sessionId, parentId, name, more = {}) => ({ sessionId, parentId, name, state: "idle", finished: false, readByParent: false, ...more });
const ask = (id, parent, task, more = {}) => ({ id, parentId: "lead", parent, projectId: "p1", task, role: "worker", ...more });

const ROLES = [
  { id: "mgr", name: "manager", maySpawn: true, briefing: "Split the work.\nReport back." },
  { id: "wk", name: "worker", maySpawn: false, briefing: "Do one part.", provider: "anthropic", model: "sonnet" },
];

async function deskPage(host) {
  const { context, page, errors } = await newPage(suite.browser);
  await page.goto(`${host.base}#token=t`);
  await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
  await until(page, () => globalThis.__quillmere.model.store.get().projectId === "p1", undefined, "the project entered");
  return { context, page, errors };
}

describe("the team against a scripted host", { skip: noBrowser || noClient }, () => {
  let host;
  before(async () => {
    host = await scriptedHost({
      "projects.list": () => ({ projects: [PROJECT] }),
      "vcs.repos": () => ({ repos: [{ path: "" }] }),
      "vcs.status": () => status,
      "files.watch": () => ({}),
      "sessions.list": () => ({ sessions: host.sessions }),
      "team.tree": () => host.tree,
      "team.roles.list": () => ({ roles: host.roles }),
      "team.results": (p) => ({ results: host.results[p.id] ?? [] }),
      "team.approveSpawn": (p) => {
        host.tree = { ...host.tree, pending: host.tree.pending.filter((a) => a.id !== p.id) };
        setTimeout(() => host.event("team.changed", host.tree), 20);
        return {};
      },
      "team.roles.save": (r) => {
        if (r.name === "manager" && r.id !== "mgr") return { error: { code: "conflict", message: "a role with that name already exists" } };
        host.roles = r.id === "" ? [...host.roles, { ...r, id: "new1" }] : host.roles.map((x) => (x.id === r.id ? r : x));
        return { roles: host.roles };
      },
      "team.roles.delete": (p) => {
        host.roles = host.roles.filter((r) => r.id !== p.id);
        return { roles: host.roles };
      },
      "sessions.queue": () => ({}),
    });
  });
  after(() => host?.close());

  const reset = () => {
    host.roles = ROLES.map((r) => ({ ...r }));
    host.results = {};
    host.sessions = [sess("lead", "lead", { checkout: "", roleId: "mgr", state: "waiting", waitingFor: "spawn" })];
    host.tree = { helpers: [], pending: [], perSession: 4, onComputer: 8 };
  };

  test("helper starts: the dialog for the first, Later shows the next, a reload the first again; started from the dialog", async () => {
    reset();
    host.tree.pending = [ask("a1", "lead", "Write the API tests", { worktree: "api-tests" }), ask("a2", "lead", "Fix the docs")];
    let { context, page, errors } = await deskPage(host);
    let dialog = page.getByRole("dialog", { name: '"lead" wants to start a helper' });
    await dialog.waitFor();
    await dialog.getByText('A helper is another Claude session. It works on this task, and its answer goes back to "lead".').waitFor();
    assert.deepEqual(await dialog.locator(".fact").allTextContents(), ["TaskWrite the API tests", "Worktreenew, api-tests", "ModelClaude's own default", "Roleworker", "Permission modeyour setting"]);
    await dialog.getByText("1 more helper waits for an answer after this one.").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Later");
    await suite.lookAt(page, "team-ask", [["desk", DESK], ["phone", PHONE]]);
    await dialog.getByRole("button", { name: "Later" }).click();
    await dialog.getByText("Fix the docs").waitFor();
    assert.equal(await dialog.getByText(/more helpers? waits? for an answer/).count(), 0);
    await page.keyboard.press("Escape");
    await until(page, () => document.querySelector('[role="dialog"]') === null, undefined, "both put off");
    await context.close();

    ({ context, page, errors } = await deskPage(host));
    dialog = page.getByRole("dialog", { name: '"lead" wants to start a helper' });
    await dialog.getByText("Write the API tests").waitFor();
    await dialog.getByRole("button", { name: "Start helper" }).click();
    await dialog.getByText("Fix the docs").waitFor();
    assert.deepEqual(host.sent("team.approveSpawn").map((r) => r.params), [{ id: "a1", allow: true }]);
    await dialog.getByRole("button", { name: "Refuse" }).click();
    await until(page, () => document.querySelector('[role="dialog"]') === null, undefined, "the asks answered");
    assert.deepEqual(host.sent("team.approveSpawn").map((r) => r.params).at(-1), { id: "a2", allow: false });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the Team tab: inline asks answered all at once, places, folding, a closed parent, results and the message box", async () => {
    reset();
    host.sessions.push(
      ...["h1", "h2", "h3", "h4"].map((id) => sess(id, `helper ${id}`, { parentId: "lead", roleId: "wk", state: id === "h4" ? "idle" : "working", tool: "Bash", filesTouched: ["a.go"] })),
      sess("orphan", "orphan", { parentId: "gone-lead", state: "idle" }),
    );
    host.tree = {
      perSession: 4,
      onComputer: 8,
      helpers: [
        ...["h1", "h2", "h3"].map((id) => helper(id, "lead", `helper ${id}`)),
        helper("h4", "lead", "helper h4", { finished: true }),
        ...["e1", "e2", "e3"].map((id) => helper(id, "lead", `ended ${id}`, { finished: true, readByParent: true })),
        helper("orphan", "gone-lead", "orphan"),
      ],
      pending: [ask("b1", "lead", "Port the CLI"), ask("b2", "lead", "Tidy the README")],
    };
    host.results.lead = [{ sessionId: "h4", branch: "helper-h4", commits: ["c1", "c2"], files: ["a.go"], readByParent: false, finalMessage: "<b>Done</b>: the parser is split.", finishedAt: "" }];
    const { context, page, errors } = await deskPage(host);
    // The asks are answered in the tab here, not in the dialog.
    for (const task of ["Port the CLI", "Tidy the README"]) {
      await page.getByRole("dialog").getByText(task).waitFor();
      await page.getByRole("dialog").getByRole("button", { name: "Later" }).click();
    }
    await until(page, () => document.querySelector('[role="dialog"]') === null, undefined, "the dialogs put off");
    await page.evaluate(() => globalThis.__quillmere.model.showTeam());
    const tab = page.locator(".team-tab");
    await tab.waitFor();
    await tab.getByRole("group", { name: '"lead" wants to start a helper' }).first().waitFor();
    assert.deepEqual(await tab.locator(".ask-row-text").allTextContents(), ['"lead" wants to start a helper: Port the CLI', '"lead" wants to start a helper: Tidy the README']);

    const line = (name) => tab.locator(".team-node", { has: page.locator(".team-node-name", { hasText: new RegExp(`^${name}`) }) }).locator(".team-node-line");
    await line("lead").waitFor();
    // The role's name comes with the roles, read apart from the tree.
    await textIs(line("lead"), "manager, 1 result waiting to be read, waiting on helper h1, helper h2 and helper h3, 4 of 4 helpers running, the most at once: end helper h4, finished, to start another");
    assert.equal(await line("helper h1").textContent(), "worker, working: Bash, 1 file edited");
    assert.equal(await tab.locator(".team-fold").textContent(), "3 ended helpers");
    assert.equal(await line("ended e1").count(), 0);
    await tab.locator(".team-fold").click();
    await line("ended e1").waitFor();
    assert.equal(await tab.locator(".team-fold").textContent(), "Fold 3 ended helpers");
    assert.equal(await line("A closed session").textContent(), "exited, orphan still at work, its answer kept for when it is resumed");
    assert.equal(await tab.locator(".team-summary").textContent(), "8 helpers: 3 working, 4 finished");
    assert.equal(await tab.locator(".team-review-strip span").first().textContent(), "1 finished branch to review");

    // The picked node: the first by default.
    const picked = tab.locator(".team-picked");
    await picked.getByRole("button", { name: "End 1 finished helper" }).waitFor();
    const returned = picked.getByRole("region", { name: "Returned to lead" });
    await returned.getByText("helper-h4, 2 commits, 1 file, waiting to be read").waitFor();
    assert.equal(await returned.locator(".team-result-answer").textContent(), "<b>Done</b>: the parser is split.");
    assert.equal(await returned.locator(".team-result-answer b").count(), 0, "an answer is text");
    await returned.getByRole("button", { name: "Send to lead now" }).click();
    await until(page, () => document.querySelector("[data-announcer]")?.textContent === "lead gets the answer as soon as it waits at its prompt.", undefined, "the send announced");
    assert.deepEqual(host.sent("sessions.queue").at(-1).params.text, "Read what your helpers returned, then carry on.");
    await picked.getByRole("textbox", { name: "Message to lead" }).fill("Keep the parser's API.");
    await picked.getByRole("button", { name: "Send", exact: true }).click();
    await until(page, () => (document.querySelector("[data-announcer]")?.textContent ?? "").startsWith("Queued for lead"), undefined, "the message queued");

    await tab.getByRole("button", { name: "Start all 2..." }).click();
    const all = page.getByRole("dialog", { name: "Start 2 helpers?" });
    await all.getByText("Each is another Claude session, which works on its task and answers the session that asked for it.").waitFor();
    await all.getByRole("button", { name: "Start all" }).click();
    await all.waitFor({ state: "detached" });
    assert.deepEqual(host.sent("team.approveSpawn").slice(-2).map((r) => r.params), [{ id: "b1", allow: true }, { id: "b2", allow: true }]);
    await until(page, () => document.querySelectorAll(".ask-row").length === 0, undefined, "the asks gone");
    await suite.lookAt(page, "team-tab", [["desk", DESK], ["phone", PHONE]]);

    // The tool window beside it.
    await page.evaluate(() => globalThis.__quillmere.model.desk().panes.toggle("team"));
    const tool = page.locator(".team-tool");
    await tool.waitFor();
    await until(page, () => document.querySelector(".team-tool .team-tool-row")?.textContent === "lead · manager", undefined, "the manager's row with its role");
    await suite.lookAt(page, "team-tool", [["desk", DESK]]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("roles: the table, a new role the host refuses keeps what was typed, a role saved and deleted", async () => {
    reset();
    const { context, page, errors } = await deskPage(host);
    await page.evaluate(() => globalThis.__quillmere.model.showTeam());
    const roles = page.getByRole("region", { name: "Roles" });
    await roles.locator("tbody tr").first().waitFor();
    assert.deepEqual(await roles.locator("tbody tr").evaluateAll((rs) => rs.map((r) => [...r.children].slice(0, 4).map((c) => c.textContent))), [
      ["manager", "default", "yes", "Split the work."],
      ["worker", "sonnet, Anthropic", "no", "Do one part."],
    ]);
    assert.equal(await roles.locator("tbody tr td[title]").first().getAttribute("title"), "Split the work.\nReport back.");
    await roles.getByRole("button", { name: "New role" }).click();
    let dialog = page.getByRole("dialog", { name: "New role" });
    assert.equal(await dialog.getByRole("button", { name: "Save" }).getAttribute("title"), "Name the role");
    await dialog.getByRole("textbox", { name: "Name" }).fill("manager");
    await dialog.getByRole("textbox", { name: "Briefing" }).fill("Review every branch.");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.getByText(/a role with that name already exists/i).waitFor();
    assert.equal(await dialog.getByRole("textbox", { name: "Briefing" }).inputValue(), "Review every branch.");
    await dialog.getByRole("textbox", { name: "Name" }).fill("reviewer");
    await dialog.getByRole("checkbox", { name: "Can start helpers" }).check();
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    await roles.getByRole("row", { name: /^reviewer/ }).waitFor();
    assert.deepEqual(host.sent("team.roles.save").at(-1).params, { id: "", name: "reviewer", maySpawn: true, briefing: "Review every branch." });

    await roles.getByRole("button", { name: "Edit reviewer" }).click();
    dialog = page.getByRole("dialog", { name: "Edit role" });
    await dialog.getByRole("button", { name: "Delete role..." }).click();
    const confirm = page.getByRole("dialog", { name: "Delete role reviewer?" });
    await confirm.getByText("Running sessions keep their briefing.").waitFor();
    await confirm.getByRole("button", { name: "Delete role" }).click();
    await confirm.waitFor({ state: "detached" });
    await until(page, () => ![...document.querySelectorAll(".team-roles-table tbody th")].some((t) => t.textContent === "reviewer"), undefined, "the role gone from the table");

    // Start a team: empty, it waits for the work; the new session form hands its first message over.
    const start = page.getByRole("form", { name: "Start a team" });
    assert.equal(await start.getByRole("button", { name: "Start manager session" }).getAttribute("title"), "Describe the work");
    await page.evaluate(() => globalThis.__quillmere.model.open({ kind: "newSession" }));
    const form = page.getByRole("form", { name: "New session" });
    await form.getByRole("textbox", { name: "First message" }).fill("Split the billing module");
    await form.getByRole("button", { name: "Start a team instead" }).click();
    await until(page, () => document.querySelector("#team-task")?.value === "Split the billing module", undefined, "the task handed over");
    assert.equal(await start.getByRole("button", { name: "Start manager session" }).getAttribute("title") ?? "", "");
    await suite.lookAt(page, "team-roles", [["desk", DESK]]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// The text of a message's content: a string, or its text blocks joined.
const textOf = (c) => (typeof c === "string" ? c : Array.isArray(c) ? c.filter((b) => b?.type === "text").map((b) => b.text).join("") : "");
const firstUser = (body) => textOf(body.messages.find((m) => m.role === "user")?.content);
const toolResults = (body) => body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content.filter((b) => b?.type === "tool_result") : []));

describe("the team against the host and the real Claude Code", { skip: noHost || noBrowser || noClient || noClaude }, () => {
  const model = new Model();
  const home = mkdtempSync(join(tmpdir(), "qm-web-team-"));
  const dir = join(home, "work", "shop");
  const opts = { home, env: {} };
  before(async () => {
    await model.start();
    // The manager asks for one helper; the helper answers with a word.
    model.respond = (body) => {
      const first = firstUser(body);
      if (first.includes("HELPER-A")) return text("apple, says helper A.");
      if (!first.includes("Plan the shop")) return undefined;
      return toolResults(body).length === 0 ? toolUse("mcp__quillmere__spawn", { task: "HELPER-A: say apple" }, "toolu_spawn_a") : text("The manager is done.");
    };
    mkdirSync(dir, { recursive: true });
    writeFile(join(dir, "README.md"), "# shop\n");
    git(dir, "init", "-q", "-b", "main");
    git(dir, "add", "-A");
    git(dir, "commit", "-qm", "first");
    Object.assign(opts.env, claudeEnv(model, claudeHome(home, [dir])));
  });
  const h = suiteHost(opts);
  after(() => model.stop());

  test('a manager started from "Start a team" asks for a helper; "Start helper" starts it; its answer is returned; roles saved and deleted', async () => {
    const { context, page, errors } = await newPage(suite.browser);
    await page.goto(`${h.base}#token=${h.token}`);
    await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
    const projectId = (await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir)).id;
    await until(page, (id) => globalThis.__quillmere.model.store.get().projectId === id, projectId, "the project entered");
    await page.evaluate(() => globalThis.__quillmere.model.showTeam());
    const tab = page.locator(".team-tab");
    await tab.getByText(noHelpers).waitFor();

    // Roles against the host: one saved, its row shown, then deleted.
    const roles = page.getByRole("region", { name: "Roles" });
    await roles.getByRole("row", { name: /^manager/ }).waitFor();
    await roles.getByRole("button", { name: "New role" }).click();
    let dialog = page.getByRole("dialog", { name: "New role" });
    await dialog.getByRole("textbox", { name: "Name" }).fill("docs writer");
    await dialog.getByRole("textbox", { name: "Briefing" }).fill("Only the docs folder.");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    await roles.getByRole("row", { name: /^docs writer/ }).waitFor();
    let listed = await page.evaluate(() => globalThis.__quillmere.model.host.call("team.roles.list", {}));
    assert.ok(listed.roles.some((r) => r.name === "docs writer" && r.briefing === "Only the docs folder." && !r.maySpawn));
    await roles.getByRole("button", { name: "Edit docs writer" }).click();
    await page.getByRole("dialog", { name: "Edit role" }).getByRole("button", { name: "Delete role..." }).click();
    await page.getByRole("dialog", { name: "Delete role docs writer?" }).getByRole("button", { name: "Delete role" }).click();
    await roles.getByRole("row", { name: /^docs writer/ }).waitFor({ state: "detached" });
    listed = await page.evaluate(() => globalThis.__quillmere.model.host.call("team.roles.list", {}));
    assert.equal(listed.roles.some((r) => r.name === "docs writer"), false);

    // The manager from "Start a team".
    const start = page.getByRole("form", { name: "Start a team" });
    await start.getByRole("textbox", { name: "Describe the work for the manager to split up" }).fill("Plan the shop");
    await start.getByRole("button", { name: "Start manager session" }).click();
    const ask = page.getByRole("dialog", { name: /^".*" wants to start a helper$/ });
    await ask.waitFor({ timeout: 120000 });
    const manager = await page.evaluate(() => globalThis.__quillmere.model.services.named("sessions").store.get().sessions.find((s) => s.roleId === "manager")?.name);
    assert.equal(await ask.locator(".dialog-title").textContent(), `"${manager}" wants to start a helper`);
    assert.match(await ask.locator(".fact").first().textContent(), /^TaskHELPER-A: say apple$/);
    // The Team tool window behind it tells of the waiting helper, not of none.
    await page.evaluate(() => globalThis.__quillmere.model.desk().showPane("team"));
    const pane = page.locator('[data-pane="team"] .team-tool');
    // (read by its markup: the open dialog keeps the page behind it out of reach)
    await pane.locator(".ask-row").waitFor();
    assert.match(await pane.locator(".ask-row").textContent(), /wants to start a helper: HELPER-A: say apple/);
    assert.equal(await pane.locator(".ask-row button").first().getAttribute("aria-label"), `Start helper for ${manager}`);
    assert.equal(await pane.getByText(noHelpers).count(), 0, "no 'No helpers yet' while one waits");
    await ask.getByRole("button", { name: "Start helper" }).click();
    await ask.waitFor({ state: "detached" });

    await page.evaluate(() => globalThis.__quillmere.model.showTeam());
    const returned = tab.locator(".team-results");
    await returned.locator(".team-result-answer").waitFor({ timeout: 120000 });
    assert.equal(await returned.locator(".team-side-title").textContent(), `Returned to ${manager}`);
    assert.match(await returned.locator(".team-result-answer").textContent(), /apple, says helper A\./);
    assert.equal(await tab.locator(".team-node").count() >= 2, true, "the manager and its helper in the tree");
    await suite.lookAt(page, "team-tab-real", [["desk", DESK], ["phone", PHONE]]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
