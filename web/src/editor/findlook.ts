// The look of find and replace, go to line and the marks of matches: loaded
// with @codemirror/search, as none of them shows before it is there.

import { EditorView } from "@codemirror/view";

// In the desk's own fields and buttons.
export const findLook = EditorView.theme(
  {
    ".cm-selectionMatch": { backgroundColor: "rgba(120,160,255,0.16)" },
    ".cm-panels": { backgroundColor: "var(--bg-panel)", color: "var(--fg)", fontFamily: "var(--font-ui)", fontSize: "var(--text-sm)" },
    ".cm-panels-top": { borderBottom: "1px solid var(--line)" },
    ".cm-panels-bottom": { borderTop: "1px solid var(--line)" },
    ".cm-panel.cm-search, .cm-panel.cm-gotoLine": { display: "flex", flexWrap: "wrap", alignItems: "center", gap: "var(--s1) var(--s2)", padding: "var(--s2) var(--s8) var(--s2) var(--s2)" },
    ".cm-panel.cm-search br": { flexBasis: "100%", height: "0" },
    ".cm-panel.cm-search input, .cm-panel.cm-search button, .cm-panel.cm-search label": { margin: "0" },
    ".cm-textfield": { height: "var(--control-h-sm)", boxSizing: "border-box", padding: "0 var(--s2)", border: "1px solid var(--line-strong)", borderRadius: "var(--radius-sm)", backgroundColor: "var(--bg-sunk)", color: "var(--fg)", font: "inherit", fontFamily: "var(--font-code)", fontSize: "var(--text-sm)" },
    ".cm-textfield:focus": { borderColor: "var(--accent)", outline: "none", boxShadow: "0 0 0 2px var(--accent-soft)" },
    ".cm-textfield::placeholder": { color: "var(--fg-faint)" },
    ".cm-button": { height: "var(--control-h-sm)", boxSizing: "border-box", padding: "0 var(--s2)", border: "1px solid var(--line-strong)", borderRadius: "var(--radius)", backgroundColor: "var(--bg-raised)", backgroundImage: "none", color: "var(--fg)", font: "inherit", fontWeight: "var(--weight-medium)", cursor: "pointer" },
    ".cm-button:hover": { backgroundColor: "var(--bg-hover)" },
    ".cm-button:active": { backgroundColor: "var(--bg-active)", backgroundImage: "none" },
    ".cm-button:focus-visible, .cm-panel.cm-search [name=close]:focus-visible, .cm-panel.cm-search input[type=checkbox]:focus-visible": { outline: "2px solid var(--focus)", outlineOffset: "1px" },
    ".cm-panel.cm-search label": { display: "inline-flex", alignItems: "center", gap: "var(--s1)", fontSize: "var(--text-sm)", color: "var(--fg-muted)" },
    ".cm-panel.cm-search input[type=checkbox]": { margin: "0", accentColor: "var(--accent)" },
    ".cm-panel.cm-search [name=close]": { top: "var(--s2)", right: "var(--s2)", width: "var(--control-h-sm)", height: "var(--control-h-sm)", borderRadius: "var(--radius-sm)", color: "var(--fg-muted)", fontSize: "var(--text-lg)", lineHeight: "1", cursor: "pointer" },
    ".cm-panel.cm-search [name=close]:hover": { backgroundColor: "var(--bg-hover)", color: "var(--fg)" },
    ".cm-searchMatch": { backgroundColor: "var(--warn-soft)", outline: "1px solid color-mix(in srgb, var(--warn) 45%, transparent)" },
    ".cm-searchMatch-selected, .cm-searchMatch.cm-searchMatch-selected": { backgroundColor: "var(--accent-soft)", outline: "1px solid var(--accent)" },
  },
  { dark: true },
);
