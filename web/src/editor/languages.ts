// Syntax highlighting by file extension: each language's grammar is loaded on
// first use and shared by every editor and diff; other extensions get none.

import { HighlightStyle, type LanguageSupport, syntaxHighlighting } from "@codemirror/language";
import { tags as t } from "@lezer/highlight";

type Loader = () => Promise<LanguageSupport>;

const LOADERS: Record<string, Loader> = {
  javascript: () => import("@codemirror/lang-javascript").then((m) => m.javascript()),
  jsx: () => import("@codemirror/lang-javascript").then((m) => m.javascript({ jsx: true })),
  typescript: () => import("@codemirror/lang-javascript").then((m) => m.javascript({ typescript: true })),
  tsx: () => import("@codemirror/lang-javascript").then((m) => m.javascript({ typescript: true, jsx: true })),
  go: () => import("./go").then((m) => m.go),
  json: () => import("@codemirror/lang-json").then((m) => m.json()),
  css: () => import("@codemirror/lang-css").then((m) => m.css()),
  html: () => import("@codemirror/lang-html").then((m) => m.html()),
  markdown: () => import("@codemirror/lang-markdown").then((m) => m.markdown()),
  python: () => import("@codemirror/lang-python").then((m) => m.python()),
  cpp: () => import("@codemirror/lang-cpp").then((m) => m.cpp()),
};

const BY_EXTENSION: Record<string, string> = {
  js: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  jsx: "jsx",
  ts: "typescript",
  mts: "typescript",
  cts: "typescript",
  tsx: "tsx",
  go: "go",
  json: "json",
  css: "css",
  html: "html",
  htm: "html",
  md: "markdown",
  markdown: "markdown",
  py: "python",
  pyi: "python",
  pyw: "python",
  // C shares the C++ grammar: C is near enough a subset for highlighting.
  c: "cpp",
  h: "cpp",
  cc: "cpp",
  cpp: "cpp",
  cxx: "cpp",
  "c++": "cpp",
  hh: "cpp",
  hpp: "cpp",
  hxx: "cpp",
  "h++": "cpp",
  ipp: "cpp",
  inl: "cpp",
  tpp: "cpp",
};

// The language name of a path, or undefined for no highlighting.
export function languageOf(path: string): string | undefined {
  const m = /\.([^./]+)$/.exec(path);
  return m === null ? undefined : BY_EXTENSION[m[1]!.toLowerCase()];
}

const loaded = new Map<string, Promise<LanguageSupport>>();

export function loadLanguage(path: string): Promise<LanguageSupport> | undefined {
  const name = languageOf(path);
  if (name === undefined) return undefined;
  let p = loaded.get(name);
  if (p === undefined) {
    p = LOADERS[name]!();
    // A failed load may be tried again by the next editor.
    p.catch(() => loaded.delete(name));
    loaded.set(name, p);
  }
  return p;
}

// The colours of code, the same in the editor and in diffs.
const highlight = HighlightStyle.define([
  { tag: [t.keyword, t.controlKeyword, t.moduleKeyword, t.operatorKeyword], color: "#c792ea" },
  { tag: [t.string, t.special(t.string), t.regexp], color: "#c3e88d" },
  { tag: [t.number, t.bool, t.null, t.atom], color: "#f78c6c" },
  { tag: [t.comment, t.lineComment, t.blockComment], color: "#8a919c", fontStyle: "italic" },
  { tag: [t.function(t.variableName), t.function(t.propertyName)], color: "#82aaff" },
  { tag: [t.typeName, t.className, t.namespace], color: "#ffcb6b" },
  { tag: [t.propertyName, t.attributeName], color: "#9cdcfe" },
  { tag: [t.tagName, t.heading], color: "#f07178", fontWeight: "bold" },
  { tag: [t.link, t.url], color: "#89ddff", textDecoration: "underline" },
  { tag: t.invalid, color: "#ff5370" },
]);

export const codeColours = syntaxHighlighting(highlight);
