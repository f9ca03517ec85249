// Whether a newer build of the page is served: the first module script of "/"
// (fetched without cache) against the running page's own.

export function firstModuleScript(html: string): string | undefined {
  const re = /<script\b[^>]*>/gi;
  for (const m of html.matchAll(re)) {
    const tag = m[0];
    if (!/\btype\s*=\s*["']?module["']?/i.test(tag)) continue;
    const src = /\bsrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))/i.exec(tag);
    if (src) return src[1] ?? src[2] ?? src[3];
  }
  return undefined;
}

function runningScript(doc: Document): string | undefined {
  const s = doc.querySelector<HTMLScriptElement>('script[type="module"][src]');
  return s === null ? undefined : new URL(s.getAttribute("src")!, doc.baseURI).pathname;
}

// True when "/" names another entry script than this page runs; false when the
// same, or when it cannot tell.
export async function pageOutdated(doc: Document = document, fetcher: typeof fetch = fetch): Promise<boolean> {
  try {
    const r = await fetcher("/", { cache: "no-store" });
    if (!r.ok) return false;
    const served = firstModuleScript(await r.text());
    const mine = runningScript(doc);
    if (served === undefined || mine === undefined) return false;
    return new URL(served, doc.baseURI).pathname !== mine;
  } catch {
    return false;
  }
}
