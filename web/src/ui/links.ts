// Links to outside pages: only an https address without credentials is a link;
// anything else is shown as text.

export function safeHref(href: string): string | undefined {
  let u: URL;
  try {
    u = new URL(href);
  } catch {
    return undefined;
  }
  if (u.protocol !== "https:" || u.username !== "" || u.password !== "" || u.hostname === "") return undefined;
  return u.href;
}
