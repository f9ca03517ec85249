// The Sessions tool window (every session by project or by state, filtered,
// folded and picked; the project's earlier conversations) and the Needs you
// tool window (the sessions waiting for the user, with their open requests).

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { AppModel } from "../app/model";
import type { Session } from "../proto.gen";
import type { ConversationMatch } from "../proto.gen";
import { sentence } from "../ui/sentences";
import { shortcutLabel } from "../desk/keys";
import { Button, OwnerButton } from "../ui/button";
import { isMac } from "../ui/clipboard";
import { useClock } from "../ui/clock";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useContextMenu } from "../ui/contextmenu";
import { visible } from "../ui/escape";
import * as act from "./actions";
import { RequestCard } from "./cardview";
import { MoveBack } from "./moveback";
import { StateDot, sessionMenu } from "./sessiontab";
import { SEARCH_AFTER_MS, type Show, age, matches, movePlan, pick, predictedConflicts, searchable, shownBy } from "./lists";
import { GROUP_LABELS, type Group, groupOf, isStuck, isWaiting, names, pinnedFirst, plural, stateSentence, waitingOrder, waitingPhrase, withHelpers } from "./vocab";
import { KEYS } from "../app/storage";
import { useService, useServiceOf } from "../ui/service";
import { Providers } from "../settings/providerlist";
import { UserSettings } from "../settings/service";
import { Requests } from "./requests";
import { Forecasts } from "../git/forecast";
import "../theme/views.css";
import { Sessions } from "./service";

const GROUPING_KEY = KEYS.sessionsGrouping;
const FOLDED_KEY = KEYS.sessionsFolded;
const lastPart = (p: string) => p.replace(/\/+$/, "").split("/").pop() ?? p;

