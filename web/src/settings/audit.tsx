// The "Audit log" settings page: who did what on the host and when, with a
// free-text filter, one kind of event at a time, a download of the whole log,
// and a way to revoke the device an entry verified or raised.

import type { JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { AuditEntry, Device } from "../proto.gen";
import { useModel, useStore } from "../app/context";
import type { AppModel } from "../app/model";
import { releaseName } from "../app/model";
import { cleanName } from "../link/link";
import { readWhole } from "../link/stream";
import { Button } from "../ui/button";
import type { DialogRecord } from "../ui/context";
import { useData } from "../ui/data";
import { saveBytes } from "../ui/download";
import { visible } from "../ui/escape";
import { sentence } from "../ui/sentences";
import { Failed, TableHead } from "./rows";
import "../theme/views.css";

export const AUDIT_LIMIT = 200;
const NO_DEVICES: Device[] = [];

type Line = (t: string, outcome: string) => string;

interface Kind {
  action: string;
  label: string;
  line: Line;
}

const k = (action: string, label: string, line: Line | string): Kind => ({ action, label, line: typeof line === "string" ? () => line : line });

// "abc1234def into main" reads "Merged commit abc1234 into main".
function mergeLine(t: string): string {
  const m = /^([0-9a-fA-F]{7,}) into ([\s\S]*)$/.exec(t);
  return m === null ? t : `Merged commit ${m[1]!.slice(0, 7)} into ${m[2]}`;
}

const lastPart = (t: string) => t.split("/").at(-1) ?? t;

// The kinds of event in their groups, in the order the choice lists them.
export const AUDIT_GROUPS: [string, Kind[]][] = [
  [
    "Devices",
    [
      k("pair_link", "Pairing links", "Made a pairing link"),
      k("pair", "Pairing", (t) => `Paired ${t}`),
      k("email_pairing", "Pairing by email turned on or off", (_, o) => `Turned pairing by email ${o === "on" ? "on" : "off"}`),
      k("verify", "Verifying", (t) => `Verified ${t}`),
      k("confirm", "Devices confirmed", (t) => `Confirmed ${t}`),
      k("role", "Role changes", (t, o) => `Set ${t} to ${o === "owner" ? "Owner" : "Watch"}`),
      k("revoke", "Revoking", (t) => `Revoked ${t}`),
      k("connect", "Connections", (t) => `${t} connected`),
      k("refused", "Refused", (t) => `Refused: ${t}`),
      k("expire", "Expiry", (t) => `${t} expired`),
      k("enable", "Remote access turned on", "Turned remote access on"),
      k("disable", "Remote access turned off", "Turned remote access off"),
      k("remote on", "Remote access turned on for the account", (t) => `Turned remote access on (${t})`),
      k("remote off", "Remote access turned off for the account", "Turned remote access off"),
    ],
  ],
  [
    "Account",
    [
      k("join code", "Join codes for another desktop", "Made a join code for another desktop"),
      k("remove desktop", "Desktops removed", (t) => `Removed ${t} from the account`),
      k("delete account", "Account deleted", "Deleted the account"),
    ],
  ],
  [
    "Quillmere",
    [
      k("update", "Updates", (t) => `Updated Quillmere to ${releaseName(t)}`),
      k("restart", "Restarts", "Restarted Quillmere"),
      k("quit", "Quits", "Quit Quillmere"),
      k("autostart_on", "Start at sign-in turned on", "Turned on starting Quillmere at sign-in"),
      k("autostart_off", "Start at sign-in turned off", "Turned off starting Quillmere at sign-in"),
    ],
  ],
  [
    "Git",
    [
      k("merge", "Merges", mergeLine),
      k("checks_allow", "Checks allowed", (t) => `Allowed the checks of ${lastPart(t)}`),
      k("delete branch", "Branches deleted", (t) => `Deleted the branch ${t}`),
      k("discard branch", "Work discarded", (t) => `Discarded the work on ${t}`),
      k("discard detached tree", "Worktrees with no branch discarded", (t) => `Discarded the worktree ${t}`),
      k("discard uncommitted work", "Uncommitted work kept before a discard", (t) => `Kept the uncommitted work of ${t} before discarding it`),
    ],
  ],
  [
    "Keys and providers",
    [
      k("key_set", "API keys saved", (t) => `Saved the API key ${t}`),
      k("key_remove", "API keys removed", (t) => `Removed the API key ${t}`),
      k("provider_set", "Providers saved", (t) => `Saved the provider ${t}`),
      k("provider_remove", "Providers removed", (t) => `Removed the provider ${t}`),
      k("provider_pull", "Models downloaded", (t) => `Downloaded the model of ${t}`),
    ],
  ],
  [
    "Roles and helpers",
    [
      k("role_save", "Roles saved", (t) => `Saved the role ${t}`),
      k("role_delete", "Roles deleted", (t) => `Deleted the role ${t}`),
      k("spawn_ask", "Asking before helpers start turned on", (t) => `Turned on asking before helpers start in ${t}`),
      k("spawn_unasked", "Asking before helpers start turned off", (t) => `Turned off asking before helpers start in ${t}`),
      k("spawn_allow", "Helpers allowed", "Allowed a helper to start"),
      k("spawn_refuse", "Helpers refused", "Refused a helper"),
    ],
  ],
  [
    "Runs and debugging",
    [
      k("run save", "Run configurations saved", (t) => `Saved the run configuration ${t}`),
      k("run delete", "Run configurations deleted", (t) => `Deleted the run configuration ${t}`),
      k("run start", "Runs started", (t) => `Ran ${t}`),
      k("tests start", "Tests started", (t) => `Ran the tests ${t}`),
      k("tests start with coverage", "Tests started with coverage", (t) => `Ran the tests ${t} with coverage`),
      k("debug start", "Debugging started", (t) => `Started debugging ${t}`),
      k("debug stop", "Debugging stopped", (t) => `Stopped debugging ${t}`),
      k("debug set variable", "Variables set while debugging", (t) => `Set the variable ${t} while debugging`),
      k("debug breakpoints", "Breakpoints set", (t) => `Set breakpoints in ${t}`),
    ],
  ],
];

const KINDS = new Map(AUDIT_GROUPS.flatMap(([, l]) => l.map((x) => [x.action, x] as const)));

export const shownDeviceName = (d: Device): string => cleanName(d.name, "unnamed device");

// The actions whose line already says their outcome.
const SAID_IN_LINE = new Set(["role", "email_pairing"]);

// An entry's "What": its line, the outcome when it is not "ok" (unless the line
// says it), and how many times it repeated.
export function whatOf(e: AuditEntry): string {
  const t = e.target ?? "";
  const kind = KINDS.get(e.action);
  let what = kind !== undefined ? kind.line(t, e.outcome) : `${e.action} ${t}`.trim();
  if (e.outcome !== "" && e.outcome !== "ok" && !SAID_IN_LINE.has(e.action)) what += ` (${e.outcome.replaceAll("_", " ")})`;
  if ((e.count ?? 0) > 1) what += `, ${e.count} times`;
  return what;
}

// An entry's "Who": the machine's shell, the device that acted, or nobody.
export function whoOf(e: AuditEntry, machine: string, devices: readonly Device[]): string {
  const id = e.deviceId ?? "";
  if (id === "") return "";
  if (id === "shell") return `${machine} shell`;
  if (id === "email") return "email";
  const d = devices.find((x) => x.id === id);
  return d !== undefined ? shownDeviceName(d) : "a removed device";
}

// The one listed device an entry verified or raised, to revoke from the log.
export function revokable(e: AuditEntry, devices: readonly Device[]): Device | undefined {
  if (!((e.action === "verify" && e.outcome === "ok") || e.action === "role")) return undefined;
  const named = devices.filter((d) => shownDeviceName(d) === (e.target ?? ""));
  return named.length === 1 ? named[0] : undefined;
}

// Local hours and minutes today, else the day and short month; a time that
// does not parse is shown as it is.
export function timeOf(time: string, now: Date): { text: string; full: string } {
  const t = Date.parse(time);
  if (!Number.isFinite(t)) return { text: time, full: time };
  const d = new Date(t);
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  const hm = `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
  return { text: today ? hm : `${d.getDate()} ${d.toLocaleDateString("en", { month: "short" })}`, full: d.toLocaleString() };
}

export interface AuditRow {
  entry: AuditEntry;
  who: string;
  what: string;
  // who, a blank and what, in lower case: what the filter looks in
  haystack: string;
}

export function auditRows(entries: readonly AuditEntry[], machine: string, devices: readonly Device[]): AuditRow[] {
  return entries.map((entry) => {
    const who = whoOf(entry, machine, devices);
    const what = whatOf(entry);
    return { entry, who, what, haystack: `${who} ${what}`.toLowerCase() };
  });
}

export function filterRows(rows: readonly AuditRow[], filter: string): readonly AuditRow[] {
  const f = filter.trim().toLowerCase();
  return f === "" ? rows : rows.filter((r) => r.haystack.includes(f));
}

async function download(model: AppModel): Promise<void> {
  const r = await model.host.call("devices.auditDownload", {});
  saveBytes(await readWhole(model.host.stream(r.stream)), "audit.jsonl", "application/jsonl");
}

export function AuditTable({ rows, owner, devices, revoke }: { rows: readonly AuditRow[]; owner: boolean; devices: readonly Device[]; revoke: (d: Device) => void }): JSX.Element {
  const now = new Date();
  return (
    <table class="setting-table audit-table">
      <TableHead columns={["Time", "Who", "What"]} actions />
      <tbody>
        {rows.map((r, i) => {
          const t = timeOf(r.entry.time, now);
          const d = owner ? revokable(r.entry, devices) : undefined;
          return (
            <tr key={i}>
              <td class="audit-time" title={t.full}>
                {t.text}
              </td>
              <td class="audit-who">{visible(r.who)}</td>
              <td class="audit-what">{visible(r.what)}</td>
              <td>{d !== undefined && <div class="setting-table-actions"><Button small variant="danger" label="Revoke..." aria-label={`Revoke ${shownDeviceName(d)}`} onClick={() => revoke(d)} /></div>}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

export function AuditPage(): JSX.Element {
  const model = useModel();
  const watchOnly = useStore((s) => s.conn.kind === "connected" && s.conn.hello.role !== "owner");
  const [action, setAction] = useState("");
  const [filter, setFilter] = useState("");
  const [said, setSaid] = useState<string | undefined>(undefined);
  const log = useData((h) => h.call("devices.audit", action === "" ? { limit: AUDIT_LIMIT } : { action, limit: AUDIT_LIMIT }), [action], { skip: watchOnly });
  const list = useData((h) => h.call("devices.list", {}), [], { skip: watchOnly, follow: ["device.changed"] });
  // A revoke dialog opened here: the log is read again once it closes.
  const dialog = useStore((s) => s.dialog);
  const opened = useRef<DialogRecord | undefined>(undefined);
  useEffect(() => {
    if (opened.current === undefined || dialog === opened.current) return;
    opened.current = undefined;
    log.again();
    list.again();
  }, [dialog]);
  const devices = list.value?.devices ?? NO_DEVICES;
  const entries = log.value?.entries;
  const rows = useMemo(() => auditRows(entries ?? [], model.machine, devices), [entries, devices, model.machine]);
  const shown = useMemo(() => filterRows(rows, filter), [rows, filter]);
  if (watchOnly) return <p class="setting-intro">Only an Owner device can do this.</p>;
  // The devices page's own revoke dialog, with what it takes along.
  const revoke = (d: Device) => {
    const r: DialogRecord = { kind: "device", dialog: "revoke", id: d.id };
    opened.current = r;
    model.openDialog(r);
  };
  return (
    <div class="settings-page audit-page">
      <div class="audit-bar" role="search">
        <input class="input audit-filter" type="search" aria-label="Filter" placeholder="Filter" value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
        <select class="input audit-events" aria-label="Events" value={action} onChange={(e) => setAction((e.target as HTMLSelectElement).value)}>
          <option value="">All events</option>
          {AUDIT_GROUPS.map(([group, kinds]) => (
            <optgroup label={group}>
              {kinds.map((x) => (
                <option value={x.action}>{x.label}</option>
              ))}
            </optgroup>
          ))}
        </select>
        <Button
          label="Download"
          aria-label="Download the audit log"
          busyLabel="Downloading..."
          onClick={async () => {
            try {
              await download(model);
              setSaid(undefined);
            } catch (e) {
              setSaid(`The audit log could not be downloaded: ${sentence(e, model.machine)}`);
            }
          }}
        />
      </div>
      {said !== undefined && (
        <p class="setting-failure" role="alert">
          {visible(said)}
        </p>
      )}
      {log.error !== undefined && <Failed text={log.error} again={log.again} />}
      {entries === undefined ? (
        log.error === undefined && (
          <p class="setting-intro" role="status">
            Loading...
          </p>
        )
      ) : entries.length === 0 && action === "" ? (
        <p class="setting-intro">Nothing logged yet.</p>
      ) : shown.length === 0 ? (
        <p class="setting-intro">
          No events match.{" "}
          <Button
            variant="link"
            label="Clear filters"
            onClick={() => {
              setFilter("");
              setAction("");
            }}
          />
        </p>
      ) : (
        <AuditTable rows={shown} owner={!watchOnly && model.connected} devices={devices} revoke={revoke} />
      )}
    </div>
  );
}
