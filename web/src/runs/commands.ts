// What a run configuration's command can do (a terminal, the test runner,
// coverage, the debugger), its environment text, and the commands found in a
// folder's package.json, Makefile and Go programs.

import type { EnvVar, RunConfig } from "../proto.gen";

const words = (command: string): string[] => command.trim().split(/\s+/).filter((w) => w !== "");

const NOT_VITEST_RUNS = new Set(["bench", "related", "list", "typecheck", "init"]);
const VITEST_LEADS = [["npx"], ["bunx"], ["pnpm", "exec"], ["pnpm"], ["yarn", "exec"], ["yarn"], ["npm", "exec", "--"], ["npm", "exec"]];

function isVitest(w: string[]): boolean {
  let at = 0;
  for (const lead of VITEST_LEADS) {
    if (lead.every((x, i) => w[i] === x)) {
      at = lead.length;
      break;
    }
  }
  return w[at] === "vitest" && !NOT_VITEST_RUNS.has(w[at + 1] ?? "");
}

export type TestKind = "go" | "node" | "vitest" | "pytest";

// Which test runner reads the command's output, or undefined when none does.
export function testKind(command: string): TestKind | undefined {
  const w = words(command);
  if (w[0] === "go" && w[1] === "test") return "go";
  if (w[0] === "pytest") return "pytest";
  if ((w[0] === "python" || w[0] === "python3" || w[0] === "py") && w[1] === "-m" && w[2] === "pytest") return "pytest";
  if (w[0] === "node" && w.slice(1).includes("--test")) return "node";
  if (isVitest(w)) return "vitest";
  return undefined;
}

export const NOT_TESTS = "Only a go test, node --test, vitest or pytest command runs in the test runner.";
export const NOT_COVERAGE = "Coverage runs for go test and vitest configurations.";
export const NOT_DEBUG = "Only go run, go test or a node, npm, npx, pnpm, yarn, tsx or ts-node command can be debugged.";

export function whyNotTests(command: string): string | undefined {
  return testKind(command) === undefined ? NOT_TESTS : undefined;
}

export function whyNotCoverage(command: string): string | undefined {
  const k = testKind(command);
  return k === "go" || k === "vitest" ? undefined : NOT_COVERAGE;
}

const JS_LEADS = new Set(["node", "npm", "npx", "pnpm", "yarn", "tsx", "ts-node"]);

// noJSDebug: the host's reason Node.js programs cannot be debugged here ("" when they can).
export function whyNotDebug(command: string, noJSDebug: string): string | undefined {
  const w = words(command);
  if (w[0] === "go" && (w[1] === "run" || w[1] === "test")) return undefined;
  if (JS_LEADS.has(w[0] ?? "")) return noJSDebug !== "" ? noJSDebug : undefined;
  return NOT_DEBUG;
}

// The line under the editor's command field.
export function commandHint(command: string, noJSDebug: string): string {
  const debug = whyNotDebug(command, noJSDebug);
  const tests = whyNotTests(command);
  if (debug === undefined && tests === undefined) return "It can also run in the test runner, and be debugged.";
  if (tests === undefined) return `It can also run in the test runner. ${debug}`;
  if (debug === undefined) return `It can be debugged. ${tests}`;
  return `It runs in a terminal. ${debug} ${tests}`;
}

// ---- the environment text ----

const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

export function parseEnv(text: string): { env: EnvVar[] } | { error: string } {
  const env: EnvVar[] = [];
  const seen = new Set<string>();
  const lines = text.split(/\r?\n/);
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    if (line.trim() === "") continue;
    const eq = line.indexOf("=");
    const name = eq < 0 ? "" : line.slice(0, eq).trim();
    if (!ENV_NAME.test(name)) return { error: `Line ${i + 1} is not NAME=value` };
    if (seen.has(name)) return { error: `${name} is set twice` };
    seen.add(name);
    env.push({ name, value: line.slice(eq + 1) });
  }
  return { env };
}

export const envText = (env: readonly EnvVar[] | undefined): string => (env ?? []).map((v) => `${v.name}=${v.value}`).join("\n");

const count = (n: number, one: string, many: string): string => `${n} ${n === 1 ? one : many}`;

// "env file .env, 2 variables", each part only when present.
export function extras(run: RunConfig): string {
  const parts: string[] = [];
  if ((run.envFile ?? "") !== "") parts.push(`env file ${run.envFile}`);
  const n = run.env?.length ?? 0;
  if (n > 0) parts.push(count(n, "variable", "variables"));
  return parts.join(", ");
}

// ---- found commands ----