function readFolded(model: AppModel): Set<string> {
  try {
    const v = JSON.parse(model.storage.get(FOLDED_KEY) ?? "[]");
    return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

function Row({ s, depth, picked, byState, projectName, onPick, disconnected, now }: { s: Session; depth: number; picked: boolean; byState: boolean; projectName: string; onPick: (e: MouseEvent) => void; disconnected: boolean; now: number }): JSX.Element {
  const model = useModel();
  const menu = useContextMenu();
  const forecast = useService(Forecasts, (st) => st.forecast);
  const parent = (s.parentId !== undefined && s.parentId !== "") ? model.services.get(Sessions).store.get().sessions?.find((x) => x.id === s.parentId) : undefined;
  const waiting = isWaiting(s);
  const line = `${stateSentence(s)}${waiting ? `, ${age(s.stateSince, now)} ago` : ""}${parent !== undefined ? `, started by ${parent.name}` : ""}${disconnected ? " (last seen)" : ""}`;
  const clashes = predictedConflicts(s, forecast, model.services.get(Sessions).store.get().sessions ?? []);
  const clashText = clashes.join("; ");
  const tone = waiting || isStuck(s) ? " is-waiting-text" : s.state === "exited" && !s.resuming ? " is-bad-text" : "";
  return (
    <li class={`s-row${picked ? " is-picked" : ""}`} style={{ paddingLeft: `${8 + 16 * depth}px` }}>
      <button
        type="button"
        class="s-row-main"
        aria-pressed={picked}
        onClick={(e) => onPick(e)}
        onKeyDown={(e) => {
          if (e.key === " ") {
            e.preventDefault();
            onPick(new MouseEvent("click", { ctrlKey: !isMac(), metaKey: isMac() }));
            return;
          }
          if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
          e.preventDefault();
          const rows = [...(e.currentTarget.closest(".s-tool")?.querySelectorAll<HTMLButtonElement>(".s-row-main") ?? [])];
          const next = rows[rows.indexOf(e.currentTarget) + (e.key === "ArrowDown" ? 1 : -1)];
          if (next === undefined) return;
          next.focus();
          if (e.shiftKey) next.dispatchEvent(new MouseEvent("click", { shiftKey: true, bubbles: true }));
        }}
        onContextMenu={(e) => menu.open(e, sessionMenu(model, s), { x: e.clientX, y: e.clientY })}
      >
        <StateDot s={s} />
        <span class="s-row-text">
          <span class="s-row-name">
            {visible(s.name)}
            {s.provider !== undefined && s.provider !== "" && s.provider !== "anthropic" && <span class="session-provider">{` ${visible(s.provider)}`}</span>}
            {s.pinned && " (pinned)"}
            {picked && <span class="sr-only">, selected</span>}
          </span>
          <span class="s-row-folder">{visible(`${byState && projectName !== "" ? `${projectName}, ` : ""}${lastPart(s.checkout)}`)}</span>
          <span class={`s-row-state${tone}`}>{visible(line)}</span>
          {s.notice !== undefined && s.notice !== "" && <span class="s-row-notice">{visible(s.notice)}</span>}
        </span>
      </button>
      {clashes.length > 0 && (
        <button type="button" class="btn btn-link btn-small s-row-clash" title={`${clashText}. Opens Worktrees.`} onClick={() => model.desk().showPane("trees")}>
          {visible(clashText)}
        </button>
      )}
    </li>
  );
}

export function SessionsPane(): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const st = { ...useStore((s) => ({ projects: s.projects, projectId: s.projectId, conn: s.conn.kind })), sessions: useService(Sessions, (s) => s.sessions), settings: useService(UserSettings, (s) => s.settings) };
  const now = useClock(true, 10_000);
  const [which, setWhich] = useState<"open" | "earlier">("open");
  const [grouping, setGrouping] = useState<"project" | "state">(() => (model.storage.get(GROUPING_KEY) === "state" ? "state" : "project"));
  const [folded, setFolded] = useState<Set<string>>(() => readFolded(model));
  const [filter, setFilter] = useState("");
  const [show, setShow] = useState<Show>("all");
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [anchor, setAnchor] = useState<string | undefined>(undefined);
  const sessions = st.sessions;
  const projects = st.projects ?? [];
  const projectName = (id: string) => projects.find((p) => p.id === id)?.name ?? "";
  const openIds = new Set(projects.map((p) => p.id));
  const all = sessions ?? [];
  const waitingCount = model.services.get(Sessions).waiting().length;
  useEffect(() => {
    const ids = new Set(all.map((s) => s.id));
    if ([...picked].some((id) => !ids.has(id))) setPicked(new Set([...picked].filter((id) => ids.has(id))));
  }, [sessions]);
  const setFold = (id: string) => {
    const next = new Set(folded);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setFolded(next);
    model.storage.set(FOLDED_KEY, JSON.stringify([...next]));
  };
  const visibleList = all.filter((s) => shownBy(s, show) && (filter.trim() === "" || matches(s, projectName(s.projectId), filter)));
  const filterShown = all.length >= 5 || filter !== "" || show !== "all" || grouping === "state";
  const groups: { id: string; name: string; list: Session[]; count: string }[] = [];
  if (grouping === "project") {
    for (const p of projects) {
      const l = visibleList.filter((s) => s.projectId === p.id);
      if (l.length === 0) continue;
      const w = l.filter((s) => groupOf(s) === "waiting").length;
      const k = l.filter(isStuck).length;
      groups.push({ id: p.id, name: p.name, list: pinnedFirst(l), count: [w > 0 ? `${w} waiting` : "", k > 0 ? `${k} may be stuck` : "", String(l.length)].filter((x) => x !== "").join(", ") });
    }
  } else {
    const inOpen = visibleList.filter((s) => openIds.has(s.projectId));
    for (const [g, label] of GROUP_LABELS) {
      const l = inOpen.filter((s) => groupOf(s) === g);
      if (l.length === 0) continue;
      groups.push({ id: `state:${g}`, name: label, list: g === ("waiting" as Group) ? waitingOrder(l) : pinnedFirst(l), count: String(l.length) });
    }
  }
  const others = visibleList.filter((s) => !openIds.has(s.projectId));
  const order = groups.flatMap((g) => (folded.has(g.id) ? [] : withHelpers(g.list, 2).map((x) => x.s.id)));
  const onPick = (s: Session) => (e: MouseEvent) => {
    const toggle = isMac() ? e.metaKey : e.ctrlKey;
    if (!toggle && !e.shiftKey) {
      setPicked(new Set());
      model.openSession(s.id);
      return;
    }
    const r = pick(order, picked, anchor, s.id, { toggle, range: e.shiftKey });
    setPicked(r.picked);
    setAnchor(r.anchor);
  };
  const finishedShown = visibleList.filter((s) => s.state === "finished" || s.state === "exited");
  const nextKeys = shortcutLabel("waitingNext", st.settings, isMac());
  return (
    <div class="s-tool">
      <div class="s-head">
        <h3 class="s-title">Sessions</h3>
        <Button
          small
          variant="link"
          label={`Next waiting ${waitingCount}`}
          {...(nextKeys !== undefined ? { shortcut: nextKeys } : {})}
          {...(waitingCount === 0 ? { disabledReason: "No session is waiting" } : {})}
          onClick={() => {
            const n = model.services.get(Sessions).nextWaiting();
            if (n !== undefined) model.openSession(n.id);
          }}
        />
      </div>
      <MoveBack />
      <div class="s-switch" role="group" aria-label="Which sessions">
        <Button small label={`Open ${all.length}`} pressed={which === "open"} onClick={() => setWhich("open")} />
        <Button small label="Earlier" pressed={which === "earlier"} onClick={() => setWhich("earlier")} />
      </div>
      {which === "earlier" ? (
        <Earlier />
      ) : sessions === undefined ? (
        <p class="view-note">Loading sessions...</p>
      ) : (
        <>
          {filterShown && (
            <div class="s-filters">
              <label class="field">
                <span class="field-label">Show</span>
                <select class="input" value={show} onChange={(e) => setShow((e.currentTarget as HTMLSelectElement).value as Show)}>
                  <option value="all">{`All ${all.length}`}</option>
                  <option value="waiting">{`Waiting ${all.filter((s) => shownBy(s, "waiting")).length}`}</option>
                  {(all.some(isStuck) || show === "stuck") && <option value="stuck">{`May be stuck ${all.filter(isStuck).length}`}</option>}
                  <option value="working">{`Working ${all.filter((s) => shownBy(s, "working")).length}`}</option>
                  <option value="finished">{`Finished ${all.filter((s) => shownBy(s, "finished")).length}`}</option>
                </select>
              </label>
              <label class="field">
                <span class="field-label">Group by</span>
                <select
                  class="input"
                  value={grouping}
                  onChange={(e) => {
                    const g = (e.currentTarget as HTMLSelectElement).value === "state" ? "state" : "project";
                    setGrouping(g);
                    model.storage.set(GROUPING_KEY, g);
                  }}
                >
                  <option value="project">Project</option>
                  <option value="state">State</option>
                </select>
              </label>
              <input class="input" type="search" aria-label="Filter sessions" placeholder="Filter sessions" value={filter} onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)} />
              <span class="sr-only" role="status">
                {filter.trim() === "" ? "" : visibleList.length === 0 ? "No sessions match." : `${plural(visibleList.length, "session")} shown.`}
              </span>
              {groups.length > 1 && <Button small label={groups.every((g) => folded.has(g.id)) ? "Unfold all" : "Fold all"} onClick={() => {
                const all = groups.every((g) => folded.has(g.id));
                const next = all ? new Set<string>() : new Set(groups.map((g) => g.id));
                setFolded(next);
                model.storage.set(FOLDED_KEY, JSON.stringify([...next]));
              }} />}
              {finishedShown.length > 0 && !model.watchOnly && <Button small label="End finished..." aria-label={`End ${plural(finishedShown.length, "finished session")}...`} onClick={() => act.endFinished(model, finishedShown)} />}
            </div>
          )}
          {picked.size > 0 && <PickedBar picked={all.filter((s) => picked.has(s.id))} clear={() => setPicked(new Set())} />}
          {all.length === 0 ? (
            <div class="view-note">
              <p class="empty-title">No sessions yet</p>
              <p>A session is Claude Code working in a project. Start one with New session, and it is listed here with its state.</p>
            </div>
          ) : visibleList.length === 0 ? (
            <div class="view-note">
              <p>No sessions match.</p>
              <Button small label="Show all sessions" onClick={() => { setFilter(""); setShow("all"); }} />
            </div>
          ) : (
            <div class="s-groups">
              {groups.map((g) => (
                <section key={g.id} class="s-group" aria-label={g.name}>
                  <button type="button" class="s-group-head" aria-expanded={!folded.has(g.id)} onClick={() => setFold(g.id)}>
                    <span aria-hidden="true">{folded.has(g.id) ? "▸" : "▾"}</span> {visible(g.name)} <span class="s-count">{g.count}</span>
                  </button>
                  {!folded.has(g.id) && (
                    <ul class="s-rows">
                      {withHelpers(g.list, 2).map(({ s, depth }) => (
                        <Row key={s.id} s={s} depth={depth} picked={picked.has(s.id)} byState={grouping === "state" && projects.length > 1} projectName={projectName(s.projectId)} onPick={onPick(s)} disconnected={st.conn !== "connected"} now={now} />
                      ))}
                    </ul>
                  )}
                </section>
              ))}
              {others.length > 0 && <OtherProjects list={others} row={(s) => <Row key={s.id} s={s} depth={0} picked={picked.has(s.id)} byState={false} projectName="" onPick={onPick(s)} disconnected={st.conn !== "connected"} now={now} />} />}
            </div>
          )}
        </>
      )}
      <div class="s-foot">
        <Button small label="New session" {...(st.projectId === undefined ? { disabledReason: "No project is open" } : access.why !== undefined ? { disabledReason: access.why } : {})} onClick={() => model.open({ kind: "newSession" })} />
      </div>
    </div>
  );
}

