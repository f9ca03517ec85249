// Starting the page's one link: token from the address, reconnect when the page
// comes back (online, shown from the back-forward cache, visible again).

import { browserSockets } from "../link/browser";
import { HostLink } from "../link/link";
import { adoptToken } from "../link/token";

export function startLink(): HostLink {
  adoptToken(location, history, sessionStorage);
  const link = new HostLink(browserSockets(location, sessionStorage));
  window.addEventListener("hashchange", () => {
    adoptToken(location, history, sessionStorage);
    link.retryNow();
  });
  window.addEventListener("online", () => link.retryNow());
  window.addEventListener("pageshow", (e) => {
    if (e.persisted) link.retryNow();
  });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") link.retryNow();
  });
  link.start();
  return link;
}
