// The web client in Debian's Chromium, driven by playwright-core.
//
// Against the real host program (QM_HOST_BIN): the page with the token in its
// address drops the fragment, greets and shows connected; a wrong token shows the
// unauthorized state; a stopped host makes the page back off; an answer asked for
// twice comes back as "same" or a patch and the page's copy matches.
// Those skip, saying so, while the host program is not built. The first test needs
// only the built client: the page loads under the host's content policy.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { CSP, dist, launch, newPage as openPage, noBrowser, noClient, noHost, startHost } from "./support.mjs";

let browser;
before(async () => {
  if (noBrowser || noClient) return;
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const newPage = () => openPage(browser);

const stateOf = (page) => page.locator("main[data-state]").getAttribute("data-state");
const waitState = (page, kind) => page.waitForSelector(`main[data-state="${kind}"]`, { timeout: 30000 });

// ---- without the host: the built page under the host's policy ----

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml", ".png": "image/png", ".webmanifest": "application/manifest+json" };

function pageServer() {
  return new Promise((res) => {
    const srv = createServer((req, out) => {
      const name = req.url === "/" ? "index.html" : decodeURIComponent(req.url.slice(1).split("?")[0]);
      const path = join(dist, name);
      out.setHeader("Content-Security-Policy", CSP);
      if (name.includes("..") || !existsSync(path)) {
        out.writeHead(404).end();
        return;
      }
      out.writeHead(200, { "Content-Type": TYPES[extname(name)] ?? "application/octet-stream" });
      out.end(req.method === "HEAD" ? undefined : readFileSync(path));
    });
    srv.listen(0, "127.0.0.1", () => res(srv));
  });
}

test("the page loads under the content policy; with no host behind /ws it says unauthorized",
  { skip: noBrowser || noClient }, async () => {
    const srv = await pageServer();
    try {
      const { context, page, errors } = await newPage();
      await page.goto(`http://127.0.0.1:${srv.address().port}/#token=abc`);
      await waitState(page, "unauthorized");
      assert.equal(new URL(page.url()).hash, "", "the token left the address");
      assert.equal(await page.evaluate(() => sessionStorage.getItem("quillmere.token")), "abc");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      srv.close();
    }
  });

// ---- against the host ----

describe("against the host", { skip: noHost || noBrowser || noClient }, () => {
  let host;
  let base;
  let token;
  before(async () => {
    host = startHost();
    ({ base, token } = await host.ready);
  });
  after(async () => {
    await host?.stop();
    host?.cleanup();
  });

  test("the token in the address connects and leaves the address", async () => {
    const { context, page, errors } = await newPage();
    const sockets = [];
    page.on("websocket", (ws) => sockets.push(ws.url()));
    await page.goto(`${base}#token=${token}`);
    await waitState(page, "connected");
    assert.equal(new URL(page.url()).hash, "");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("quillmere.token")), token);
    assert.deepEqual(sockets, [`${base.replace("http:", "ws:")}ws`]);
    const hello = await page.evaluate(() => globalThis.__quillmereLink.state.hello);
    assert.equal(hello.major, 1);
    assert.equal(hello.role, "owner");
    // A reload keeps the token in the tab.
    await page.reload();
    await waitState(page, "connected");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a wrong token shows unauthorized; none at all opens no socket", async () => {
    const { context, page } = await newPage();
    await page.goto(`${base}#token=not-the-token`);
    await waitState(page, "unauthorized");
    await context.close();

    const fresh = await newPage();
    let sockets = 0;
    fresh.page.on("websocket", () => sockets++);
    await fresh.page.goto(base);
    await waitState(fresh.page, "unauthorized");
    assert.equal(sockets, 0);
    await fresh.context.close();
  });

  test("an answer asked for twice comes back as same or a patch, and the copies match", async (t) => {
    const { context, page } = await newPage();
    // The page makes calls of its own meanwhile (live templates read again on
    // "templates.changed"), so answers are matched to the method asked by id.
    const answers = [];
    const methodOf = new Map();
    const frame = (f) => {
      if (typeof f.payload === "string" || f.payload[0] !== 1) return undefined;
      try {
        return JSON.parse(f.payload.subarray(5).toString("utf8"));
      } catch {
        return undefined;
      }
    };
    page.on("websocket", (ws) => {
      ws.on("framereceived", (f) => {
        const a = frame(f);
        if (a !== undefined) answers.push(a);
      });
      ws.on("framesent", (f) => {
        const r = frame(f);
        if (r?.method !== undefined) methodOf.set(r.id, r.method);
      });
    });
    const answersTo = (method, from = 0) => answers.slice(from).filter((a) => methodOf.get(a.id) === method);
    await page.goto(`${base}#token=${token}`);
    await waitState(page, "connected");
    // A live template with a long body makes the template list large enough to
    // carry a digest.
    const big = { abbr: "big", body: "x".repeat(2000) };
    await page.evaluate((t) => globalThis.__quillmereLink.call("templates.set", { templates: [t] }), big);
    // The first of these whose answer is large enough to carry a digest.
    const candidates = [["settings.get", {}], ["projects.list", {}], ["sessions.list", {}], ["app.whatsNew", {}],
      ["templates.list", {}], ["keys.list", {}]];
    let picked;
    for (const [method, params] of candidates) {
      const before = answers.length;
      const ok = await page.evaluate(([m, p]) => globalThis.__quillmereLink.call(m, p).then(() => true, () => false), [method, params]);
      if (ok && answersTo(method, before).some((a) => typeof a.digest === "string" && (a.result !== undefined || a.same === true))) {
        picked = [method, params];
        break;
      }
    }
    if (!picked) {
      t.skip("no method of this host answers with 1 KiB or more yet");
      await context.close();
      return;
    }
    const both = await page.evaluate(async ([m, p]) => {
      const link = globalThis.__quillmereLink;
      const a = await link.call(m, p);
      const b = await link.call(m, p);
      return [JSON.stringify(a), JSON.stringify(b)];
    }, picked);
    const last = answersTo(picked[0]).at(-1);
    assert.ok(last.same === true || last.patch !== undefined, `the second answer was sent whole: ${JSON.stringify(last).slice(0, 200)}`);
    assert.equal(both[0], both[1]);

    // A small change to the large list comes back as a patch of the page's copy.
    const small = { abbr: "small", language: "go", body: "fmt.Println()" };
    await page.evaluate(() => globalThis.__quillmereLink.call("templates.list", {}));
    // The page's own read after "templates.changed" may take the patch before the test's call does.
    const count = answers.length;
    await page.evaluate((ts) => globalThis.__quillmereLink.call("templates.set", { templates: ts }), [big, small]);
    const changed = await page.evaluate(() => globalThis.__quillmereLink.call("templates.list", {}));
    const sent = answersTo("templates.list", count);
    assert.ok(sent.some((a) => a.patch !== undefined), `the changed list was not sent as a patch: ${JSON.stringify(sent).slice(0, 200)}`);
    assert.deepEqual(changed.templates, [big, small]);
    await context.close();
  });

  test("a stopped host makes the page back off, longer each time", async () => {
    const { context, page } = await newPage();
    await page.goto(`${base}#token=${token}`);
    await waitState(page, "connected");
    await page.evaluate(() => {
      globalThis.__states = [];
      globalThis.__quillmereLink.watchState((s) => {
        if (s.kind === "disconnected") globalThis.__states.push(s);
      });
    });
    await host.stop();
    await page.waitForFunction(() => globalThis.__states.length >= 4, null, { timeout: 60000 });
    const states = await page.evaluate(() => globalThis.__states);
    assert.deepEqual(states.slice(0, 4).map((s) => s.attempt), [1, 2, 3, 4]);
    assert.ok(states.every((s) => typeof s.lastSeen === "number"));
    // Each retry starts only once the one before was due, so the planned times are
    // at least the next delay apart (0.5 s, 1 s, 2 s).
    for (const [i, d] of [[1, 500], [2, 1000], [3, 2000]])
      assert.ok(states[i].retryAt - states[i - 1].retryAt >= d, `attempt ${i + 1} came too soon`);
    assert.equal(await stateOf(page), "disconnected");
    await context.close();
  });
});
