import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { memoryStorage } from "../src/app/storage";
import { NewSessionForm, type NewSessionFields, type NewSessionPort, type Place, PREVIEW_WAIT_MS, derive, draftKey } from "../src/sessions/newsessionform";
import { AppHost, later } from "./apphost";

const status = (head: string) => ({ checkout: { path: "/home/u/p1", branch: "main", projectId: "p1", dirty: false, ahead: 0, behind: 0 }, head, changes: [] });
const place = (more: Partial<Place> = {}): Place => ({ projectId: "p1", checkout: "", status: status("abc123"), hasProviders: true, ...more });

async function setup(handlers: ConstructorParameters<typeof AppHost>[0] = {}) {
  const h = new AppHost({ "vcs.branches": () => ({ current: "main", branches: ["main", "session-1"] }), ...handlers });
  await h.connect();
  const storage = memoryStorage();
  const port: NewSessionPort = {
    host: h.model.host,
    timers: h.timers,
    storage,
    machine: "studio",
    start: async (call, done) => done(await call(false)),
    upload: async (_projectId, file) => `/tmp/${file.name}`,
    imageProblem: (file) => (file.name.endsWith(".png") ? undefined : `${file.name}: only images`),
  };
  const form = new NewSessionForm(port, "p1", "");
  return { h, form, storage };
}

