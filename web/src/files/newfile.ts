// Names and texts of new files: scratch files of a language, and files made
// from the editor's file templates or the user's live templates.

import type { LiveTemplate } from "../proto.gen";
import { bodyWithoutFields } from "../editor/templates";
import { join, nameOf, nameRefusal } from "./tree";

export const SCRATCH_LANGUAGES: [string, string][] = [
  ["txt", "Plain text"],
  ["md", "Markdown"],
  ["go", "Go"],
  ["ts", "TypeScript"],
  ["js", "JavaScript"],
  ["py", "Python"],
  ["json", "JSON"],
  ["html", "HTML"],
  ["css", "CSS"],
];

// A free scratch name: the name (or "scratch") without the language's extension
// when typed, then " 2", " 3" and so on until "<name>.<ext>" is free, ignoring case.
export function scratchName(typed: string, ext: string, taken: readonly string[]): string {
  let base = typed.trim() === "" ? "scratch" : typed.trim();
  if (base.toLowerCase().endsWith(`.${ext}`)) base = base.slice(0, -(ext.length + 1));
  const used = new Set(taken.map((t) => t.toLowerCase()));
  for (let n = 1; ; n++) {
    const name = `${base}${n === 1 ? "" : ` ${n}`}.${ext}`;
    if (!used.has(name.toLowerCase())) return name;
  }
}

// The Go package of a folder: its base name in lower case with only letters,
// digits and "_", or "main" when that does not start with a letter or "_".
export function goPackage(folder: string): string {
  const p = nameOf(folder).toLowerCase().replace(/[^\p{L}\p{N}_]/gu, "");
  return /^[\p{L}_]/u.test(p) ? p : "main";
}

export interface FileTemplate {
  id: string;
  label: string;
  ending: string; // "" for none
  text: (folder: string, name: string) => string;
}

function testName(name: string): string {
  const stem = name.replace(/(_test)?\.go$/, "").replace(/\W/g, "_");
  return `Test${stem.charAt(0).toUpperCase()}${stem.slice(1)}`;
}

const ENDING_OF: Record<string, string> = { go: ".go", typescript: ".ts", python: ".py" };

export function fileTemplates(mine: readonly LiveTemplate[]): FileTemplate[] {
  const out: FileTemplate[] = [
    { id: "go", label: "Go file", ending: ".go", text: (f) => `package ${goPackage(f)}\n` },
    {
      id: "gotest",
      label: "Go test file",
      ending: "_test.go",
      text: (f, n) => `package ${goPackage(f)}\n\nimport "testing"\n\nfunc ${testName(n)}(t *testing.T) {\n}\n`,
    },
    { id: "ts", label: "TypeScript module", ending: ".ts", text: () => "export {};\n" },
  ];
  mine.forEach((t, i) => {
    const ending = ENDING_OF[t.language ?? ""] ?? "";
    out.push({
      id: `mine-${i}`,
      label: `Live template ${t.abbr}${t.description ? `: ${t.description}` : ""}`,
      ending,
      text: (f) => {
        const body = bodyWithoutFields(t.body);
        return t.language === "go" && !/^\s*package\s/m.test(body) ? `package ${goPackage(f)}\n\n${body}` : body;
      },
    });
  });
  return out;
}

// The file's name with the template's ending added when missing ("x.go" becomes
// "x_test.go" for a test file).
export function withEnding(name: string, ending: string): string {
  const n = name.trim();
  if (ending === "" || n === "" || n.endsWith(ending)) return n;
  if (ending === "_test.go" && n.endsWith(".go")) return `${n.slice(0, -3)}_test.go`;
  return n + ending;
}

// The path a new file from a template gets, or the name's refusal.
export function templatePath(folder: string, typed: string, ending: string, siblings: readonly string[]): { path: string } | { refusal: string } {
  const name = withEnding(typed, ending);
  const refusal = nameRefusal(name, siblings);
  return refusal !== undefined ? { refusal } : { path: join(folder, name) };
}
