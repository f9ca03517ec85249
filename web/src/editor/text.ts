// What the editor works out from a file's text and name: its line separator,
// its indentation unit, and the small text edits of its own commands.

export const TAB_SIZE = 4;
const INDENT_LOOK_LINES = 400;

// "\r\n" when the text holds one, else "\n".
export function lineSeparatorOf(text: string): "\n" | "\r\n" {
  return text.includes("\r\n") ? "\r\n" : "\n";
}

const baseName = (path: string) => path.slice(path.lastIndexOf("/") + 1);

function tabsByDefault(path: string): boolean {
  const name = baseName(path);
  return name.endsWith(".go") || name === "GNUmakefile" || name === "makefile" || name === "Makefile" || name.endsWith(".mk");
}

// The indentation unit: tabs when a line of the first 400 starts with one; else
// the smallest run of two or more leading spaces before a character other than
// a space or "*"; else tabs for Go and makefiles, four spaces for the rest.
export function indentUnitOf(text: string, path: string): string {
  let smallest = Infinity;
  let from = 0;
  for (let n = 0; n < INDENT_LOOK_LINES && from <= text.length; n++) {
    let end = text.indexOf("\n", from);
    if (end < 0) end = text.length;
    if (text[from] === "\t") return "\t";
    let i = from;
    while (i < end && text[i] === " ") i++;
    const run = i - from;
    if (run >= 2 && i < end && text[i] !== "*" && text[i] !== "\r") smallest = Math.min(smallest, run);
    from = end + 1;
  }
  if (smallest !== Infinity) return " ".repeat(smallest);
  return tabsByDefault(path) ? "\t" : " ".repeat(4);
}

// Toggle case: lower case when the text is all upper case, else upper case.
export function toggledCase(s: string): string {
  return s === s.toUpperCase() && s !== s.toLowerCase() ? s.toLowerCase() : s.toUpperCase();
}

// One line joined with the next: trailing blanks of the first and leading blanks
// of the second go, and the second's comment mark when both are line comments;
// one blank between them unless either is empty, the first ends with an opening
// bracket, or the second starts with a closing bracket, ".", "," or ";".
export function joinedLines(first: string, second: string, comment?: string): string {
  const a = first.replace(/[ \t]+$/, "");
  let b = second.replace(/^[ \t]+/, "");
  if (comment !== undefined && comment !== "" && a.trimStart().startsWith(comment) && b.startsWith(comment)) b = b.slice(comment.length).replace(/^[ \t]+/, "");
  if (a === "" || b === "" || /[([{]$/.test(a) || /^[)\]}.,;]/.test(b)) return a + b;
  return `${a} ${b}`;
}

const PASTE_KEEP = 20;

// Texts cut or copied in any editor, newest first.
const pasted: string[] = [];
export function rememberCopied(text: string): void {
  if (text === "") return;
  const i = pasted.indexOf(text);
  if (i >= 0) pasted.splice(i, 1);
  pasted.unshift(text);
  pasted.length = Math.min(pasted.length, PASTE_KEEP);
}
export function copiedTexts(): readonly string[] {
  return pasted;
}

// A line of a conflict block's markers.
const MARKER = /^(<{7}|={7}|>{7})( |$)/;

export function hasConflictMarkers(text: string): boolean {
  return text.split(/\r?\n/).some((l) => MARKER.test(l));
}
