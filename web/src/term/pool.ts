// The live terminal views of one app model: each holds an emulator attached to
// one host terminal, survives being unmounted while its tab is hidden, and
// shares the terminal's size with the other windows that show it.

import { FitAddon } from "@xterm/addon-fit";
import type { ISearchOptions, SearchAddon } from "@xterm/addon-search";
import { type ILink, type ITheme, Terminal } from "@xterm/xterm";
import type { AppModel } from "../app/model";
import { UserSettings } from "../settings/service";
import { sentence } from "../ui/sentences";
import { APP_SHORTCUTS, answersTo, keyString } from "../desk/keys";
import { HostError } from "../link/errors";
import { systemTimers } from "../link/link";
import type { Settings } from "../proto.gen";
import type { HostStream } from "../link/stream";
import { isMac, isTouch } from "../ui/clipboard";
import { askFind, setFinder } from "./finder";
import { onShellClosed } from "./shells";
import { InputSender, normalisePaste, pasteQuestion } from "./input";
import { type Candidate, fileLinks, resolveFile, shrunkFont, webLinks } from "./links";
import "../theme/views.css";
import { Sessions } from "../sessions/service";

export type TermKind = "claude" | "shell";

export const HIDDEN_KEPT = 8;
export const SIZE_SETTLE_MS = 150;
export const NAMES_FOR_MS = 30_000;
const ZOOM_MIN = 8;
const ZOOM_MAX = 32;

type Fn<T> = (v: T) => void;
interface ListenValue {
  error: string | undefined;
  ready: boolean;
  elsewhere: boolean;
  matches: string;
  latest: boolean;
}
type Listen = keyof ListenValue;

function css(name: string, el: Element = document.documentElement): string {
  return getComputedStyle(el).getPropertyValue(name).trim();
}

function theme(kind: TermKind): ITheme {
  return {
    background: css(kind === "claude" ? "--tty" : "--ed"),
    foreground: css("--term"),
    white: css("--term"),
    cursor: css("--tx"),
    brightWhite: css("--tx"),
    selectionBackground: css("--sel"),
    red: css("--bad"),
    green: css("--ok"),
    yellow: css("--y"),
    blue: css("--bl"),
    brightBlue: css("--lk"),
    brightBlack: css("--com"),
  };
}

const modOpens = (e: MouseEvent) => (isMac() ? e.metaKey : e.ctrlKey) || isTouch();
const webTitle = () => (isTouch() ? "Tap to open" : isMac() ? "Cmd+click to open" : "Ctrl+click to open");
const fileTitle = () => (isTouch() ? "Tap to open" : isMac() ? "Cmd+click to open in the editor" : "Ctrl+click to open in the editor");

export class LiveView {
  readonly element: HTMLDivElement;
  readonly term: Terminal;
  readonly sender: InputSender;
  hostCols: number | undefined;
  hostRows: number | undefined;
  sizedBy = "";
  zoom = 0;
  // a text size of its own (the phone's), in place of the settings' and the zoom
  fixedFont: number | undefined;
  title = "";
  ready = false;
  error: string | undefined;
  mounts = 0;
  used = 0;
  disposed = false;
  private readonly fit = new FitAddon();
  private search: SearchAddon | undefined;
  private seq = 0;
  private stream: HostStream | undefined;
  private replayLeft = 0;
  private resetFirst = false;
  private opened = false;
  private selecting = false;
  private readonly listeners: Record<Listen, Set<Fn<never>>> = { error: new Set(), ready: new Set(), elsewhere: new Set(), matches: new Set(), latest: new Set() };