// What can be done with the picked rows: end, remove from the list, move to another provider.
export function PickedBar({ picked, clear }: { picked: Session[]; clear: () => void }): JSX.Element {
  const model = useModel();
  const providers = useService(Providers, (s) => s.list);
  const providerService = useServiceOf(Providers);
  const [to, setTo] = useState("");
  useEffect(() => void providerService.read(), []);
  const list = model.has("providers") ? (providers?.providers ?? []).map((p) => ({ id: p.id, name: p.name })).filter((p) => p.id !== "") : [];
  const running = picked.filter((s) => s.state !== "exited");
  const exited = picked.filter((s) => s.state === "exited");
  const after = async (list: Session[], r: PromiseSettledResult<unknown>[], verb: string) => {
    clear();
    await model.services.get(Sessions).load();
    for (const [i, s] of list.entries()) {
      const x = r[i]!;
      if (x.status === "rejected") model.say(`${s.name} was not ${verb}: ${sentence(x.reason, model.machine)}.`);
    }
  };
  const endMany = (list: Session[], remove: boolean) => {
    const left = remove ? running : exited;
    const leftText = left.length === 0 ? "" : ` Left out: ${names(left.map((s) => s.name))} ${remove ? (left.length === 1 ? "still runs: end it instead" : "still run: end them instead") : left.length === 1 ? "has exited: remove it from the list instead" : "have exited: remove them from the list instead"}.`;
    const lost = remove ? "" : act.lostQueueText(list);
    model.openDialog({
      kind: "confirm",
      title: remove ? `Remove ${list.length} sessions from the list?` : `End ${list.length} sessions?`,
      text: `${names(list.map((s) => s.name))}. ${remove ? "Claude has exited in each. Its conversation can be resumed from Earlier." : `Each process stops and a running turn is lost. Its conversation can be resumed from Earlier.${lost}`}${leftText}`,
      action: remove ? "Remove" : "End sessions",
      busy: remove ? "Removing..." : "Ending...",
      danger: !remove,
      run: async () => after(list, await Promise.allSettled(list.map((s) => model.host.call("sessions.end", { id: s.id }))), remove ? "removed" : "ended"),
    });
  };
  const target = list.find((p) => p.id === to);
  const plan = target !== undefined ? movePlan(picked, target.id, target.name) : undefined;
  const moveMany = () => {
    if (plan === undefined || target === undefined || plan.moving.length === 0) return;
    const moving = plan.moving;
    model.openDialog({
      kind: "confirm",
      title: `Move ${plural(moving.length, "session")} to ${target.name}?`,
      text: `${names(moving.map((s) => s.name))}. Each starts again there and resumes its conversation.${plan.leftOut}`,
      action: "Move sessions",
      busy: "Moving...",
      run: async () => after(moving, await Promise.allSettled(moving.map((s) => model.host.call("sessions.moveTo", { id: s.id, provider: target.id }))), "moved"),
    });
  };
  return (
    <div class="s-picked" role="toolbar" aria-label="Selected sessions" onKeyDown={(e) => e.key === "Escape" && clear()}>
      <span>{`${plural(picked.length, "session")} selected`}</span>
      {running.length > 0 && <OwnerButton small label="End..." onClick={() => endMany(running, false)} />}
      {exited.length > 0 && <OwnerButton small label="Remove from list..." onClick={() => endMany(exited, true)} />}
      {list.length >= 2 && !model.watchOnly && (
        <>
          <select class="input" aria-label="Move to" value={to} onChange={(e) => setTo((e.currentTarget as HTMLSelectElement).value)}>
            <option value="">Choose a provider</option>
            {list.map((p) => (
              <option key={p.id} value={p.id}>
                {visible(p.name)}
              </option>
            ))}
          </select>
          <OwnerButton
            small
            label="Move..."
            {...(plan === undefined ? { disabledReason: "Choose a provider" } : plan.moving.length === 0 ? { disabledReason: plan.leftOut.replace(/^ Left out: /, "").replace(/\.$/, "") } : {})}
            onClick={moveMany}
          />
        </>
      )}
      <Button small label="Clear selection" onClick={clear} />
    </div>
  );
}

