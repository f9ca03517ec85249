// The new session form's choices and rules: permission modes, models and
// efforts, the branch name check and the default branch.

export const PERMISSION_MODES: [string, string, string][] = [
  ["", "Your setting (recommended)", "Starts as your Claude Code settings say. With nothing set there, Claude asks you before edits and commands they do not already allow."],
  ["default", "Ask first (default)", "Asks you before edits and commands your settings do not already allow."],
  ["acceptEdits", "Accept edits (acceptEdits)", "Edits files without asking, and asks before commands your settings do not already allow."],
  ["plan", "Plan first (plan)", "Reads and plans, and changes nothing until you accept the plan."],
  ["auto", "Automatic check (auto)", "A model checks each action that would ask you, and allows or blocks it in your place."],
  ["dontAsk", "Don't ask (dontAsk)", "Uses only what your settings allow, and refuses the rest without asking."],
];
export const MODELS: [string, string][] = [
  ["", "Claude's own default"],
  ["opus", "opus"],
  ["sonnet", "sonnet"],
  ["haiku", "haiku"],
];
export const EFFORTS: [string, string][] = [
  ["", "Your setting"],
  ["low", "low"],
  ["medium", "medium"],
  ["high", "high"],
  ["xhigh", "xhigh"],
  ["max", "max"],
];
export const SETUP_PAGE = "https://docs.claude.com/en/docs/claude-code/setup";

// Why git would refuse a branch name, or undefined when it takes it.
export function branchProblem(name: string, existing: readonly string[]): string | undefined {
  if (name === "") return "Name the branch";
  if (existing.includes(name)) return "A branch with this name already exists";
  const bad =
    /[\u0000-\u0020~^:?*[\\\u007f]/.test(name) ||
    /\.\.|@\{|\/\//.test(name) ||
    /^[-/.]/.test(name) ||
    /[/.]$/.test(name) ||
    name.split("/").some((c) => c.endsWith(".lock")) ||
    name.includes("/.") ||
    name === "@";
  return bad ? "Git does not allow this branch name" : undefined;
}

// The first free "session-<n>".
export function defaultBranch(existing: readonly string[]): string {
  const have = new Set(existing);
  for (let n = 1; ; n++) if (!have.has(`session-${n}`)) return `session-${n}`;
}

export function optionsSummary(o: { provider?: string; model: string; role?: string; mode: string; effort: string }): string {
  const parts = [o.provider ?? "", o.model, o.role ?? "", o.mode, o.effort !== "" ? `${o.effort} effort` : ""].filter((x) => x !== "");
  return parts.length === 0 ? "your settings" : `on ${parts.join(", ")}`;
}

// At most this many repositories in one worktree set.
export const SET_MAX = 8;

// The repositories a new branch's worktrees go to: the chosen one, then those
// ticked, in list order, never more than a set holds.
export function setRepos(all: readonly string[], chosen: string, ticked: ReadonlySet<string>): string[] {
  const rest = all.filter((r) => r !== chosen && ticked.has(r));
  return [chosen, ...rest].slice(0, SET_MAX);
}

// The provider a session runs on: the chosen one, else the first set of the
// role's and the project's, else Anthropic.
export function effectiveProvider(chosen: string, ...inherited: (string | undefined)[]): string {
  if (chosen !== "") return chosen;
  return inherited.find((p) => p !== undefined && p !== "") ?? "anthropic";
}

export interface Role {
  id: string;
  name: string;
  provider: string;
  maySpawn: boolean;
}

// The roles "team.roles.list" answers, those without an id left out.
export function readRoles(v: unknown): Role[] {
  const o = typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {};
  const list = Array.isArray(o.roles) ? o.roles : [];
  return list
    .filter((r): r is Record<string, unknown> => typeof r === "object" && r !== null)
    .map((r) => ({ id: typeof r.id === "string" ? r.id : "", name: typeof r.name === "string" ? r.name : "", provider: typeof r.provider === "string" ? r.provider : "", maySpawn: r.maySpawn === true }))
    .filter((r) => r.id !== "")
    .map((r) => (r.name === "" ? { ...r, name: r.id } : r));
}

