// Syntax highlighting by file extension: each language's grammar is loaded on
// first use and shared by every editor; other extensions get none.

import type { LanguageSupport } from "@codemirror/language";

type Loader = () => Promise<LanguageSupport>;

const LOADERS: Record<string, Loader> = {
  javascript: () => import("@codemirror/lang-javascript").then((m) => m.javascript()),
  jsx: () => import("@codemirror/lang-javascript").then((m) => m.javascript({ jsx: true })),
  typescript: () => import("@codemirror/lang-javascript").then((m) => m.javascript({ typescript: true })),
  tsx: () => import("@codemirror/lang-javascript").then((m) => m.javascript({ typescript: true, jsx: true })),
  go: () => import("@codemirror/lang-go").then((m) => m.go()),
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