  constructor(
    readonly pool: TermPool,
    readonly id: string,
    readonly kind: TermKind,
  ) {
    this.element = document.createElement("div");
    this.element.className = "xterm-host";
    this.term = new Terminal({ ...pool.options(kind), allowProposedApi: true, linkHandler: { activate: (e, uri) => this.openUri(e, uri), hover: (_e, uri) => this.hoverTitle(/^https?:/i.test(uri) ? webTitle() : "Not a web address, so it does not open"), leave: () => this.hoverTitle("") } });
    this.term.loadAddon(this.fit);
    this.sender = new InputSender(
      (data) => pool.model.host.call("term.input", { id, data }),
      systemTimers,
      (e) => this.setError(sentence(e, pool.model.machine)),
    );
    this.term.onData((d) => this.typed(d));
    this.term.onBinary((d) => this.typed(d));
    this.term.onScroll(() => this.tellLatest());
    this.term.onWriteParsed(() => this.tellLatest());
    this.term.attachCustomKeyEventHandler((e) => this.key(e));
    this.term.registerLinkProvider({ provideLinks: (y, cb) => cb(this.links(y)) });
    this.element.addEventListener("paste", (e) => this.pasteEvent(e), true);
    this.element.addEventListener("wheel", (e) => this.wheel(e), { capture: true, passive: false });
    this.touches();
    void this.attach(false);
  }

  // ---- listeners ----

  on<K extends Listen>(what: K, fn: Fn<ListenValue[K]>): () => void {
    const set = this.listeners[what] as Set<Fn<ListenValue[K]>>;
    set.add(fn);
    return () => void set.delete(fn);
  }

  private tell<K extends Listen>(what: K, v: ListenValue[K]): void {
    for (const fn of [...(this.listeners[what] as Set<Fn<ListenValue[K]>>)]) fn(v);
  }

  private setError(e: string | undefined): void {
    this.error = e;
    this.tell("error", e);
  }

  get sizedElsewhere(): boolean {
    return this.sizedBy !== "" && this.sizedBy !== this.pool.windowId;
  }

  atLatest(): boolean {
    const b = this.term.buffer.active;
    return b.viewportY >= b.baseY;
  }

  private tellLatest(): void {
    this.tell("latest", this.atLatest());
  }

  // ---- attaching ----

  async attach(reset: boolean): Promise<void> {
    const seq = ++this.seq;
    this.stream?.cancel();
    this.stream = undefined;
    const model = this.pool.model;
    let r;
    try {
      r = await model.host.call("term.attach", { id: this.id });
    } catch (e) {
      if (seq !== this.seq || this.disposed) return;
      this.setError(e instanceof HostError && e.code === "not_found" ? "This terminal has ended." : sentence(e, model.machine));
      return;
    }
    const s = model.host.stream(r.stream);
    if (seq !== this.seq || this.disposed) {
      s.cancel();
      return;
    }
    this.stream = s;
    this.hostCols = r.terminal.cols;
    this.hostRows = r.terminal.rows;
    this.sizedBy = r.terminal.sizedBy ?? "";
    this.title = r.terminal.title;
    this.replayLeft = r.replay;
    this.resetFirst = reset;
    this.setError(undefined);
    this.ready = true;
    this.tell("ready", true);
    this.tell("elsewhere", this.sizedElsewhere);
    this.refit();
    this.sendSize(false);
    s.onData(async (chunk) => {
      await this.pool.gate();
      if (seq !== this.seq || this.disposed) return;
      if (this.resetFirst) {
        this.resetFirst = false;
        this.term.reset();
      }
      await new Promise<void>((res) => this.term.write(chunk, res));
      if (this.replayLeft > 0) this.replayLeft = Math.max(0, this.replayLeft - chunk.length);
    });
    s.done.then(
      () => {
        if (seq !== this.seq || this.disposed) return;
        // dim as the theme's faint colour: SGR 2 halves the foreground below a readable contrast
        this.term.write("\r\n\x1b[90m[The process has ended]\x1b[0m\r\n");
        if (this.kind === "shell") this.pool.model.announcer.announce(this.title !== "" ? `${this.title} has ended` : "The terminal has ended");
      },
      () => {
        if (seq !== this.seq || this.disposed) return;
        this.term.reset();
        void this.attach(false);
      },
    );
  }

  reattach(): void {
    void this.attach(true);
  }

  // ---- input ----

  private typed(data: string): void {
    if (this.replayLeft > 0) return;
    this.type(data);
  }

