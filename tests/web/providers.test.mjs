// The Providers settings page in Debian's Chromium. Against the real host: an
// Anthropic-compatible service (the stand-in model endpoint) added through the
// form, with Save's reasons in their order and a save the host refuses, tested
// "Reachable", its models listed, its token sent to the server and never back;
// a local provider on the Ollama stand-in downloading its model with progress,
// then cancelled. Against a scripted host: every status line, the time left on
// the page's clock, and the pages of a watch-only window and an older host.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Model } from "./claudekit.mjs";
import { scriptedHost } from "./scripted.mjs";
import { DESK, PHONE, browserSuite, newPage, noBrowser, noClient, noHost, suiteHost, until } from "./support.mjs";

const suite = browserSuite();
const lookAt = suite.lookAt;
const standin = process.env.QM_OLLAMA_STANDIN ?? "";
const noStandin = standin === "" ? "the Ollama stand-in is not built (QM_OLLAMA_STANDIN)" : false;

// A folder holding "ollama" (the stand-in) and its scenario: a GPU, no models,
// and a download of 200 steps of 1000 bytes, 100 ms apart.
const ollamaDir = mkdtempSync(join(tmpdir(), "qm-web-ollama-"));
if (standin !== "") {
  symlinkSync(standin, join(ollamaDir, "ollama"));
  writeFileSync(
    join(ollamaDir, "scenario.json"),
    JSON.stringify({
      models: [],
      ps: [],
      gpu: ['time=2025 level=INFO source=types.go:130 msg="inference compute" id=0 library=metal name=Metal total="8.0 GiB" available="8.0 GiB"'],
      pull: { count: 200, delayMs: 100 },
    }),
  );
}
after(() => rmSync(ollamaDir, { recursive: true, force: true }));

const freePort = () =>
  new Promise((res) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });

async function providersPage(base, token) {
  const { context, page, errors } = await newPage(suite.browser);
  await page.goto(`${base}#token=${token}`);
  await page.waitForSelector('main.work[data-state="connected"]', { timeout: 30000 });
  await page.evaluate(() => globalThis.__quillmere.model.openSettings("providers"));
  await page.getByRole("searchbox", { name: "Search settings" }).waitFor({ timeout: 15000 });
  return { context, page, errors };
}

const saveWhy = async (dialog) => (await dialog.getByRole("button", { name: "Save" }).getAttribute("title")) ?? "";
const row = (page, name) => page.locator(".provider-table tbody tr", { has: page.locator("th", { hasText: new RegExp(`^${name}$`) }) });