export interface Found {
  kind: "script" | "target" | "program";
  name: string;
  command: string;
  folder: string; // from the top of the project
  shown: string; // the script's body, the recipe, or the file
  with: string[]; // "With prebuild: ..." lines
}

export const FILE_CAP = 256 * 1024;
const MAKE_CAP = 50;
export const MAIN_CAP = 30;

const LIFECYCLE = new Set(["preinstall", "install", "postinstall", "prepare", "prepublish", "prepublishOnly", "prepack", "postpack", "preversion", "version", "postversion"]);
const SCRIPT_NAME = /^[A-Za-z0-9_:.@/-]+$/;
const SHELL_CHARS = /[|&;<>$`(){}*?[\]~\\'"\n]/;

// The package manager a folder uses, by its lock file.
export function packageManager(files: ReadonlySet<string>): string {
  if (files.has("pnpm-lock.yaml")) return "pnpm";
  if (files.has("yarn.lock")) return "yarn";
  if (files.has("bun.lockb") || files.has("bun.lock")) return "bun";
  return "npm";
}

export function packageScripts(text: string, manager: string, folder: string): Found[] {
  let scripts: unknown;
  try {
    scripts = (JSON.parse(text) as { scripts?: unknown } | null)?.scripts;
  } catch {
    return [];
  }
  if (typeof scripts !== "object" || scripts === null || Array.isArray(scripts)) return [];
  const all = scripts as Record<string, unknown>;
  const out: Found[] = [];
  for (const [name, body] of Object.entries(all)) {
    if (typeof body !== "string" || LIFECYCLE.has(name) || !SCRIPT_NAME.test(name)) continue;
    const plain = !SHELL_CHARS.test(body) && words(body)[0] !== "go" && testKind(body) !== undefined;
    const trimmed = body.trim();
    const command = plain ? (words(trimmed)[0] === "vitest" ? `npx ${trimmed}` : trimmed) : `${manager} run ${name}`;
    const withs: string[] = [];
    if (manager !== "pnpm") {
      for (const hook of [`pre${name}`, `post${name}`]) {
        const b = all[hook];
        if (typeof b === "string") withs.push(`With ${hook}: ${b}`);
      }
    }
    out.push({ kind: "script", name, command, folder, shown: body, with: withs });
  }
  return out;
}

const TARGET = /^([A-Za-z0-9][A-Za-z0-9_.-]*)\s*:(?![:=])/;

export function makeTargets(text: string, folder: string): Found[] {
  const lines = text.split(/\r?\n/);
  const out: Found[] = [];
  const seen = new Set<string>();
  for (let i = 0; i < lines.length && out.length < MAKE_CAP; i++) {
    const m = TARGET.exec(lines[i]!);
    if (m === null || seen.has(m[1]!)) continue;
    seen.add(m[1]!);
    const recipe: string[] = [];
    for (let j = i + 1; j < lines.length && lines[j]!.startsWith("\t") && recipe.length < 3; j++) recipe.push(lines[j]!.trim());
    out.push({ kind: "target", name: m[1]!, command: `make ${m[1]}`, folder, shown: recipe.length > 0 ? recipe.join("; ") : lines[i]!.trim(), with: [] });
  }
  return out;
}

export const MAKEFILES = ["GNUmakefile", "makefile", "Makefile"];

// The main.go files worth reading among a checkout's file names.
export function mainFiles(paths: readonly string[]): string[] {
  const skip = (p: string) => p.split("/").slice(0, -1).some((s) => s === "vendor" || s === "node_modules" || s === "testdata");
  return paths.filter((p) => (p === "main.go" || p.endsWith("/main.go")) && !skip(p)).slice(0, MAIN_CAP);
}

// A main.go at `path` (from the top of the project) that is a program, or undefined.
export function goProgram(text: string, path: string): Found | undefined {
  if (!/^package main\b/m.test(text) || !/^func main\(\)/m.test(text)) return undefined;
  const folder = path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "";
  const name = folder === "" ? "go run" : folder.slice(folder.lastIndexOf("/") + 1);
  return { kind: "program", name, command: "go run .", folder, shown: path, with: [] };
}

const sameFolder = (a: string | undefined, b: string) => (a ?? "").replace(/^\.\/?|\/+$/g, "") === b.replace(/^\.\/?|\/+$/g, "");

// Leaves out what a configuration already runs, and names entries of a subfolder by it.
export function settle(found: readonly Found[], runs: readonly RunConfig[]): Found[] {
  return found
    .filter((f) => !runs.some((r) => r.command.trim() === f.command && sameFolder(r.folder, f.folder)))
    .map((f) => (f.folder === "" ? f : { ...f, name: `${f.name} (${f.folder})` }));
}