  // Types as the user's keys would, from outside the emulator (the phone's key row).
  type(data: string): void {
    if (this.pool.model.readOnly) return;
    if (this.sizedElsewhere) this.takeSize();
    this.sender.type(data);
  }

  // Types pasted text as the user's, normalised; the caller asked about large ones.
  paste(text: string): void {
    if (this.pool.model.readOnly) return;
    this.term.paste(normalisePaste(text));
  }

  private pasteEvent(e: ClipboardEvent): void {
    const text = e.clipboardData?.getData("text/plain") ?? "";
    e.preventDefault();
    e.stopPropagation();
    this.pool.askPaste(this, text);
  }

  private key(e: KeyboardEvent): boolean {
    if (e.type !== "keydown") return true;
    const mac = isMac();
    const phone = this.pool.model.store.get().width === "phone";
    if ((e.altKey || e.ctrlKey || (mac && e.metaKey)) && this.pool.isShortcut(e)) return false;
    if (e.code === "F6" && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) return false;
    if (e.ctrlKey && !e.shiftKey && !e.altKey && e.code === "KeyC" && this.term.hasSelection()) return false;
    const findKey = mac ? e.metaKey && !e.ctrlKey && !e.altKey && e.code === "KeyF" : e.ctrlKey && e.shiftKey && !e.altKey && e.code === "KeyF";
    if (findKey && !phone) {
      e.preventDefault();
      this.pool.findRequested(this);
      return false;
    }
    if (!mac && e.ctrlKey && e.shiftKey && !e.altKey) {
      if (e.code === "KeyC") {
        e.preventDefault();
        if (this.term.hasSelection()) void navigator.clipboard?.writeText(this.term.getSelection()).catch(() => this.pool.model.say("The browser did not allow copying."));
        return false;
      }
      if (e.code === "KeyV") {
        e.preventDefault();
        if (!this.pool.model.readOnly) void this.pool.pasteFromClipboard(this);
        return false;
      }
    }
    return true;
  }

  // ---- size ----

  private fontSize(): number {
    return this.fixedFont ?? this.pool.settings().terminal.fontSize + this.zoom;
  }

  setFontSize(px: number | undefined): void {
    this.fixedFont = px;
    this.refit();
    this.sendSize(false);
  }

  refit(): void {
    if (this.disposed || !this.opened || !this.element.isConnected || this.element.clientWidth === 0 || this.element.clientHeight === 0) return;
    const size = this.fontSize();
    if (this.term.options.fontSize !== size) this.term.options.fontSize = size;
    if (this.hostCols === undefined || !this.sizedElsewhere) {
      this.fit.fit();
      return;
    }
    const d = this.fit.proposeDimensions();
    if (d === undefined || !Number.isFinite(d.cols)) return;
    if (d.cols < this.hostCols) this.term.options.fontSize = shrunkFont(size, d.cols, this.hostCols);
    if (this.term.cols !== this.hostCols || this.term.rows !== this.hostRows) this.term.resize(this.hostCols, this.hostRows!);
  }

  sendSize(force: boolean): void {
    if (this.pool.model.readOnly || this.hostCols === undefined || this.sizedElsewhere) return;
    const cols = this.term.cols;
    const rows = this.term.rows;
    if (!force && cols === this.hostCols && rows === this.hostRows) return;
    this.hostCols = cols;
    this.hostRows = rows;
    this.sizedBy = this.pool.windowId;
    this.pool.model.host.call("term.resize", { id: this.id, cols, rows, by: this.pool.windowId }).catch(() => {});
  }

  takeSize(): void {
    if (this.pool.model.readOnly) return;
    this.sizedBy = this.pool.windowId;
    this.refit();
    this.sendSize(true);
    this.tell("elsewhere", false);
  }

  resizedOnHost(cols: number, rows: number, by: string): void {
    this.hostCols = cols;
    this.hostRows = rows;
    this.sizedBy = by;
    this.refit();
    this.tell("elsewhere", this.sizedElsewhere);
  }

