import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { HostLink, LinkState } from "../link/link";
import { startLink } from "./boot";
import "./style.css";

function useLinkState(link: HostLink): LinkState {
  const [state, setState] = useState(link.state);
  useEffect(() => {
    setState(link.state);
    return link.watchState(setState);
  }, [link]);
  return state;
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    const t = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(t);
  }, [active]);
  return now;
}

function describe(s: LinkState, now: number): { title: string; detail: string } {
  switch (s.kind) {
    case "connecting":
      return { title: "Connecting…", detail: s.attempt > 0 ? `Attempt ${s.attempt + 1}` : "" };
    case "connected":
      return { title: `Connected to ${s.hello.machine}`, detail: `Quillmere ${s.hello.version} · ${s.hello.role}` };
    case "disconnected": {
      const secs = Math.max(0, Math.ceil((s.retryAt - now) / 1000));
      return { title: "Not connected", detail: secs > 0 ? `Trying again in ${secs} s` : "Trying again…" };
    }
    case "unauthorized":
      return {
        title: "This page has no access",
        detail: "Open the address with its token that quillmere printed, or run quillmere with no command.",
      };
    case "outdated":
      return { title: "This page is out of date", detail: "Reload the page to update it." };
  }
}

function App({ link }: { link: HostLink }) {
  const state = useLinkState(link);
  const now = useNow(state.kind === "disconnected");
  const { title, detail } = describe(state, now);
  const canRetry = state.kind === "disconnected" || state.kind === "unauthorized";
  return (
    <main class="link-state" data-state={state.kind}>
      <h1>Quillmere</h1>
      <p class="title" role="status">
        {title}
      </p>
      {detail !== "" && <p class="detail">{detail}</p>}
      {canRetry && (
        <button type="button" onClick={() => link.retryNow()}>
          Connect
        </button>
      )}
    </main>
  );
}

const link = startLink();
// A handle for tests driving the page from outside.
Object.defineProperty(globalThis, "__quillmereLink", { value: link });
render(<App link={link} />, document.getElementById("app")!);