// Sessions still running from projects that were closed, by project, each with its reopen.
function OtherProjects({ list, row }: { list: Session[]; row: (s: Session) => JSX.Element }): JSX.Element {
  const model = useModel();
  const conn = useStore((s) => s.conn.kind);
  const [closed, setClosed] = useState<{ id: string; name: string; root: string }[] | undefined>(undefined);
  const [opening, setOpening] = useState<string | undefined>(undefined);
  const ids = [...new Set(list.map((s) => s.projectId))];
  useEffect(() => {
    if (model.watchOnly || conn !== "connected") return;
    let live = true;
    model.host.call("projects.closed", {}).then(
      (r) => live && setClosed(r.projects),
      () => live && setClosed([]),
    );
    return () => {
      live = false;
    };
  }, [conn, ids.join(",")]);
  return (
    <section class="s-group" aria-label="Other projects">
      <p class="s-group-head">Other projects</p>
      <p class="field-hint">Still running from projects that were closed.</p>
      {ids.map((id) => {
        const mine = list.filter((s) => s.projectId === id);
        const p = closed?.find((x) => x.id === id);
        const name = p?.name ?? lastPart(mine[0]!.checkout);
        return (
          <div key={id} class="s-other">
            <div class="s-head">
              <span class="s-row-name">{visible(name)}</span>
              {!model.watchOnly && (
                <Button
                  small
                  label="Reopen project"
                  busy={closed === undefined || opening === id}
                  busyLabel={opening === id ? "Opening..." : "Reading..."}
                  {...(closed !== undefined && p === undefined ? { disabledReason: "Open it again from Projects" } : {})}
                  onClick={async () => {
                    if (p === undefined) return;
                    setOpening(id);
                    await model.attempt(() => model.openFolder(p.root));
                    setOpening(undefined);
                  }}
                />
              )}
            </div>
            <ul class="s-rows">{mine.map(row)}</ul>
          </div>
        );
      })}
    </section>
  );
}