  private wheel(e: WheelEvent): void {
    if (!(isMac() ? e.metaKey : e.ctrlKey) || this.pool.model.store.get().width === "phone") return;
    e.preventDefault();
    e.stopPropagation();
    const base = this.pool.settings().terminal.fontSize;
    const next = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, base + this.zoom + (e.deltaY < 0 ? 1 : -1)));
    this.zoom = next - base;
    this.refit();
    this.sendSize(false);
    this.pool.model.announcer.announce(`Terminal text ${next} px`);
  }

  zoomed(): boolean {
    return this.zoom !== 0;
  }

  resetZoom(): void {
    this.zoom = 0;
    this.refit();
    this.sendSize(false);
  }

  // ---- mounting ----

  mount(container: HTMLElement): () => void {
    container.appendChild(this.element);
    this.mounts++;
    this.used = this.pool.tick();
    if (!this.opened) {
      this.opened = true;
      this.term.open(this.element);
      void document.fonts?.ready.then(() => this.refit());
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const obs = new ResizeObserver(() => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        this.refit();
        this.sendSize(false);
      }, SIZE_SETTLE_MS);
    });
    obs.observe(container);
    this.refit();
    this.sendSize(false);
    return () => {
      clearTimeout(timer);
      obs.disconnect();
      this.mounts--;
      this.used = this.pool.tick();
      if (this.element.parentNode === container) container.removeChild(this.element);
    };
  }

  applyOptions(): void {
    Object.assign(this.term.options, this.pool.options(this.kind));
    this.refit();
  }

  focus(): boolean {
    if (this.term.textarea === undefined) return false;
    this.term.focus();
    return true;
  }

  // ---- touch ----

  // One finger: a tap under 8 px, whole rows of vertical scrolling (wheel events
  // to a program that tracks the mouse or draws the alternate screen), sideways
  // scrolling of the host element, or, in select mode, a selection.
  private touches(): void {
    let x0 = 0;
    let y0 = 0;
    let lastX = 0;
    let lastY = 0;
    let rest = 0;
    let moved = false;
    let from: { col: number; row: number } | undefined;
    const cell = (x: number, y: number) => {
      const r = this.element.querySelector(".xterm-screen")?.getBoundingClientRect();
      if (r === undefined || r.width === 0) return undefined;
      const col = Math.max(0, Math.min(this.term.cols - 1, Math.floor(((x - r.left) / r.width) * this.term.cols)));
      const row = Math.max(0, Math.min(this.term.rows - 1, Math.floor(((y - r.top) / r.height) * this.term.rows)));
      return { col, row: row + this.term.buffer.active.viewportY };
    };
    this.element.addEventListener(
      "touchstart",
      (e) => {
        if (e.touches.length !== 1) return;
        const t = e.touches[0]!;
        x0 = lastX = t.clientX;
        y0 = lastY = t.clientY;
        rest = 0;
        moved = false;
        from = this.selecting ? cell(t.clientX, t.clientY) : undefined;
      },
      { passive: true },
    );
    this.element.addEventListener(
      "touchmove",
      (e) => {
        if (e.touches.length !== 1) return;
        const t = e.touches[0]!;
        if (!moved && Math.abs(t.clientX - x0) < 8 && Math.abs(t.clientY - y0) < 8) return;
        moved = true;
        e.preventDefault();
        if (this.selecting && from !== undefined) {
          const to = cell(t.clientX, t.clientY);
          if (to !== undefined) {
            const a = from.row * this.term.cols + from.col;
            const b = to.row * this.term.cols + to.col;
            const start = a <= b ? from : to;
            this.term.select(start.col, start.row, Math.abs(b - a) + 1);
          }
          return;
        }
        const dx = lastX - t.clientX;
        const dy = lastY - t.clientY;
        lastX = t.clientX;
        lastY = t.clientY;
        if (Math.abs(dx) > Math.abs(dy)) {
          this.element.scrollLeft += dx;
          return;
        }
        const rowEl = this.element.querySelector(".xterm-rows > div");
        const rowH = rowEl?.getBoundingClientRect().height || (this.term.options.fontSize ?? 14) * (this.term.options.lineHeight ?? 1.2);
        const total = rest + dy;
        const rows = Math.trunc(total / rowH);
        rest = total - rows * rowH;
        if (rows === 0) return;
        if (this.term.buffer.active.type === "alternate" || this.term.modes.mouseTrackingMode !== "none") {
          const screen = this.element.querySelector(".xterm-screen");
          for (let i = 0; i < Math.abs(rows); i++) screen?.dispatchEvent(new WheelEvent("wheel", { deltaY: Math.sign(rows) * rowH, deltaMode: 0, bubbles: true, cancelable: true, clientX: t.clientX, clientY: t.clientY }));
        } else this.term.scrollLines(rows);
      },
      { passive: false },
    );
  }

  selectByTouch(on: boolean): void {
    this.selecting = on;
    if (!on) this.term.clearSelection();
  }

  // ---- find ----

  async find(text: string, backwards: boolean, incremental = false): Promise<void> {
    if (this.search === undefined) {
      const { SearchAddon } = await import("@xterm/addon-search");
      if (this.disposed) return;
      this.search = new SearchAddon();
      this.term.loadAddon(this.search);
      this.search.onDidChangeResults(({ resultIndex, resultCount }) => {
        const n = this.term.options.scrollback ?? 1000;
        this.tell("matches", resultCount === 0 ? `No matches in the last ${n} lines` : resultIndex < 0 ? `More than ${resultCount} matches. Narrow the search.` : `${resultIndex + 1} of ${resultCount}`);
      });
    }
    if (text === "") {
      this.search.clearDecorations();
      this.tell("matches", "");
      return;
    }
    const o: ISearchOptions = {
      incremental: incremental && !backwards,
      decorations: { matchBackground: css("--res"), activeMatchBackground: css("--bl"), matchOverviewRuler: css("--bl"), activeMatchColorOverviewRuler: css("--tx-hi") },
    };
    if (backwards) this.search.findPrevious(text, o);
    else this.search.findNext(text, o);
  }

  stopFind(): void {
    this.search?.clearDecorations();
    this.tell("matches", "");
  }

  // ---- links ----

  private hoverTitle(t: string): void {
    this.element.title = t;
  }

  private openUri(e: MouseEvent, uri: string): void {
    if (!/^https?:\/\//i.test(uri) || !modOpens(e)) return;
    this.pool.openWeb(uri);
  }

  private links(y: number): ILink[] {
    const buf = this.term.buffer.active;
    let first = y - 1;
    while (first > 0 && buf.getLine(first)?.isWrapped) first--;
    let last = first;
    while (buf.getLine(last + 1)?.isWrapped) last++;
    let text = "";
    for (let i = first; i <= last; i++) text += buf.getLine(i)?.translateToString(i === last) ?? "";
    const cols = this.term.cols;
    const at = (idx: number) => ({ x: (idx % cols) + 1, y: first + Math.floor(idx / cols) + 1 });
    const onRow = (s: number, e: number) => at(s).y <= y && at(e - 1).y >= y;
    const out: ILink[] = [];
    for (const w of webLinks(text)) {
      if (!onRow(w.start, w.end)) continue;
      out.push({ range: { start: at(w.start), end: at(w.end - 1) }, text: w.text, activate: (e) => this.openUri(e, w.text), hover: () => this.hoverTitle(webTitle()), leave: () => this.hoverTitle("") });
    }
    for (const f of fileLinks(text)) {
      if (!onRow(f.start, f.end)) continue;
      const target = this.pool.resolveFile(this, f.path);
      if (target === undefined) continue;
      out.push({
        range: { start: at(f.start), end: at(f.end - 1) },
        text: f.text,
        activate: (e) => {
          if (modOpens(e)) this.pool.model.open({ kind: "file", projectId: this.pool.model.store.get().projectId, checkout: target.checkout, path: target.path, line: f.line, ...(f.col !== undefined ? { col: f.col } : {}) });
        },
        hover: () => this.hoverTitle(fileTitle()),
        leave: () => this.hoverTitle(""),
      });
    }
    return out;
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.seq++;
    this.stream?.cancel();
    this.term.dispose();
    this.element.remove();
  }
}

