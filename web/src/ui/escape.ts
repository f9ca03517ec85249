// Visible escapes: control and format characters that would hide or reorder
// text (a zero-width joiner, a right-to-left override, a bell) are written as a
// backslash, "u" and the code point in lower-case hexadecimal between braces, so
// names and messages from the host or a repository cannot disguise themselves.
// Line breaks and tabs are kept.

const HIDDEN = /[\p{Cc}\p{Cf}\u2028\u2029]/gu;

export function visible(text: string): string {
  return text.replace(HIDDEN, (c) => (c === "\n" || c === "\t" ? c : `\\u{${c.codePointAt(0)!.toString(16)}}`));
}
