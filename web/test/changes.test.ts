import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { KEYS, keyOf } from "../src/app/storage";
import { gitOf } from "../src/git/git";
import { AppHost } from "./apphost";

const project = { id: "p1", name: "p1", root: "/home/u/p1", openedAt: "2026-01-01T00:00:00Z" };
const change = (path: string, index: string, worktree: string) => ({ path, index, worktree, conflict: false });
const last = { id: "c0ffee", parents: ["beef"], author: "A", email: "a@x", date: "2026-01-01T00:00:00Z", subject: "Fix", message: "Fix the thing\n", pushed: [] };

// A project whose status has a staged file and a file with nothing staged.
async function setup(more: ConstructorParameters<typeof AppHost>[0] = {}) {
  let head = "1111";
  const h = new AppHost({
    "projects.list": () => ({ projects: [project] }),
    "vcs.repos": () => ({ repos: [{ path: "" }] }),
    "vcs.status": () => ({ checkout: { path: "/home/u/p1", branch: "main", projectId: "p1", dirty: true, ahead: 0, behind: 0 }, head, changes: [change("a.ts", "M", " "), change("b.ts", " ", "M")] }),
    "vcs.commit": () => {
      head = "2222";
      return { commit: head };
    },
    "vcs.lastCommit": () => last,
    ...more,
  });
  h.storage.set(KEYS.project, "p1");
  await h.connect();
  const git = gitOf(h.model);
  const run = async <T>(work: Promise<T>): Promise<T> => {
    await h.pump();
    const v = await work;
    await h.pump();
    return v;
  };
  return { h, git, run };
}

describe("the Changes pane's git controller", () => {
  test("ticking: with something staged only staged files start ticked; the user's ticks and unticks stick", async () => {
    const { git } = await setup();
    assert.deepEqual(git.checked().map((c) => c.path), ["a.ts"]);
    git.setChecked(["b.ts"], true);
    git.setChecked(["a.ts"], false);
    assert.deepEqual(git.checked().map((c) => c.path), ["b.ts"]);
    git.setChecked(["a.ts", "b.ts"], true);
    assert.deepEqual(git.checked().map((c) => c.path), ["a.ts", "b.ts"]);
  });

  test("commit: the checked paths against the head shown; then the box, its draft and the ticks are cleared and the message kept among the recent", async () => {
    const { h, git, run } = await setup();
    assert.equal(await run(git.commit(git.checked(), false)), false, "no message");
    assert.equal(h.sent("vcs.commit").length, 0);
    h.model.setCommitMessage("Add a");
    assert.equal(h.storage.get(keyOf.commitDraft("p1", "", "")), "Add a");
    git.setChecked(["b.ts"], true);
    assert.equal(await run(git.commit(git.checked(), false)), true);
    assert.deepEqual(h.sent("vcs.commit")[0]!.params, { projectId: "p1", checkout: "", paths: ["a.ts", "b.ts"], message: "Add a", expectedHead: "1111" });
    const st = h.model.store.get();
    assert.deepEqual([st.commitMessage, st.ticked.size, st.unchecked.size, st.gitBusy, h.storage.get(keyOf.commitDraft("p1", "", ""))], ["", 0, 0, undefined, undefined]);
    assert.deepEqual(git.recent(), ["Add a"]);
  });

  test("a commit the branch moved under says so, amending or not; the message stays", async () => {
    const moved = { error: { code: "conflict", message: "head moved" } };
    const cases = [
      { what: "committing", amend: false, want: "The branch moved since it was shown. Check the changes and commit again." },
      { what: "amending", amend: true, want: "The branch moved since amending began. Turn Amend off and on to amend the commit now last." },
    ];
    for (const c of cases) {
      const { h, git, run } = await setup({ "vcs.commit": () => moved });
      h.model.setCommitMessage("Add a");
      if (c.amend) await run(git.startAmend());
      assert.equal(await run(git.commit(git.checked(), false)), false, c.what);
      assert.deepEqual([h.model.store.get().gitError, h.model.store.get().commitMessage], [c.want, "Add a"], c.what);
    }
  });

  test("amend: the last commit's message fills an empty box and goes when Amend is turned off unchanged; the commit replaces it", async () => {
    const { h, git, run } = await setup();
    await run(git.startAmend());
    assert.equal(h.model.store.get().commitMessage, "Fix the thing\n");
    assert.deepEqual(git.amendNote(), { text: 'Replaces "Fix".', warn: false });
    git.stopAmend();
    assert.equal(h.model.store.get().commitMessage, "");
    h.model.setCommitMessage("Mine");
    await run(git.startAmend());
    assert.equal(h.model.store.get().commitMessage, "Mine", "a typed message is kept");
    git.setChecked(["a.ts"], false);
    assert.equal(await run(git.commit(git.checked(), false)), true, "an amend needs no file checked");
    assert.deepEqual(h.sent("vcs.commit")[0]!.params, { projectId: "p1", checkout: "", paths: [], message: "Mine", expectedHead: "c0ffee", amend: true });
    assert.equal(h.model.store.get().amending, undefined);
  });
});
