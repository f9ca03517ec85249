import assert from "node:assert/strict";
import { test } from "node:test";
import { KEYS } from "../src/app/storage";
import { contributeAll } from "../src/contributions";
import { DeskCore } from "../src/desk/desk";
import { actionList } from "../src/search/actions";
import { AppHost, notInVersion } from "./apphost";

const registry = contributeAll();
await registry.loadWithBox();
const project = { id: "p1", name: "p1", root: "/home/u/p1", openedAt: "2026-01-01T00:00:00Z" };
const clean = { head: "abc", checkout: { path: "/home/u/p1", branch: "main", ahead: 0, behind: 0 }, changes: [] };

// A desk over a model connected to a host with one project, its git status as given.
async function deskWith(status: unknown, role = "owner"): Promise<DeskCore> {
  const h = new AppHost({ "projects.list": () => ({ projects: [project] }), "vcs.repos": () => ({ repos: [{ path: "" }] }), "vcs.status": () => status });
  h.hello = { ...h.hello, role };
  h.storage.set(KEYS.project, "p1");
  h.make();
  const desk = h.model.attachDesk((ctx) => new DeskCore(h.model, ctx, { registry, mac: false, desktopWindow: false, win: () => ({ w: 1440, h: 900 }) })) as DeskCore;
  await h.connect();
  return desk;
}

const GIT = ["Commit...", "Push...", "Pull", "Fetch", "Stash changes...", "Undo last commit...", "Branches...", "Git log", "Stashes", "Compare branches", "Compare the working tree with a branch", "Review changes"];

test("the command box's entries: the git ones with a git status, each with why it cannot run", async () => {
  const cases: { what: string; status: unknown; role?: string; off: Record<string, string | undefined> }[] = [
    {
      what: "a clean checkout",
      status: clean,
      off: { "Commit...": "No changes to commit", "Stash changes...": "No changes to stash", Pull: undefined, "New session": undefined, "Compare branches": undefined },
    },
    {
      what: "nothing committed, a rebase under way",
      status: { ...clean, head: "", operation: "rebase", changes: [{ path: "a", index: "M", worktree: " " }] },
      off: { "Commit...": undefined, Pull: "Finish or abort the operation in progress first", "Undo last commit...": "Finish or abort the operation in progress first", "Stash changes...": "Finish or abort the operation in progress first" },
    },
    {
      what: "a watching device",
      status: clean,
      role: "viewer",
      off: { "Commit...": "Only an Owner device can do this", Fetch: "Only an Owner device can do this", "New session": "Only an Owner device can do this", "Compare branches": undefined, Projects: undefined },
    },
  ];
  for (const c of cases) {
    const list = actionList(await deskWith(c.status, c.role));
    const labels = list.map((a) => a.label);
    assert.deepEqual(labels.filter((l) => GIT.includes(l)), GIT, c.what);
    assert.deepEqual(labels.slice(0, 3), ["New session", "Sign in to Claude", "Projects"], c.what);
    for (const [label, off] of Object.entries(c.off)) assert.equal(list.find((a) => a.label === label)?.off, off, `${c.what}: ${label}`);
    assert.equal(list.find((a) => a.label === "Commit...")?.detail, "Ctrl+Enter in the message field", c.what);
  }
  const nogit = actionList(await deskWith(notInVersion)).map((a) => a.label);
  assert.deepEqual(nogit.filter((l) => GIT.includes(l)), [], "no git entries without a status");
});

test("the tool windows' moves come last, each to every place but its own", async () => {
  const list = actionList(await deskWith(clean));
  const first = list.findIndex((a) => a.layout === true);
  assert.ok(first > 0 && list.slice(first).every((a) => a.layout === true), "after every other entry");
  const files = list.filter((a) => a.label.startsWith("Move Files to ")).map((a) => a.label);
  assert.ok(files.length > 0);
  assert.ok(!files.includes("Move Files to Left top"), "not to where it is");
  assert.equal(new Set(list.filter((a) => a.layout).map((a) => a.label)).size, list.filter((a) => a.layout).length);
});

test("the features' entries run what they name", async () => {
  // Focusing an opened tab waits for a frame; no page draws here.
  const g = globalThis as { requestAnimationFrame?: (fn: () => void) => number };
  g.requestAnimationFrame ??= () => 0;
  const desk = await deskWith(clean);
  const run = (label: string) => {
    const a = actionList(desk).find((x) => x.label === label);
    assert.ok(a !== undefined, label);
    a.run();
  };
  run("Git log");
  assert.ok(desk.tabs.layout.groups.some((g) => g.tabs.some((t) => t.kind === "gitLog")), "the git log opened");
  run("New session");
  assert.ok(desk.tabs.layout.groups.some((g) => g.tabs.some((t) => t.kind === "newSession")), "the new-session tab opened");
  const move = actionList(desk).find((a) => a.label.startsWith("Move Files to "))!;
  const before = desk.panes.place("files");
  move.run();
  assert.notDeepEqual(desk.panes.place("files"), before, "Files moved");
  assert.ok(!actionList(desk).some((a) => a.label === move.label), "no move to where it now is");
});
