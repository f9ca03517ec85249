// The page's entry: builds the link and the app model, gathers what the
// features put on the desk, wires the page's own events (visibility, focus,
// size, the window program's commands, outside links, context menus), and
// renders the desk shell, or on a phone its own layout, inside the model's
// context. Each layout is a chunk of its own, loaded only when it is shown.

import { render } from "preact";
import { Attention, browserNotifier, windowNotifier } from "../notify/attention";
import { catchOutsideLinks, findBridge, onCommand } from "../notify/bridge";
import { setClocksQuiet } from "../ui/clock";
import { isMac } from "../ui/clipboard";
import { AppContext } from "../ui/context";
import { installContextMenus } from "../ui/contextmenu";
import { startLink } from "./boot";
import { Buffers } from "../files/buffers";
import { sentence } from "../ui/sentences";
import { AppModel } from "./model";
import { Sessions } from "../sessions/service";
import { webStorage } from "./storage";
import { useStore } from "./context";
import { lazyView, loadOnFirstInput } from "../ui/lazy";
import { preloadBuiltInDialogs } from "../ui/dialogs";
import { preloadMenuView } from "../ui/menu";
import { preloadToastCard } from "./overlays";
import { answerWorker, fromPushAddress } from "../notify/worker";
import "../theme/fonts.css";
import "../theme/tokens.css";
import "../theme/base.css";
import "../ui/widgets.css";

// A notification's address loses its marks before anything reads the address,
// in place of the entry the tap opened.
const cleaned = fromPushAddress(location.href);
const fromPush = cleaned !== undefined;
if (cleaned !== undefined) history.replaceState(history.state, "", cleaned);

const link = startLink();
const bridge = findBridge();
const coarse = () => window.matchMedia?.("(pointer: coarse)").matches ?? false;
const buffers: Buffers = new Buffers({
  call: (...a) => link.call(...a),
  stream: (id) => link.stream(id),
  connected: () => link.state.kind === "connected",
  sentence: (e): string => sentence(e, model.machine),
});
const model: AppModel = new AppModel({
  link,
  buffers,
  storage: webStorage(globalThis.localStorage),
  width: window.innerWidth,
  height: window.innerHeight,
  coarse: coarse(),
  notifier: bridge !== undefined ? windowNotifier(bridge) : browserNotifier(),
  bridge,
  mac: isMac(),
});
model.start();

const phoneNow = () => {
  const s = model.store.get();
  return s.width === "phone" && !s.fullIde;
};
const loadDesk = () => import("./deskpage");
const loadPhone = () => import("../phone/shell");
// The layout shown first is fetched at once, before the first render asks.
void (phoneNow() ? loadPhone() : loadDesk()).catch(() => {});
const DeskPage = lazyView(loadDesk, (m) => m.DeskPage);
const PhonePage = lazyView(loadPhone, (m) => m.PhoneShell);

function Page() {
  const phone = useStore((s) => s.width === "phone" && !s.fullIde);
  return phone ? (
    <PhonePage fromPush={fromPush} bandAfter={4000} />
  ) : (
    <DeskPage mac={isMac()} desktopWindow={bridge !== undefined} win={() => ({ w: window.innerWidth, h: window.innerHeight })} />
  );
}

// Leaving with unsaved text asks the browser to confirm (on the phone too).
window.addEventListener("beforeunload", (e) => {
  if (buffers.dirty().length > 0) e.preventDefault();
});

const attention = new Attention(document);
const sessionsStore = model.services.get(Sessions).store;
attention.update(sessionsStore.get().sessions);
let sessions = sessionsStore.get().sessions;
sessionsStore.subscribe((s) => {
  if (s.sessions === sessions) return;
  sessions = s.sessions;
  attention.update(s.sessions);
});

document.addEventListener("visibilitychange", () => {
  model.quiet.visibility(document.visibilityState === "hidden");
  model.showing();
});
window.addEventListener("focus", () => model.showing());
window.addEventListener("blur", () => model.showing());
window.addEventListener("resize", () => model.setWidth({ w: window.innerWidth, h: window.innerHeight, coarse: coarse() }));
model.quiet.watch((q) => setClocksQuiet(q));

// The window program's commands.
onCommand((c) => {
  switch (c.kind) {
    case "session":
      model.openSession(c.id);
      break;
    case "pair":
      void model.openPairing();
      break;
    case "quit":
      model.askQuit();
      break;
    case "shortcut":
      model.runShortcut(c.id);
      break;
  }
});
catchOutsideLinks(bridge);
// A page at the machine itself knows no machine id: every tap is for it.
answerWorker(navigator.serviceWorker, phoneNow, () => undefined);
installContextMenus((t) => model.say(t));
// The dialogs, menus and toasts that only an action shows come with the first action.
loadOnFirstInput([preloadBuiltInDialogs, preloadMenuView, preloadToastCard]);

// Handles for tests driving the page from outside.
Object.defineProperty(globalThis, "__quillmereLink", { value: link });
Object.defineProperty(globalThis, "__quillmere", { value: { model, terminals: () => import("../term/pool").then((m) => m.poolOf(model)) } });

render(
  <AppContext.Provider value={model}>
    <Page />
  </AppContext.Provider>,
  document.getElementById("app")!,
);