interface NameSet {
  at: number;
  names?: ReadonlySet<string>;
  reading?: boolean;
}

export class TermPool {
  readonly windowId = crypto.randomUUID();
  readonly views = new Map<string, LiveView>();
  generation = 0;
  private ticks = 0;
  private wasLost = false;
  private shownWaiters: (() => void)[] = [];
  private names = new Map<string, NameSet>();
  private genListeners = new Set<() => void>();
  constructor(readonly model: AppModel) {
    setFinder(model, {
      find: (id, text, backwards, incremental) => void this.views.get(id)?.find(text, backwards, incremental),
      stop: (id) => this.views.get(id)?.stopFind(),
      focus: (id) => void this.views.get(id)?.focus(),
      onMatches: (id, fn) => this.views.get(id)?.on("matches", fn) ?? (() => {}),
    });
    model.host.on("term.resized", (d) => this.views.get(d.id)?.resizedOnHost(d.cols, d.rows, d.by ?? ""));
    model.host.on("term.renamed", (d) => {
      const v = this.views.get(d.id);
      if (v !== undefined) v.title = d.title;
    });
    let last = model.store.get();
    model.store.subscribe((s) => {
      const was = last;
      last = s;
      // a replacement connection took over from a connected one: every view draws anew
      if (s.conn.kind === "connected" && was.conn.kind === "connected" && s.conn.hello !== was.conn.hello) for (const v of this.views.values()) v.reattach();
      if (s.conn.kind !== was.conn.kind) {
        if (s.conn.kind === "connected" && this.wasLost) {
          this.wasLost = false;
          this.disposeAll();
        } else if (s.conn.kind === "disconnected") this.wasLost = true;
      }
      if (s.screenReader !== was.screenReader) this.optionsChanged();
    });
    let terminal = this.settings().terminal;
    model.services.get(UserSettings).store.subscribe((s) => {
      if (s.settings.terminal === terminal) return;
      terminal = s.settings.terminal;
      this.optionsChanged();
    });
    model.quiet.watch((q) => {
      if (!q) for (const w of this.shownWaiters.splice(0)) w();
    });
  }