describe("providers against the host", { skip: noHost || noBrowser || noClient || noStandin }, () => {
  const model = new Model();
  const h = suiteHost({ env: { PATH: `${ollamaDir}:${process.env.PATH}` } });
  before(async () => {
    model.models = ["qwen3-coder", "glm-4.6"];
    await model.start();
  });
  after(() => model.stop());

  test('"ollama" in the settings search finds Providers; a service added with Save\'s reasons in order, refused once, tested Reachable, its models listed, then removed', async () => {
    const { context, page, errors } = await providersPage(h.base, h.token);
    const search = page.getByRole("searchbox", { name: "Search settings" });
    await search.fill("ollama");
    const nav = page.getByRole("navigation", { name: "Settings" });
    assert.deepEqual(await nav.locator(".settings-page-link").allTextContents(), ["Providers"]);
    await search.fill("");

    const machine = await page.evaluate(() => globalThis.__quillmere.model.machine);
    const anthropic = row(page, "Anthropic");
    assert.equal(await anthropic.locator("td").first().textContent(), `Claude Code as it is set up on ${machine}`);
    assert.equal(await anthropic.getByRole("button").count(), 0, "the built-in provider has no actions");

    const add = page.getByRole("button", { name: "Add provider..." });
    assert.equal(await add.getAttribute("title"), "Choose a kind of provider");
    await page.getByRole("combobox", { name: "Add" }).selectOption({ label: "Anthropic-compatible service" });
    await add.click();
    const dialog = page.getByRole("dialog", { name: "Add Anthropic-compatible service" });
    await dialog.waitFor();
    const field = (name) => dialog.getByLabel(name, { exact: true });
    const token = dialog.getByLabel("Token", { exact: true });
    assert.equal(await token.getAttribute("type"), "password");
    assert.equal(await token.inputValue(), "");
    assert.equal(await dialog.getByRole("button", { name: "List the server's models" }).getAttribute("title"), "Save the provider first");

    // Each reason in turn, as the one before it is mended.
    await field("Name").fill("");
    await field("Other variables").fill("ANTHROPIC_AUTH_TOKEN=sk-nope");
    assert.equal(await saveWhy(dialog), "Name the provider");
    await field("Name").fill("Box");
    assert.equal(await saveWhy(dialog), "Name the model");
    await field("Model").fill("qwen3-coder");
    assert.equal(await saveWhy(dialog), "Give the server's address");
    await field("Address").fill(`${model.url}/v1`);
    assert.equal(await saveWhy(dialog), "Put the token in the Token field, not in ANTHROPIC_AUTH_TOKEN.");
    assert.equal(await dialog.locator(".field-error").textContent(), "Put the token in the Token field, not in ANTHROPIC_AUTH_TOKEN.");
    await field("Other variables").fill("API_TIMEOUT_MS=60000");
    assert.equal(await saveWhy(dialog), "");

    // The host refuses the address: the form stays with its sentence and what was typed.
    await token.fill("sk-box-secret-0123456789");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.getByText(/leave \/v1 off the address/i).waitFor();
    assert.equal(await field("Address").inputValue(), `${model.url}/v1`);
    assert.equal(await field("Model").inputValue(), "qwen3-coder");
    await lookAt(page, "providers-form", [["desk", DESK], ["phone", PHONE]]);

    await field("Address").fill(model.url);
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    const box = row(page, "Box");
    await box.waitFor();
    assert.equal(await box.locator("td").first().textContent(), `Anthropic-compatible service, ${model.url}, qwen3-coder`);
    // The token went to the host and is in neither the page nor the browser's storage.
    const seen = await page.evaluate(() => [document.documentElement.outerHTML, JSON.stringify(globalThis.__quillmere.model.services.named("providers").store.get().list), JSON.stringify({ ...localStorage }), JSON.stringify({ ...sessionStorage })].join(" "));
    assert.equal(seen.includes("sk-box-secret"), false);

    await box.getByRole("button", { name: "Test Box" }).click();
    await box.getByText("Reachable").waitFor();
    assert.ok(model.asked.some((r) => r.path === "/v1/models" && r.authorization === "Bearer sk-box-secret-0123456789"), "the test reached the server with the token");
    await lookAt(page, "providers", [["desk", DESK], ["phone", PHONE]]);

    // Editing: the kept token's hints, and the server's models.
    await box.getByRole("button", { name: "Edit Box" }).click();
    const edit = page.getByRole("dialog", { name: "Edit Box" });
    await edit.waitFor();
    const hint = (text) => edit.getByText(text, { exact: true });
    assert.equal(await edit.getByLabel("Token", { exact: true }).inputValue(), "", "the host never fills the token");
    await hint("A token is kept. Leave this empty to keep it.").waitFor();
    await edit.getByRole("button", { name: "Remove the kept token" }).click();
    await edit.getByRole("button", { name: "The token will be removed" }).waitFor();
    await edit.getByRole("textbox", { name: "Address", exact: true }).fill(model.url.replace("127.0.0.1", "localhost"));
    await hint("The address or the other variables changed, so the kept token is removed. Enter it again to keep using it.").waitFor();
    assert.equal(await edit.getByRole("button", { name: "The token will be removed" }).count(), 0);
    await edit.getByRole("textbox", { name: "Address", exact: true }).fill(model.url);
    await hint("A token is kept. Leave this empty to keep it.").waitFor();
    await edit.getByRole("button", { name: "List the server's models" }).click();
    await edit.getByText("2 offered as you type").waitFor();
    assert.deepEqual((await edit.locator("datalist option").evaluateAll((os) => os.map((o) => o.value))).sort(), ["glm-4.6", "qwen3-coder"]);
    await edit.getByRole("button", { name: "Cancel" }).click();

    // A project's new sessions on it: the project page chooses it, and the host keeps it from removal.
    const dir = join(h.host.home, "work", "shop");
    mkdirSync(dir, { recursive: true });
    const project = await page.evaluate((d) => globalThis.__quillmere.model.openProject(d), dir);
    await until(page, (id) => globalThis.__quillmere.model.store.get().projectId === id, project.id, "the project entered");
    await page.evaluate(() => globalThis.__quillmere.model.openSettings("project"));
    const choice = page.getByRole("combobox", { name: "Provider for new sessions" });
    assert.deepEqual(await choice.locator("option").allTextContents(), ["Anthropic", "Box"]);
    await choice.selectOption({ label: "Box" });
    await page.getByText("New sessions run the model Box is set to, unless a session names another.").waitFor();
    assert.equal(await page.getByRole("combobox", { name: "Model for new sessions" }).count(), 0);
    const boxId = (await page.evaluate(() => globalThis.__quillmere.model.services.named("providers").store.get().list)).providers.find((p) => p.name === "Box").id;
    assert.equal(await page.evaluate(() => globalThis.__quillmere.model.project.provider), boxId);

    await page.evaluate(() => globalThis.__quillmere.model.openSettings("providers"));
    await box.getByRole("button", { name: "Remove Box" }).click();
    const confirm = page.getByRole("dialog", { name: "Remove Box?" });
    await confirm.getByText("Sessions running on it keep running.").waitFor();
    await confirm.getByRole("button", { name: "Remove" }).click();
    await confirm.locator(".field-error").waitFor();
    assert.equal(await confirm.locator(".field-error").textContent(), "Box is used by the project shop. Choose another provider for it first");
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await page.evaluate(() => globalThis.__quillmere.model.openSettings("project"));
    await choice.selectOption({ label: "Anthropic" });
    await page.getByRole("combobox", { name: "Model for new sessions" }).waitFor();
    await page.evaluate(() => globalThis.__quillmere.model.openSettings("providers"));
    await box.getByRole("button", { name: "Remove Box" }).click();
    await confirm.getByRole("button", { name: "Remove" }).click();
    await box.waitFor({ state: "detached" });
    const list = await page.evaluate(() => globalThis.__quillmere.model.host.call("providers.list", {}));
    assert.deepEqual(list.providers.map((p) => p.name), ["Anthropic"]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a local provider downloads its model with progress, and the download is cancelled", async () => {
    const { context, page, errors } = await providersPage(h.base, h.token);
    await page.getByRole("combobox", { name: "Add" }).selectOption({ label: "Local (Ollama)" });
    await page.getByRole("button", { name: "Add provider..." }).click();
    const dialog = page.getByRole("dialog", { name: "Add Local (Ollama)" });
    await dialog.waitFor();
    const field = (name) => dialog.getByLabel(name, { exact: true });
    assert.equal(await dialog.getByRole("combobox", { name: "KV cache type" }).inputValue(), "q8_0");
    await field("Model").fill("qwen3:0.6b");
    await field("Port").fill("");
    assert.equal(await saveWhy(dialog), "Context length, parallel requests and port are whole numbers");
    await field("Port").fill(String(await freePort()));
    await dialog.getByText(/ Quillmere's Ollama server starts again with its new settings once none of its sessions are running\.$/).waitFor();
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });

    const local = row(page, "Local \\(Ollama\\)");
    await local.getByRole("button", { name: "Download model qwen3:0.6b for Local (Ollama)" }).click();
    const status = local.locator(".provider-status");
    await until(page, () => /^Downloading the model: \d+ KB of 200 KB$/.test(document.querySelector(".provider-status")?.textContent ?? ""), undefined, "the download's progress").catch(async (e) => {
      throw new Error(`${e.message}: ${await local.textContent()}`);
    });
    const cancel = local.getByRole("button", { name: "Cancel download of qwen3:0.6b" });
    assert.match(await local.locator(".setting-table-actions .is-busy").textContent(), /^Downloading\.\.\./);
    await lookAt(page, "providers-downloading", [["desk", DESK], ["phone", PHONE]]);
    await cancel.click();
    await until(page, () => document.querySelector(".provider-status")?.textContent?.startsWith("Not running: The download of qwen3:0.6b was cancelled."), undefined, "the cancelled status");
    assert.match(await status.textContent(), /What came down is kept, so downloading it again goes on from there\.$/);
    const again = local.getByRole("button", { name: "Download model qwen3:0.6b for Local (Ollama)" });
    assert.match(await again.getAttribute("class"), /btn-primary/, "downloading again is the thing to do");
    assert.equal(await cancel.count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});


describe("providers against a scripted host", { skip: noBrowser || noClient }, () => {
  let host;
  const local = { id: "p1", name: "Workstation", kind: "ollama", model: "qwen3-coder:30b", contextLength: 65536, parallel: 1, port: 11435, idleTimeout: "10m" };
  const list = {
    providers: [{ id: "anthropic", name: "Anthropic", kind: "anthropic" }, local],
    presets: [],
  };
  before(async () => {
    host = await scriptedHost({
      "providers.list": () => list,
      "providers.status": () => ({ id: "p1", state: "stopped" }),
    });
  });
  after(() => host?.close());

  test("every status line, the time left on the page's clock, and a download that starts over", async () => {
    const { context, page, errors } = await newPage(suite.browser);
    await page.clock.install();
    await page.goto(`${host.base}#token=t`);
    await page.waitForSelector('main.work[data-state="connected"]');
    await page.evaluate(() => globalThis.__quillmere.model.openSettings("providers"));
    const line = page.locator(".provider-status");
    const says = (text) => until(page, (t) => document.querySelector(".provider-status")?.textContent === t, text, `"${text}"`);
    await says("Stopped. It starts with the first session.");
    const states = [
      [{ state: "starting" }, "Starting Ollama..."],
      [{ state: "downloading" }, "Downloading the model..."],
      [{ state: "loading", warning: "It may not fit in GPU memory." }, "Loading the model into GPU memory... It may not fit in GPU memory."],
      [{ state: "ready", vram: 21_400_000_000 }, "Ready, using 21.4 GB of GPU memory"],
      [{ state: "ready", reason: "The download of qwen3-coder:30b failed: connection reset." }, "Ready. The download of qwen3-coder:30b failed: connection reset."],
      [{ state: "refused", code: "oom" }, "Not running: it stopped"],
      // Another provider's status is not this one's.
      [{ id: "p2", state: "ready" }, "Not running: it stopped"],
    ];
    for (const [st, text] of states) {
      host.event("provider.status", { id: "p1", ...st });
      await says(text);
    }
    const download = page.getByRole("button", { name: "Download model qwen3-coder:30b for Workstation" });
    host.event("provider.status", { id: "p1", state: "refused", code: "not_installed", reason: "Ollama is not installed on this machine. Get it from ollama.com" });
    await says("Not running: Ollama is not installed on this machine. Get it from ollama.com");
    assert.equal(await line.getByRole("link", { name: "ollama.com" }).getAttribute("href"), "https://ollama.com");
    assert.equal(await download.getAttribute("title"), "Install Ollama from ollama.com first");
    host.event("provider.status", { id: "p1", state: "refused", code: "model_missing", reason: "qwen3-coder:30b is not downloaded." });
    await says("Not running: qwen3-coder:30b is not downloaded.");
    assert.match(await download.getAttribute("class"), /btn-primary/);

    // A download of 1 GB: no time left for its first 10 s, then from its first sample.
    const dl = (completed) => host.event("provider.status", { id: "p1", state: "downloading", completed, total: 1_000_000_000 });
    dl(0);
    await says("Downloading the model: 0 bytes of 1.0 GB");
    await page.clock.fastForward(9000);
    dl(50_000_000);
    await says("Downloading the model: 50.0 MB of 1.0 GB");
    await page.clock.fastForward(11_000);
    dl(100_000_000);
    // 100 MB in 20 s: 900 MB take 180 s more.
    await says("Downloading the model: 100.0 MB of 1.0 GB, about 3 minutes left");
    await page.clock.fastForward(1000);
    await says("Downloading the model: 100.0 MB of 1.0 GB, about 3 minutes left");
    await lookAt(page, "providers-time-left", [["desk", DESK]]);
    // It starts over: fewer bytes renew the sample.
    dl(10_000_000);
    await says("Downloading the model: 10.0 MB of 1.0 GB");
    await page.clock.fastForward(30_000);
    dl(990_000_000);
    await says("Downloading the model: 990.0 MB of 1.0 GB, about a minute left");
    assert.equal(await page.getByRole("button", { name: "Cancel download of qwen3-coder:30b" }).count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a watch-only window and an older host see only why the page is empty", async () => {
    for (const [hello, text] of [
      [{ role: "watch" }, "Only an Owner device can do this."],
      [{ minor: 1 }, "Update Quillmere on studio to run sessions on another provider."],
    ]) {
      const was = host.hello;
      host.hello = { ...was, ...hello };
      const { context, page, errors } = await newPage(suite.browser);
      await page.goto(`${host.base}#token=t`);
      await page.waitForSelector('main.work[data-state="connected"]');
      await page.evaluate(() => globalThis.__quillmere.model.openSettings("providers"));
      await page.locator(".settings-body .setting-intro", { hasText: text }).waitFor();
      assert.equal(await page.locator(".provider-table").count(), 0);
      host.hello = was;
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
});
