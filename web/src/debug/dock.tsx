// The debug dock: the step toolbar and status, and while stopped the thread,
// frames, evaluation, watches and the frame's variables; the breakpoints always.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { useModel, useStore } from "../app/context";
import { useDesk } from "../desk/context";
import { DockHead } from "../desk/dockhead";
import { shortcutLabel } from "../desk/keys";
import type { DebugBreakpoint, DebugFrame, DebugVariable } from "../proto.gen";
import { Runs } from "../runs/model";
import { Button } from "../ui/button";
import { copyText } from "../ui/clipboard";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import { useRovingList } from "../ui/lists";
import { openMenu } from "../ui/menu";
import { sentence } from "../ui/sentences";
import { useService, useServiceOf } from "../ui/service";
import { breakpointDetail } from "./breakpoints";
import { Debug, NOT_STOPPED, STEPS } from "./model";
import { statusText } from "./texts";
import { MAX_WATCHES } from "./watches";
import "../theme/views.css";

const baseName = (p: string) => p.slice(p.lastIndexOf("/") + 1);
const frameWhere = (f: DebugFrame) => `${f.path !== undefined && f.path !== "" ? f.path : (f.source ?? "")}:${f.line}`;

export function DebugDock(): JSX.Element {
  const model = useModel();
  const desk = useDesk();
  const access = useAccess();
  const d = useServiceOf(Debug);
  const st = useService(Debug, (s) => s);
  const projectId = useStore((s) => s.projectId);
  useEffect(() => {
    if (st.projectId !== projectId) void d.load();
  }, [projectId]);
  const runs = useService(Runs, (s) => s.runs);
  const status = st.status;
  const stopped = d.stoppedThread() !== undefined;
  const runName = runs?.find((r) => r.id === status?.run)?.name;
  const ro = access.readOnly ? (model.whyReadOnly ?? "") : undefined;
  const bpCount = st.files.reduce((n, f) => n + f.breakpoints.length, 0);
  const toggleKey = shortcutLabel("toggleBreakpoint", desk.settings(), desk.o.mac) ?? "";
  const text = statusText(status);
  let idle: string;
  if (status?.state === "running")
    idle = bpCount === 0 ? `The program is running. No breakpoints are set. Click beside a line number, or press ${toggleKey} on a line, to set one. Until then it stops only when paused.` : bpCount === 1 ? "The program is running. It stops at its breakpoint." : `The program is running. It stops at one of its ${bpCount} breakpoints.`;
  else idle = bpCount === 0 ? `${text} No breakpoints are set. Click beside a line number, or press ${toggleKey} on a line, to set one.` : text;
  return (
    <div class="debug-dock">
      <DockHead pane="debug" title={runName !== undefined ? `Debug: ${runName}` : "Debug"} hide="Hide debug" terminal>
        <div class="debug-toolbar" role="toolbar" aria-label="Stepping">
          {STEPS.map((s) => (
            <Button key={s.command} small label={s.label} shortcut={s.key} disabledReason={ro ?? (stopped ? undefined : NOT_STOPPED)} onClick={() => d.step(s.command)} />
          ))}
          <Button small label="Run to cursor" shortcut={shortcutLabel("runToCursor", desk.settings(), desk.o.mac)} disabledReason={ro ?? (stopped ? undefined : NOT_STOPPED)} onClick={() => desk.run("runToCursor")} />
          <Button small label="Pause" disabledReason={ro ?? (status?.state === "running" ? undefined : "The program is not running")} onClick={() => d.pause()} />
          <Button small variant="danger" label="Stop" disabledReason={ro ?? (status !== undefined && status.state !== "ended" ? undefined : "Nothing is being debugged")} onClick={() => d.stop()} />
        </div>
      </DockHead>
      <p class="debug-status" role="status">
        {visible(text)}
      </p>
      {stopped ? (
        <div class="debug-columns">
          <div class="debug-col">
            <Threads />
            <Frames />
            <Breakpoints />
          </div>
          <div class="debug-col">
            <Evaluate />
            <Watches />
            <Variables />
          </div>
        </div>
      ) : (
        <div class="debug-idle">
          <Breakpoints />
          <p class="debug-text">{visible(idle)}</p>
          {status === undefined && <Button small label="Run configurations" onClick={() => desk.showPane("runs")} />}
          <Watches />
        </div>
      )}
    </div>
  );
}

