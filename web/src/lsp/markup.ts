// A server's markup as plain text for a card: code fences, horizontal rules,
// backquotes and the escapes of punctuation go, links keep their text, runs of blank lines become one. The
// result is only ever put into text nodes.

export function flattenMarkup(md: string): string {
  const out: string[] = [];
  for (const line of md.replace(/\r\n?/g, "\n").split("\n")) {
    if (/^\s*(```|~~~)/.test(line)) continue;
    if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) continue;
    out.push(
      line
        .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
        .replace(/`+/g, "")
        .replace(/\\([!-/:-@[-`{-~])/g, "$1")
        .trimEnd(),
    );
  }
  return out
    .join("\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}
