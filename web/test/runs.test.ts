import assert from "node:assert/strict";
import { test } from "node:test";
import type { AppModel } from "../src/app/model";
import { NOTHING_RAN, RUN_GONE, Runs, changedSince } from "../src/runs/model";
import { AppHost } from "./apphost";
import { commandHint, extras, goProgram, mainFiles, makeTargets, packageScripts, parseEnv, settle, testKind, whyNotCoverage, whyNotDebug } from "../src/runs/commands";

test("which commands the test runner, coverage and the debugger take", () => {
  const cases: [string, string | undefined, boolean, boolean][] = [
    // command, test kind, coverage, debuggable
    ["  go test ./...", "go", true, true],
    ["go testing", undefined, false, false],
    ["go run .", undefined, false, true],
    ["pytest -x", "pytest", false, false],
    ["python3 -m pytest tests", "pytest", false, false],
    ["python -m http.server", undefined, false, false],
    ["node --enable-source-maps --test a.test.mjs", "node", false, true],
    ["node --test-name-pattern x a.mjs", undefined, false, true],
    ["npx vitest run", "vitest", true, true],
    ["npm exec -- vitest", "vitest", true, true],
    ["pnpm exec vitest --coverage", "vitest", true, true],
    ["vitest bench", undefined, false, false],
    ["yarn vitest list", undefined, false, true],
    ["make test", undefined, false, false],
  ];
  for (const [cmd, kind, cover, debug] of cases) {
    assert.equal(testKind(cmd), kind, cmd);
    assert.equal(whyNotCoverage(cmd) === undefined, cover, cmd);
    assert.equal(whyNotDebug(cmd, "") === undefined, debug, cmd);
  }
  assert.equal(whyNotDebug("node a.js", "js-debug is not installed."), "js-debug is not installed.");
});

test("the editor's hint names what else the command can do and why not", () => {
  assert.equal(commandHint("go test ./...", ""), "It can also run in the test runner, and be debugged.");
  assert.equal(commandHint("pytest", ""), "It can also run in the test runner. Only go run, go test or a node, npm, npx, pnpm, yarn, tsx or ts-node command can be debugged.");
  assert.equal(commandHint("go run .", ""), "It can be debugged. Only a go test, node --test, vitest or pytest command runs in the test runner.");
  assert.match(commandHint("make", ""), /^It runs in a terminal\. Only go run.* can be debugged\. Only a go test.* test runner\.$/);
});

test("environment text: blank lines skipped, bad lines and names set twice refused", () => {
  assert.deepEqual(parseEnv("A=1\n\n  \nB_2=x=y\n_C="), { env: [{ name: "A", value: "1" }, { name: "B_2", value: "x=y" }, { name: "_C", value: "" }] });
  assert.deepEqual(parseEnv("A=1\n2B=3"), { error: "Line 2 is not NAME=value" });
  assert.deepEqual(parseEnv("just text"), { error: "Line 1 is not NAME=value" });
  assert.deepEqual(parseEnv("PORT=1\nHOST=h\nPORT=2"), { error: "PORT is set twice" });
  assert.equal(extras({ id: "a", name: "a", command: "x", envFile: ".env", env: [{ name: "A", value: "1" }] }), "env file .env, 1 variable");
  assert.equal(extras({ id: "a", name: "a", command: "x", env: [] }), "");
});

test("package.json scripts: plain test runs as their body, others through the lock file's manager", () => {
  const pkg = JSON.stringify({
    scripts: {
      test: "vitest run",
      check: "tsc && vitest run",
      precheck: "echo before",
      postcheck: "echo after",
      unit: "node --test test/",
      gotest: "go test ./...",
      install: "node setup.js",
      "bad name": "x",
      "lint:fix": "eslint --fix .",
    },
  });
  const yarn = packageScripts(pkg, "yarn", "");
  const by = new Map(yarn.map((f) => [f.name, f]));
  assert.deepEqual([...by.keys()], ["test", "check", "precheck", "postcheck", "unit", "gotest", "lint:fix"]);
  assert.equal(by.get("test")!.command, "npx vitest run");
  assert.equal(by.get("check")!.command, "yarn run check");
  assert.deepEqual(by.get("check")!.with, ["With precheck: echo before", "With postcheck: echo after"]);
  assert.equal(by.get("unit")!.command, "node --test test/");
  assert.equal(by.get("gotest")!.command, "yarn run gotest");
  assert.deepEqual(packageScripts(pkg, "pnpm", "web").find((f) => f.name === "check")!.with, [], "pnpm runs no pre and post scripts");
  assert.deepEqual(packageScripts("{not json", "npm", ""), []);
});

