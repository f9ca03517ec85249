// Markdown (release notes, host sentences) as elements whose text is only ever
// text nodes: headings, paragraphs, bullet and numbered lists, fenced code,
// inline code, bold, emphasis and links. A link becomes an anchor only with an
// https address (ui/links.ts); otherwise its text is shown plain. No HTML in the
// source is ever interpreted.

import type { JSX } from "preact";
import { safeHref } from "./links";

type Inline = string | JSX.Element;

// Inline marks of one line of text.
export function inline(text: string, key = 0): Inline[] {
  const out: Inline[] = [];
  const re = /`([^`]+)`|\*\*([^*]+)\*\*|__([^_]+)__|\*([^*\s][^*]*)\*|_([^_\s][^_]*)_|\[([^\]]+)\]\(([^)\s]+)\)/g;
  let at = 0;
  let k = key;
  for (const m of text.matchAll(re)) {
    if (m.index! > at) out.push(text.slice(at, m.index));
    if (m[1] !== undefined) out.push(<code key={k++}>{m[1]}</code>);
    else if (m[2] !== undefined || m[3] !== undefined) out.push(<strong key={k++}>{inline(m[2] ?? m[3]!, k * 100)}</strong>);
    else if (m[4] !== undefined || m[5] !== undefined) out.push(<em key={k++}>{inline(m[4] ?? m[5]!, k * 100)}</em>);
    else {
      const href = safeHref(m[7]!);
      out.push(
        href !== undefined ? (
          <a key={k++} href={href} target="_blank" rel="noopener noreferrer">
            {inline(m[6]!, k * 100)}
          </a>
        ) : (
          m[6]!
        ),
      );
    }
    at = m.index! + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

export function Markdown({ text, class: cls }: { text: string; class?: string }): JSX.Element {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  const blocks: JSX.Element[] = [];
  let i = 0;
  let k = 0;
  while (i < lines.length) {
    const line = lines[i]!;
    if (line.trim() === "") {
      i++;
      continue;
    }
    const fence = /^\s*(```|~~~)/.exec(line);
    if (fence) {
      const body: string[] = [];
      i++;
      while (i < lines.length && !lines[i]!.trim().startsWith(fence[1]!)) body.push(lines[i++]!);
      i++;
      blocks.push(
        <pre key={k++}>
          <code>{body.join("\n")}</code>
        </pre>,
      );
      continue;
    }
    const h = /^(#{1,6})\s+(.*)$/.exec(line);
    if (h) {
      const level = Math.min(6, h[1]!.length + 1); // the view's own title is the page's first level
      const Tag = `h${level}` as "h2";
      blocks.push(<Tag key={k++}>{inline(h[2]!.replace(/\s+#+\s*$/, ""))}</Tag>);
      i++;
      continue;
    }
    const bullet = /^\s*[-*+]\s+/;
    const numbered = /^\s*\d+[.)]\s+/;
    if (bullet.test(line) || numbered.test(line)) {
      const ordered = numbered.test(line);
      const re = ordered ? numbered : bullet;
      const items: string[] = [];
      while (i < lines.length && (re.test(lines[i]!) || (/^\s{2,}\S/.test(lines[i]!) && items.length > 0))) {
        const l = lines[i]!;
        if (re.test(l)) items.push(l.replace(re, ""));
        else items[items.length - 1] += " " + l.trim();
        i++;
      }
      const lis = items.map((t, n) => <li key={n}>{inline(t)}</li>);
      blocks.push(ordered ? <ol key={k++}>{lis}</ol> : <ul key={k++}>{lis}</ul>);
      continue;
    }
    const para: string[] = [];
    while (i < lines.length && lines[i]!.trim() !== "" && !/^(#{1,6})\s/.test(lines[i]!) && !bullet.test(lines[i]!) && !numbered.test(lines[i]!) && !/^\s*(```|~~~)/.test(lines[i]!))
      para.push(lines[i++]!.trim());
    blocks.push(<p key={k++}>{inline(para.join(" "))}</p>);
  }
  return <div class={`markdown${cls ? " " + cls : ""}`}>{blocks}</div>;
}