  tick(): number {
    return ++this.ticks;
  }

  settings(): Settings {
    return this.model.services.get(UserSettings).store.get().settings;
  }

  private optionsChanged(): void {
    for (const v of this.views.values()) v.applyOptions();
  }

  options(kind: TermKind) {
    const st = this.model.store.get();
    const t = this.settings().terminal;
    const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
    return {
      fontFamily: css("--mono") || "monospace",
      lineHeight: kind === "claude" ? 1.2 : 1.27,
      fontSize: t.fontSize,
      scrollback: t.scrollback,
      cursorStyle: (["block", "underline", "bar"].includes(t.cursor) ? t.cursor : "block") as "block" | "underline" | "bar",
      cursorBlink: t.cursorBlink && !reduced,
      screenReaderMode: st.screenReader,
      theme: theme(kind),
    };
  }

  get(id: string, kind: TermKind): LiveView {
    let v = this.views.get(id);
    if (v === undefined || v.disposed) {
      v = new LiveView(this, id, kind);
      this.views.set(id, v);
    }
    v.used = this.tick();
    const hidden = [...this.views.values()].filter((x) => x !== v && x.mounts === 0).sort((a, b) => a.used - b.used);
    for (const x of hidden.slice(0, Math.max(0, hidden.length - HIDDEN_KEPT))) this.drop(x.id);
    return v;
  }

  // The host says the terminal is gone.
  drop(id: string): void {
    this.views.get(id)?.dispose();
    this.views.delete(id);
  }