interface Earlier {
  conversationId: string;
  title: string;
  updatedAt: string;
}

const shortWhen = (t: string) => {
  const d = new Date(t);
  return Number.isFinite(d.getTime()) ? `${d.toLocaleDateString([], { day: "numeric", month: "short" })} ${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}` : "";
};

function Earlier(): JSX.Element {
  const model = useModel();
  const st = { ...useStore((s) => ({ projectId: s.projectId, conn: s.conn.kind })), sessions: useService(Sessions, (s) => s.sessions) };
  const [list, setList] = useState<Earlier[] | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [tick, setTick] = useState(0);
  const [query, setQuery] = useState("");
  useEffect(() => {
    if (st.conn !== "connected" || st.projectId === undefined || model.watchOnly) return;
    let live = true;
    model.host.call("sessions.listEarlier", { projectId: st.projectId }).then(
      (r) => {
        if (!live) return;
        setList(r.conversations);
        setError(undefined);
      },
      (e) => live && setError(sentence(e, model.machine)),
    );
    return () => {
      live = false;
    };
  }, [st.conn, st.projectId, tick]);
  if (model.watchOnly) return <p class="view-note">Only an Owner device can do this.</p>;
  if (st.projectId === undefined) return <p class="view-note">No project is open</p>;
  const projectId = st.projectId;
  const again = () => setTick((n) => n + 1);
  const searching = searchable(query);
  return (
    <div class="s-earlier-box">
      <input class="input" type="search" aria-label="Search conversations" placeholder="Search conversations" value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
      {searching ? (
        <Found projectId={projectId} query={query.trim()} clear={() => setQuery("")} again={again} tick={tick} />
      ) : error !== undefined ? (
        <p class="view-note">{visible(error)}</p>
      ) : list === undefined ? (
        <p class="view-note">Loading earlier conversations...</p>
      ) : list.length === 0 ? (
        <p class="view-note">No earlier conversations.</p>
      ) : (
        <ul class="s-earlier">
          {list.map((c) => (
            <li key={c.conversationId} class="s-earlier-row">
              <span class="s-row-name">{visible(c.title)}</span>
              <span class="field-hint">{shortWhen(c.updatedAt)}</span>
              <EarlierButtons projectId={projectId} c={c} again={again} />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}


// Read, then Open for a conversation a live session holds, else Resume and Fork; then Export.
function EarlierButtons({ projectId, c, again, live }: { projectId: string; c: Earlier; again: () => void; live?: Session | undefined }): JSX.Element {
  const model = useModel();
  return (
    <span class="form-buttons">
      <Button small label="Read" aria-label={`Read ${c.title}`} onClick={() => model.open({ kind: "conversation", id: c.conversationId })} />
      {live !== undefined ? (
        <Button small label="Open" aria-label={`Open ${c.title}`} onClick={() => model.openSession(live.id)} />
      ) : (
        <>
          <OwnerButton small label="Resume" aria-label={`Resume ${c.title}`} onClick={() => model.attempt(async () => { await act.resume(model, projectId, c.conversationId); again(); })} />
          <OwnerButton small label="Fork" aria-label={`Fork ${c.title}`} onClick={() => model.attempt(async () => { await act.resume(model, projectId, c.conversationId, true); again(); })} />
        </>
      )}
      <OwnerButton small label="Export" aria-label={`Export ${c.title}`} onClick={() => model.attempt(() => act.exportTranscript(model, projectId, c.conversationId))} />
    </span>
  );
}

// The project's conversations that say the query, 250 ms after the last keystroke.
function Found({ projectId, query, clear, again, tick }: { projectId: string; query: string; clear: () => void; again: () => void; tick: number }): JSX.Element {
  const model = useModel();
  const st = { conn: useStore((s) => s.conn.kind), sessions: useService(Sessions, (s) => s.sessions) };
  const [found, setFound] = useState<{ query: string; matches: ConversationMatch[]; more: boolean } | { query: string; error: string } | undefined>(undefined);
  useEffect(() => {
    if (st.conn !== "connected") return;
    let live = true;
    const t = setTimeout(() => {
      model.host.call("sessions.search", { projectId, query }).then(
        (r) => live && setFound({ query, matches: r.matches, more: r.more === true }),
        (e) => live && setFound({ query, error: sentence(e, model.machine) }),
      );
    }, SEARCH_AFTER_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [st.conn, projectId, query, tick]);
  const done = found !== undefined && found.query === query ? found : undefined;
  const said = done === undefined ? "" : "error" in done ? done.error : done.matches.length === 0 ? "No conversation says that." : `${plural(done.matches.length, "conversation")} found.`;
  return (
    <>
      <span class="sr-only" role="status">
        {visible(said)}
      </span>
      {done === undefined ? (
        <p class="view-note">Searching conversations...</p>
      ) : "error" in done ? (
        <p class="view-note">{visible(done.error)}</p>
      ) : done.matches.length === 0 ? (
        <div class="view-note">
          <p>No conversation says that.</p>
          <Button small label="Clear search" onClick={clear} />
        </div>
      ) : (
        <>
          <ul class="s-earlier">
            {done.matches.map((m) => {
              const holder = st.sessions?.find((s) => s.state !== "exited" && (s.id === m.sessionId || s.conversationId === m.conversationId));
              return (
                <li key={m.conversationId} class="s-earlier-row">
                  <span class="s-row-name">{visible(m.title)}</span>
                  <span class="field-hint">{shortWhen(m.updatedAt)}</span>
                  {m.snippets.map((x, i) => (
                    <span key={i} class="s-snippet">
                      {visible(x)}
                    </span>
                  ))}
                  <EarlierButtons projectId={projectId} c={m} again={again} live={holder} />
                </li>
              );
            })}
          </ul>
          {done.more && <p class="field-hint">The 50 newest matches are shown. Add words to narrow the search.</p>}
        </>
      )}
    </>
  );
}

export function NeedsPane(): JSX.Element {
  const model = useModel();
  const st = { ...useStore((s) => ({ conn: s.conn, projects: s.projects })), sessions: useService(Sessions, (s) => s.sessions), settings: useService(UserSettings, (s) => s.settings), requests: useService(Requests, (s) => s.requests) };
  const now = useClock(true, 10_000);
  const lastSeen = st.conn.kind === "disconnected" ? st.conn.lastSeen : undefined;
  const waiting = waitingOrder(st.sessions ?? []);
  const keys = (id: string) => shortcutLabel(id, st.settings, isMac()) ?? "";
  return (
    <div class="s-tool">
      <div class="s-head">
        <h3 class="s-title">Needs you</h3>
        {lastSeen !== undefined && <span class="field-hint">{`Last seen ${new Date(lastSeen).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })}`}</span>}
      </div>
      {waiting.length === 0 ? (
        <div class="view-note">
          <p class="empty-title">Nothing needs you</p>
          <p>Sessions waiting for you appear here.</p>
        </div>
      ) : (
        <ul class="needs-list">
          {waiting.map((s, i) => {
            const p = st.projects?.find((x) => x.id === s.projectId);
            const open = st.requests.filter((r) => r.sessionId === s.id && r.outcome === "open");
            return (
              <li key={s.id} class={`needs-card${i === 0 ? " is-first" : ""}`}>
                <p class="s-row-name">{visible(s.name)}</p>
                <p class="s-row-folder">{visible(`${p?.name ?? ""}, ${lastPart(s.checkout)}`)}</p>
                <p class="s-row-state is-waiting-text">{visible(`${waitingPhrase(s)}, ${age(s.stateSince, lastSeen ?? now)} ago`)}</p>
                {!model.watchOnly && open.map((r, k) => <RequestCard key={r.id} r={r} folder={s.checkout} index={k} count={open.length} />)}
                <Button small label="Open" aria-label={`Open ${s.name}`} onClick={() => model.openSession(s.id)} />
              </li>
            );
          })}
        </ul>
      )}
      <p class="field-hint">{`${keys("waitingNext")} next, ${keys("waitingPrev")} previous.`}</p>
    </div>
  );
}
