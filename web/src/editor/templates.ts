// Live templates: the editor's built-in ones, the language of a file, the
// lookup of an abbreviation (the user's own first), and a body as plain text
// for new files. In a body "${1:text}" is a field with its starting text,
// "${1}" an empty field and "${}" where the caret ends.

import type { LiveTemplate } from "../proto.gen";

export const BUILT_IN: Required<Pick<LiveTemplate, "abbr" | "language" | "description" | "body">>[] = [
  { abbr: "iferr", language: "go", description: "Return the error if there is one", body: "if err != nil {\n\treturn ${1:err}\n}\n${}" },
  { abbr: "forr", language: "go", description: "A for loop over a range", body: "for ${1:i}, ${2:v} := range ${3:list} {\n\t${}\n}" },
  { abbr: "test", language: "go", description: "A test function", body: "func Test${1:Name}(t *testing.T) {\n\t${}\n}" },
  { abbr: "main", language: "go", description: "The main function", body: "func main() {\n\t${}\n}" },
  { abbr: "fn", language: "typescript", description: "A function", body: "function ${1:name}(${2}) {\n\t${}\n}" },
  { abbr: "test", language: "typescript", description: "A test", body: 'test("${1:does something}", () => {\n\t${}\n});' },
];

// The template language of a file by its extension (case ignored).
export function templateLanguage(path: string): string | undefined {
  const m = /\.([^./]+)$/.exec(path.toLowerCase());
  const ext = m?.[1] ?? "";
  if (ext === "go") return "go";
  if (["ts", "tsx", "mts", "cts", "js", "jsx", "mjs", "cjs"].includes(ext)) return "typescript";
  if (ext === "py" || ext === "pyi") return "python";
  return undefined;
}

// The template for an abbreviation in a file: the user's with the file's
// language, then the user's for every language, then the built-in ones.
export function findTemplate(abbr: string, path: string, mine: readonly LiveTemplate[]): LiveTemplate | undefined {
  const lang = templateLanguage(path);
  const own = mine.filter((t) => t.abbr === abbr);
  const pick = (lang !== undefined ? own.find((t) => t.language === lang) : undefined) ?? own.find((t) => (t.language ?? "") === "");
  if (pick !== undefined) return pick;
  return BUILT_IN.find((t) => t.abbr === abbr && t.language === lang);
}

const FIELD = /\$\{(\d+)(?::([^{}]*))?\}|\$\{\}/g;

// The body with every field replaced by its starting text.
export function bodyWithoutFields(body: string): string {
  return body.replace(FIELD, (_m, _n, text: string | undefined) => text ?? "");
}

// The body in the snippet syntax of the editor library, where the end is "${0}".
export function snippetOf(body: string): string {
  return body.replace(/\$\{\}/g, "${0}");
}

// The abbreviation before the caret: letters, digits and "_" starting with a
// letter or "_", not following a word character, "." or "$"; undefined otherwise.
export function abbreviationBefore(lineBefore: string): string | undefined {
  const m = /(^|[^\w.$])([A-Za-z_]\w*)$/.exec(lineBefore);
  return m?.[2];
}
