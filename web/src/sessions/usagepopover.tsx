// The usage chip's popover, loaded with its first opening: the account's usage
// windows, the sessions' context, cost and process figures, and the switch that
// reads limits from Claude Code's status line.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import { resetsText, windowLabel } from "./usage";
import { UsageInfo } from "./usageservice";
import type { SessionStatsList } from "../proto.gen";
import type { Stats } from "./vocab";
import { useService, useServiceOf } from "../ui/service";
import { Sessions } from "./service";

export const STATS_EVERY_MS = 2000;

export function readStats(v: SessionStatsList): Stats[] {
  return v.stats.map((s) => ({ id: s.id, ...(typeof s.cpuPercent === "number" ? { cpuPercent: s.cpuPercent } : {}), memory: s.memory, processes: s.processes }));
}

// The process figures, read at once and every 2 s while connected and shown.
export function useStats(model: AppModel, on: boolean): Stats[] | undefined {
  const connected = useStore((s) => s.conn.kind === "connected");
  const [stats, setStats] = useState<Stats[] | undefined>(undefined);
  useEffect(() => {
    if (!on || !connected) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const read = () => {
      if (document.visibilityState === "hidden") {
        timer = setTimeout(read, STATS_EVERY_MS);
        return;
      }
      model.host.call("sessions.stats", {}).then(
        (r) => live && setStats(readStats(r)),
        () => live && setStats(undefined),
      ).finally(() => {
        if (live) timer = setTimeout(read, STATS_EVERY_MS);
      });
    };
    read();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [on, connected]);
  return stats;
}

export function Popover({ close, chip }: { close: () => void; chip: HTMLElement | null }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const st = { sessions: useService(Sessions, (s) => s.sessions) };
  const usage = useServiceOf(UsageInfo);
  const u = useService(UsageInfo, (s) => s.usage);
  const stats = useStats(model, true);
  const [saving, setSaving] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.focus();
    const down = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!box.current?.contains(t) && !chip?.contains(t)) close();
    };
    document.addEventListener("pointerdown", down, true);
    return () => document.removeEventListener("pointerdown", down, true);
  }, []);
  const live = (st.sessions ?? []).filter((s) => s.state !== "exited");
  return (
    <div
      ref={box}
      class="usage-pop"
      role="dialog"
      aria-label="Usage"
      tabIndex={-1}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          close();
          chip?.focus();
        }
      }}
      onFocusOut={(e) => {
        const to = e.relatedTarget as Node | null;
        if (to !== null && !box.current?.contains(to) && !chip?.contains(to)) close();
      }}
    >
      {u?.windows.map((w) => (
        <div class="usage-window" key={w.name}>
          <span>{visible(windowLabel(w.name))}</span>
          <meter min={0} max={100} high={80} value={w.percent} aria-label={windowLabel(w.name)} />
          <span>{[`${Math.round(w.percent)}%`, w.resetsAt !== undefined ? resetsText(w.resetsAt) : ""].filter((x) => x !== "").join(", ")}</span>
        </div>
      ))}
      {u !== undefined && u.statusLine && u.windows.length === 0 && u.sessions.length === 0 && <p class="field-hint">No usage reported yet</p>}
      {live.length > 0 && (
        <table class="usage-table">
          <thead>
            <tr>
              <th scope="col">Session</th>
              <th scope="col">Context</th>
              <th scope="col">Cost</th>
              <th scope="col">CPU</th>
              <th scope="col">Memory</th>
            </tr>
          </thead>
          <tbody>
            {live.map((s) => {
              const x = u?.sessions.find((y) => y.id === s.id);
              const p = stats?.find((y) => y.id === s.id);
              return (
                <tr key={s.id}>
                  <td>{visible(s.name)}</td>
                  <td>{x?.contextPercent !== undefined && x.contextPercent !== null ? `${Math.round(x.contextPercent)}%` : "-"}</td>
                  <td>{x?.costUsd !== undefined ? `~$${x.costUsd.toFixed(2)}` : "-"}</td>
                  <td>{p?.cpuPercent !== undefined ? `${Math.round(p.cpuPercent)}%` : "-"}</td>
                  <td>{p !== undefined ? `${Math.round(p.memory / 1048576)} MiB` : "-"}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <label class="check">
        <input
          type="checkbox"
          checked={u?.statusLine === true}
          disabled={u === undefined || access.readOnly || saving}
          onChange={async (e) => {
            setSaving(true);
            await usage.setStatusLine((e.currentTarget as HTMLInputElement).checked);
            setSaving(false);
          }}
        />{" "}
        Read limits from the status line
      </label>
      <p class="field-hint">Limits show for Pro and Max sign-ins. With an API key only cost shows. Applies to sessions started or restarted from now on. Your own status line still shows.</p>
    </div>
  );
}