test("Makefile targets: ordinary rules only, each once, recipe of three lines at most", () => {
  const mk = ["CC := gcc", "all: build", "\tgo build ./...", "\tgo vet ./...", "\tstrip x", "\tmore", "clean::", "\trm -rf out", "x := 1", "all: again", ".PHONY: all", "run-dev:", "# build:", "test.v2 : deps"].join("\n");
  assert.deepEqual(
    makeTargets(mk, "").map((f) => [f.name, f.command, f.shown]),
    [
      ["all", "make all", "go build ./...; go vet ./...; strip x"],
      ["run-dev", "make run-dev", "run-dev:"],
      ["test.v2", "make test.v2", "test.v2 : deps"],
    ],
  );
  const many = Array.from({ length: 60 }, (_, i) => `t${i}:`).join("\n");
  assert.equal(makeTargets(many, "").length, 50);
});

test("Go programs: main.go files outside vendored folders that declare package main and func main", () => {
  assert.deepEqual(mainFiles(["main.go", "cmd/a/main.go", "vendor/x/main.go", "a/testdata/main.go", "node_modules/m/main.go", "notmain.go"]), ["main.go", "cmd/a/main.go"]);
  assert.equal(goProgram("package main\n\nfunc main() {}\n", "main.go")!.name, "go run");
  const sub = goProgram("package main\nfunc main() {\n}", "cmd/server/main.go")!;
  assert.deepEqual([sub.name, sub.command, sub.folder], ["server", "go run .", "cmd/server"]);
  assert.equal(goProgram("package lib\nfunc main() {}", "main.go"), undefined);
  assert.equal(goProgram("package main\nfunc helper() {}", "main.go"), undefined);
  const settled = settle([sub, goProgram("package main\nfunc main() {}", "main.go")!], [{ id: "1", name: "top", command: "go run .", folder: "" }]);
  assert.deepEqual(settled.map((f) => f.name), ["server (cmd/server)"], "what a configuration runs already is left out");
});

test("running again: nothing yet, a configuration gone or changed, else the same one in its terminal's place", async () => {
  let runs = [{ id: "a", name: "serve", command: "go run ." }];
  const started: unknown[] = [];
  const h = new AppHost({
    "runs.list": () => ({ runs }),
    "files.tree": () => ({ entries: [], truncated: false }),
    "files.names": () => ({ paths: [], truncated: false }),
    "runs.start": (p) => {
      started.push(p);
      return { id: `t${started.length}`, title: "serve", cols: 80, rows: 8 };
    },
  });
  await h.connect();
  h.model.store.set({ projectId: "p" });
  const shown: string[] = [];
  h.model.desk = () => ({ showPane: (p: string) => shown.push(p) }) as unknown as ReturnType<AppModel["desk"]>;
  const r = h.model.services.get(Runs);
  const pumped = async <T>(p: Promise<T>): Promise<T> => {
    await h.pump();
    return p;
  };
  const said = async () => {
    await h.timers.advance(200);
    return h.model.announcer.current;
  };
  await r.rerun();
  assert.equal(await said(), NOTHING_RAN);
  await pumped(r.load());
  await pumped(r.start(runs[0]!));
  assert.deepEqual(h.model.store.get().dockTerms, ["t1"]);
  await pumped(r.rerun());
  assert.deepEqual(h.model.store.get().dockTerms, ["t2"], "the new terminal takes the old one's place");
  assert.equal((started[1] as { replace?: string }).replace, "t1");
  runs = [{ id: "a", name: "serve", command: "go run ./cmd" }];
  await pumped(r.load());
  await pumped(r.rerun());
  assert.equal(await said(), changedSince("serve"));
  runs = [];
  await pumped(r.load());
  await pumped(r.rerun());
  assert.equal(await said(), RUN_GONE);
  assert.ok(shown.includes("runs"));
});
