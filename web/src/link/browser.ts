// The link's sockets in a browser: "/ws" on the page's own host, authenticated by
// the token as a subprotocol.

import type { Socket, SocketEvents, SocketMaker } from "./link";
import { type KeyValueStore, storedToken } from "./token";

export const SUBPROTOCOL = "quillmere.v1";

// Whether the page server answers at all: tells a refused token from a host that is down.
async function hostIsUp(): Promise<boolean> {
  try {
    const r = await fetch("/", { method: "HEAD", cache: "no-store" });
    return r.ok;
  } catch {
    return false;
  }
}

export function browserSockets(loc: Location, store: KeyValueStore): SocketMaker {
  return (ev: SocketEvents): Socket => {
    const none: Socket = { send() {}, close() {} };
    const token = storedToken(store);
    if (token === undefined) {
      ev.onClose(true);
      return none;
    }
    const url = `${loc.protocol === "https:" ? "wss" : "ws"}://${loc.host}/ws`;
    let ws: WebSocket;
    try {
      ws = new WebSocket(url, [SUBPROTOCOL, "token." + token]);
    } catch {
      // A token that cannot even be offered as a subprotocol is not the host's.
      ev.onClose(true);
      return none;
    }
    ws.binaryType = "arraybuffer";
    let opened = false;
    let over = false;
    ws.onopen = () => {
      opened = true;
      ev.onOpen();
    };
    ws.onmessage = (m: MessageEvent) => {
      if (m.data instanceof ArrayBuffer) ev.onMessage(new Uint8Array(m.data));
    };
    ws.onclose = () => {
      if (over) return;
      over = true;
      if (opened) ev.onClose(false);
      else void hostIsUp().then((up) => ev.onClose(up));
    };
    return {
      send(bytes) {
        if (ws.readyState === WebSocket.OPEN) ws.send(bytes);
      },
      close() {
        ws.close();
      },
    };
  };
}