  private disposeAll(): void {
    for (const v of this.views.values()) v.dispose();
    this.views.clear();
    this.generation++;
    for (const fn of [...this.genListeners]) fn();
  }

  watchGeneration(fn: () => void): () => void {
    this.genListeners.add(fn);
    return () => this.genListeners.delete(fn);
  }

  // Output waits while the page is quiet (hidden).
  gate(): Promise<void> {
    if (!this.model.quiet.quiet) return Promise.resolve();
    return new Promise((r) => this.shownWaiters.push(r));
  }

  // A client shortcut that works from a terminal.
  isShortcut(e: KeyboardEvent): boolean {
    const keys = keyString(e, isMac());
    const settings = this.settings();
    return keys !== undefined && APP_SHORTCUTS.some((a) => a.terminal && answersTo(a.id, keys, settings, isMac()));
  }

  findRequested(v: LiveView): void {
    askFind(this.model, v.id);
  }

  askPaste(v: LiveView, text: string): void {
    if (this.model.readOnly) return;
    const q = pasteQuestion(normalisePaste(text));
    if (q === undefined) {
      v.paste(text);
      return;
    }
    this.model.openDialog({ kind: "confirm", title: "Paste this much?", text: q, action: "Paste", busy: "Pasting...", run: () => v.paste(text) });
  }

  async pasteFromClipboard(v: LiveView): Promise<void> {
    let text: string;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      this.model.say(isTouch() ? "The browser did not allow pasting. Paste from your keyboard instead." : `Press ${isMac() ? "Cmd" : "Ctrl"}+V to paste`);
      return;
    }
    this.askPaste(v, text);
  }

  openWeb(uri: string): void {
    window.open(uri, "_blank", "noopener");
  }

  // The candidate checkouts of a view's file links, in order.
  private candidates(v: LiveView): Candidate[] {
    const st = this.model.store.get();
    const root = this.model.project?.root ?? "";
    const folder = (c: string) => (c === "" ? root : c);
    const out: Candidate[] = [];
    const s = v.kind === "claude" ? this.model.services.get(Sessions).store.get().sessions?.find((x) => x.termId === v.id) : undefined;
    if (s !== undefined) {
      const c = s.checkout === root ? "" : s.checkout;
      out.push({ checkout: c, folder: folder(c) });
    }
    out.push({ checkout: st.checkout, folder: folder(st.checkout) });
    out.push({ checkout: "", folder: root });
    return out;
  }

  resolveFile(v: LiveView, path: string): { checkout: string; path: string } | undefined {
    const projectId = this.model.store.get().projectId;
    if (projectId === undefined) return undefined;
    return resolveFile(path, this.candidates(v), (checkout) => this.namesOf(projectId, checkout));
  }

  // A checkout's file names, cached for 30 s; undefined while being read.
  private namesOf(projectId: string, checkout: string): ReadonlySet<string> | undefined {
    const key = `${projectId}\n${checkout}`;
    const now = Date.now();
    const had = this.names.get(key);
    if (had !== undefined && (had.reading || now - had.at < NAMES_FOR_MS)) return had.names;
    this.names.set(key, { at: now, reading: true, ...(had?.names !== undefined ? { names: had.names } : {}) });
    this.model.host.call("files.names", { projectId, checkout }).then(
      (r) => {
        for (const [k, e] of this.names) if (Date.now() - e.at >= NAMES_FOR_MS) this.names.delete(k);
        this.names.set(key, { at: Date.now(), names: new Set(r.paths) });
      },
      () => this.names.delete(key),
    );
    return had?.names;
  }
}

const pools = new WeakMap<AppModel, TermPool>();
const livePools = new Set<TermPool>();

export function poolOf(model: AppModel): TermPool {
  let p = pools.get(model);
  if (p === undefined) {
    pools.set(model, (p = new TermPool(model)));
    livePools.add(p);
  }
  return p;
}

// Empties a view's screen in this window only.
export function clearView(v: LiveView): void {
  v.term.clear();
}

export { normalisePaste };

onShellClosed((id) => {
  for (const p of livePools) p.drop(id);
});