describe("the new session form", () => {
  test("the request: a new worktree on the first free branch, else the folder; only what was chosen", async () => {
    const base = (await setup()).form.store.get();
    const f = (more: Partial<NewSessionFields>): NewSessionFields => ({ ...base, branches: ["session-1"], ...more });
    const repos = [{ path: "" }, { path: "api" }, { path: "web" }];
    const cases: [string, NewSessionFields, Place, Record<string, unknown>][] = [
      ["a worktree on the first free branch", f({}), place(), { newBranch: "session-2" }],
      ["the shared folder", f({ mode: "shared" }), place(), {}],
      ["no commit yet: the folder", f({}), place({ status: status("") }), {}],
      ["not git: the folder", f({}), place({ status: "nogit" }), {}],
      ["a session's own checkout", f({}), place({ fixed: "/w/s1" }), { checkout: "/w/s1" }],
      ["the chosen one of several repositories", f({ repo: "api" }), place({ repos }), { newBranch: "session-2", repo: "api" }],
      ["a set of repositories", f({ repo: "api", ticked: new Set(["web"]) }), place({ repos }), { newBranch: "session-2", repos: ["api", "web"] }],
      [
        "the options chosen, the name trimmed",
        f({ mode: "shared", name: " Fix ", prompt: "go", modelName: "opus", provider: "p2", permission: "plan", effort: "high", images: [{ name: "a.png", path: "/tmp/a.png" }] }),
        place(),
        { name: "Fix", prompt: "go", model: "opus", provider: "p2", permissionMode: "plan", effort: "high", images: ["/tmp/a.png"] },
      ],
      ["a blank name and message are left out", f({ mode: "shared", name: "  ", prompt: "  " }), place(), {}],
    ];
    for (const [what, fields, p, want] of cases) {
      assert.deepEqual(derive(fields, p).params, { projectId: "p1", checkout: "", ...want, cols: 80, rows: 24 }, what);
    }
    assert.equal(derive(f({ branch: "session-1" }), place()).blockedBy, "A branch with this name already exists");
    assert.equal(derive(f({ mode: "shared", uploading: 1 }), place()).blockedBy, "Waiting for the image to upload");
    assert.equal(derive(f({ branch: "bad..name" }), place({ why: "Not connected" })).blockedBy, "Not connected");
  });

  test("choices: another provider or role drops the model typed for the old one; a role that starts helpers works in the folder", async () => {
    const { form } = await setup();
    form.set({ roles: [{ id: "lead", name: "Lead", provider: "", maySpawn: true }, { id: "local", name: "Local", provider: "p2", maySpawn: false }], modelName: "opus" });
    const p = place();
    const now = () => [form.store.get().modelName, form.store.get().mode];
    form.chooseRole("local", p);
    assert.deepEqual(now(), ["", "worktree"], "the role runs on p2, not Anthropic");
    form.set({ modelName: "qwen" });
    form.chooseProvider("p2", p);
    assert.deepEqual(now(), ["qwen", "worktree"], "still p2");
    form.chooseRole("lead", p);
    assert.deepEqual(now(), ["qwen", "shared"], "the chosen provider still rules");
    form.chooseProvider("", p);
    assert.deepEqual(now(), ["", "shared"], "back on Anthropic");
  });

  test("the preview is asked for once the request rests; a request changed meanwhile drops the older answer", async () => {
    const answers: ReturnType<typeof later>[] = [];
    const { h, form } = await setup({
      "sessions.preview": () => {
        const a = later();
        answers.push(a);
        return a.promise;
      },
    });
    let cancel = form.previewSoon({ projectId: "p1", prompt: "a" });
    await h.advance(PREVIEW_WAIT_MS - 1);
    assert.equal(h.sent("sessions.preview").length, 0);
    cancel();
    cancel = form.previewSoon({ projectId: "p1", prompt: "ab" });
    await h.advance(PREVIEW_WAIT_MS);
    assert.equal(h.sent("sessions.preview").length, 1, "the first one was dropped before it was asked");
    cancel();
    form.previewSoon({ projectId: "p1", prompt: "abc" });
    await h.advance(PREVIEW_WAIT_MS);
    answers[1]!.resolve({ command: "claude 'abc'" });
    answers[0]!.resolve({ command: "claude 'ab'", note: "too late" });
    await h.pump();
    assert.deepEqual(form.store.get().preview, { command: "claude 'abc'" });
  });

  test("starting: the draft and message go once started; a refusal is shown with its code and detail; nothing is sent while blocked or busy", async () => {
    let answer: unknown = { id: "s1", name: "s1", projectId: "p1", checkout: "", state: "starting" };
    const { h, form, storage } = await setup({ "sessions.start": () => answer });
    form.setPrompt("fix the tests", "p1");
    assert.equal(storage.get(draftKey("studio", "p1")), "fix the tests");
    form.set({ branch: "session-1", branches: ["session-1"] });
    await form.start(place(), () => {});
    assert.equal(h.sent("sessions.start").length, 0, "the branch exists");
    form.set({ branch: "" });
    const got: unknown[] = [];
    const first = form.start(place(), (raw) => got.push(raw));
    const second = form.start(place(), (raw) => got.push(raw));
    await h.pump();
    await Promise.all([first, second]);
    assert.equal(h.sent("sessions.start").length, 1, "one start while busy");
    assert.deepEqual(h.sent("sessions.start")[0]!.params, { projectId: "p1", checkout: "", prompt: "fix the tests", newBranch: "session-2", cols: 80, rows: 24 });
    assert.equal(got.length, 1);
    assert.deepEqual([form.store.get().prompt, storage.get(draftKey("studio", "p1")), form.store.get().busy], ["", undefined, false]);
    answer = { error: { code: "claude", message: "claude is not installed", detail: "sh: claude: not found" } };
    form.setPrompt("again", "p1");
    const third = form.start(place(), () => {});
    await h.pump();
    await third;
    assert.deepEqual(form.store.get().error, { code: "claude", message: "Claude is not installed", detail: "sh: claude: not found" });
    assert.equal(storage.get(draftKey("studio", "p1")), "again", "the draft stays when the start failed");
  });

  test("images: a refused one says why; each upload adds its path and the count of those on their way", async () => {
    const { form } = await setup();
    const file = (name: string) => ({ name, type: "image/png", size: 3 }) as unknown as File;
    form.attach([file("a.png"), file("notes.txt"), file("b.png")], "p1");
    assert.equal(form.store.get().uploading, 2);
    assert.equal(form.store.get().imageProblem, "notes.txt: only images");
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual([form.store.get().uploading, form.store.get().images.map((i) => i.path)], [0, ["/tmp/a.png", "/tmp/b.png"]]);
    form.removeImage("/tmp/a.png");
    assert.deepEqual(form.store.get().images.map((i) => i.name), ["b.png"]);
  });
});