function Threads(): JSX.Element | null {
  const d = useServiceOf(Debug);
  const threads = useService(Debug, (s) => s.threads);
  const thread = useService(Debug, (s) => s.status?.thread);
  if (threads.length < 2) return null;
  return (
    <label class="field debug-thread">
      <span class="field-label">Thread</span>
      <select class="input" value={String(thread ?? "")} onChange={(e) => d.selectThread(Number((e.target as HTMLSelectElement).value))}>
        {threads.map((t) => (
          <option key={t.id} value={String(t.id)}>
            {visible(t.name)}
          </option>
        ))}
      </select>
    </label>
  );
}

function Frames(): JSX.Element {
  const d = useServiceOf(Debug);
  const frames = useService(Debug, (s) => s.frames);
  const selected = useService(Debug, (s) => s.frame);
  const ids = frames.map((f) => String(f.id));
  const nav = useRovingList({ ids, current: selected === undefined ? undefined : String(selected) });
  const line = (f: DebugFrame) => `${f.name} ${frameWhere(f)}`;
  const menu = (f: DebugFrame, e: MouseEvent) => {
    e.preventDefault();
    openMenu({
      items: [
        { label: "Copy frame", run: () => void copyText(line(f)) },
        { label: "Copy stack", run: () => void copyText(frames.map(line).join("\n")) },
      ],
      at: { x: e.clientX, y: e.clientY },
    });
  };
  return (
    <section class="debug-section" aria-label="Frames">
      <h3 class="debug-subhead">Frames</h3>
      <ul class="debug-list" role="listbox" aria-label="Frames">
        {frames.map((f) => (
          <li key={f.id} {...nav.rowProps(String(f.id))} role="option" aria-selected={f.id === selected} class={`debug-row${f.id === selected ? " is-selected" : ""}`} onClick={() => d.selectFrame(f.id)} onContextMenu={(e) => menu(f, e)}>
            <span class="debug-name">{visible(f.name)}</span>
            <span class="debug-where">{visible(frameWhere(f))}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Breakpoints(): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const d = useServiceOf(Debug);
  const files = useService(Debug, (s) => s.files);
  const checkout = useStore((s) => s.checkout);
  const all: { path: string; bp: DebugBreakpoint }[] = files.flatMap((f) => f.breakpoints.map((bp) => ({ path: f.path, bp })));
  const remove = (i: number) => {
    const { path, bp } = all[i]!;
    void d.removeBreakpoint(path, bp.line).then(() => {
      const next = document.querySelectorAll<HTMLElement>(".debug-bp-open")[Math.min(i, all.length - 2)];
      next?.focus();
    });
  };
  return (
    <section class="debug-section" aria-label="Breakpoints">
      <h3 class="debug-subhead">{`Breakpoints (${all.length})`}</h3>
      <ul class="debug-list">
        {all.map(({ path, bp }, i) => {
          const where = `${baseName(path)}:${bp.line}`;
          const detail = breakpointDetail(bp);
          return (
            <li key={`${path}:${bp.line}`} class="debug-row">
              <button
                type="button"
                class="debug-bp-open"
                title={path}
                onClick={() => model.open({ kind: "file", ...model.here(), checkout, path, line: bp.line })}
                onKeyDown={(e) => {
                  if (e.key === "Delete" && !access.readOnly) {
                    e.preventDefault();
                    remove(i);
                  }
                }}
              >
                <span class="debug-name">{visible(where)}</span>
                {detail !== "" && <span class="debug-where">{visible(detail)}</span>}
              </button>
              {!access.readOnly && <Button small variant="link" label="×" aria-label={visible(`Remove the breakpoint at ${where}`)} onClick={() => remove(i)} />}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function Evaluate(): JSX.Element {
  const d = useServiceOf(Debug);
  const ask = useService(Debug, (s) => s.evaluate);
  const frame = useService(Debug, (s) => s.frame);
  const status = useService(Debug, (s) => s.status);
  const full = useService(Debug, (s) => s.watches.length >= MAX_WATCHES);
  const [text, setText] = useState(ask.text);
  const [asked, setAsked] = useState("");
  const [result, setResult] = useState<{ value?: DebugVariable; error?: string } | "reading" | undefined>(undefined);
  useEffect(() => {
    if (ask.n > 0) setText(ask.text);
  }, [ask.n]);
  useEffect(() => {
    if (asked === "") return;
    let live = true;
    setResult("reading");
    void d.evaluate(asked).then((r) => live && setResult(r));
    return () => {
      live = false;
    };
  }, [asked, frame, status?.line, status?.thread]);
  return (
    <section class="debug-section" aria-label="Evaluate">
      <form
        class="debug-eval"
        onSubmit={(e) => {
          e.preventDefault();
          if (text.trim() !== "") setAsked(text.trim());
        }}
      >
        <input class="input debug-mono" aria-label="Evaluate: type an expression, then Enter" placeholder="Evaluate: type an expression, then Enter" value={text} spellcheck={false} autoComplete="off" onInput={(e) => setText((e.target as HTMLInputElement).value)} />
        <Button small label="Watch" disabledReason={asked === "" ? "Evaluate an expression first" : full ? "At most 20 watches" : undefined} onClick={() => d.addWatch(asked)} />
      </form>
      {result !== undefined && (
        <p class="debug-result" aria-live="polite">
          <span class="debug-name">Result </span>
          <code class="debug-mono">{result === "reading" ? "Reading..." : visible(result.error ?? result.value?.value ?? "")}</code>
        </p>
      )}
    </section>
  );
}

function Watches(): JSX.Element {
  const d = useServiceOf(Debug);
  const watches = useService(Debug, (s) => s.watches);
  const values = useService(Debug, (s) => s.values);
  const stopped = useService(Debug, (s) => s.status?.state === "stopped");
  const [text, setText] = useState("");
  const full = watches.length >= MAX_WATCHES;
  return (
    <section class="debug-section" aria-label="Watches">
      <h3 class="debug-subhead">Watches</h3>
      <ul class="debug-list">
        {watches.map((w) => {
          const v = values[w];
          return (
            <li key={w} class="debug-row">
              <span
                class="debug-watch"
                tabIndex={0}
                onKeyDown={(e) => {
                  if (e.key === "Delete") {
                    e.preventDefault();
                    d.removeWatch(w);
                  }
                }}
              >
                <code class="debug-mono">{visible(w)}</code>
                {" = "}
                <code class="debug-mono">{!stopped ? "Read when the program stops" : visible(v === undefined ? "Reading..." : (v.error ?? v.value?.value ?? ""))}</code>
                {stopped && v?.changed === true && <span class="debug-changed"> (changed since the last stop)</span>}
              </span>
              <Button small variant="link" label="×" aria-label={visible(`Stop watching ${w}`)} onClick={() => d.removeWatch(w)} />
            </li>
          );
        })}
      </ul>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (d.addWatch(text)) setText("");
        }}
      >
        <input
          class="input debug-mono"
          aria-label={full ? "At most 20 watches" : "Add a watch: type an expression, then Enter"}
          placeholder={full ? "At most 20 watches" : "Add a watch: type an expression, then Enter"}
          disabled={full}
          value={text}
          spellcheck={false}
          autoComplete="off"
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
        />
      </form>
    </section>
  );
}

function Variables(): JSX.Element {
  const model = useModel();
  const frame = useService(Debug, (s) => s.frame);
  const session = useService(Debug, (s) => s.status?.session ?? "");
  const [scopes, setScopes] = useState<{ name: string; ref: number }[] | string | undefined>(undefined);
  useEffect(() => {
    if (frame === undefined) return;
    let live = true;
    setScopes(undefined);
    model.host.call("debug.scopes", { session, frame }).then(
      (r) => live && setScopes(r.scopes),
      (e) => live && setScopes(sentence(e, model.machine)),
    );
    return () => {
      live = false;
    };
  }, [session, frame]);
  return (
    <section class="debug-section" aria-label="Variables">
      <h3 class="debug-subhead">Variables</h3>
      {scopes === undefined ? (
        <p class="debug-text">Reading the variables...</p>
      ) : typeof scopes === "string" ? (
        <p class="debug-text">{visible(scopes)}</p>
      ) : (
        <ul class="debug-tree" role="tree" aria-label="Variables">
          {scopes.map((s, i) => (
            <VarNode key={`${frame}:${s.name}`} session={session} v={{ name: s.name, value: "", ref: s.ref }} level={0} open={i === 0} parentRef={0} />
          ))}
        </ul>
      )}
    </section>
  );
}

const PAGE = 100;

function VarNode({ session, v, level, open: startOpen, parentRef }: { session: string; v: DebugVariable; level: number; open: boolean; parentRef: number }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const [open, setOpen] = useState(startOpen);
  const [kids, setKids] = useState<DebugVariable[] | string | undefined>(undefined);
  const [value, setValue] = useState(v.value);
  const [shown, setShown] = useState(PAGE);
  const hasKids = (v.ref ?? 0) > 0;
  const indexed = v.indexed ?? 0;
  useEffect(() => {
    if (!open || !hasKids || kids !== undefined) return;
    model.host.call("debug.variables", { session, ref: v.ref!, ...(indexed > 0 ? { start: 0, count: Math.min(PAGE, indexed) } : {}) }).then(
      (r) => setKids(r.variables),
      (e) => setKids(sentence(e, model.machine)),
    );
  }, [open]);
  const more = async () => {
    if (!Array.isArray(kids)) return;
    const r = await model.host.call("debug.variables", { session, ref: v.ref!, start: kids.length, count: Math.min(PAGE, indexed - kids.length) });
    setKids([...kids, ...r.variables]);
    setShown(shown + PAGE);
  };
  const settable = !hasKids && parentRef > 0 && !access.readOnly;
  const set = () =>
    model.openDialog({
      kind: "rename",
      title: `Set ${v.name}`,
      label: "Value",
      value,
      action: "Set",
      run: async (text: string) => {
        const r = await model.host.call("debug.setVariable", { session, ref: parentRef, name: v.name, value: text });
        setValue(r.value);
      },
    });
  return (
    <li
      role="treeitem"
      aria-level={level + 1}
      aria-expanded={hasKids ? open : undefined}
      aria-selected={false}
      tabIndex={0}
      class="debug-var"
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === "ArrowRight" && hasKids) setOpen(true);
        else if (e.key === "ArrowLeft") setOpen(false);
        else if (e.key === "F2" && settable) set();
        else return;
        e.preventDefault();
      }}
    >
      <div class="debug-var-line" style={{ paddingLeft: `${level * 1.2}em` }} onClick={() => hasKids && setOpen(!open)}>
        <span class="debug-twist" aria-hidden="true">
          {hasKids ? (open ? "▾" : "▸") : ""}
        </span>
        <span class="debug-name">{visible(v.name)}</span>
        {value !== "" && (
          <>
            {" = "}
            <code class="debug-mono">{visible(value)}</code>
          </>
        )}
        {settable && <Button small variant="link" label="✎" aria-label="Set value (F2)" onClick={set} />}
      </div>
      {open && hasKids && (
        <ul role="group">
          {kids === undefined ? (
            <li class="debug-text">Reading...</li>
          ) : typeof kids === "string" ? (
            <li class="debug-text">{visible(kids)}</li>
          ) : (
            <>
              {kids.map((k) => (
                <VarNode key={k.name} session={session} v={k} level={level + 1} open={false} parentRef={v.ref!} />
              ))}
              {indexed > kids.length && (
                <li>
                  <Button small variant="link" label={`Show ${Math.min(PAGE, indexed - kids.length)} more of ${indexed}`} onClick={more} />
                </li>
              )}
            </>
          )}
        </ul>
      )}
    </li>
  );
}
