// The Sessions tab: the sessions grouped by what they need, with the project
// filter, the find field, the operation and Team rows and the usage line.

import type { JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Session } from "../proto.gen";
import { useModel, useStore } from "../app/context";
import { Sessions } from "../sessions/service";
import { Button } from "../ui/button";
import { visible } from "../ui/escape";
import { useService } from "../ui/service";
import { Requests } from "../sessions/requests";
import { UsageInfo } from "../sessions/usageservice";
import { conflictParts } from "../sessions/lists";
import { dotOf, stateSentence } from "../sessions/vocab";
import { Forecasts } from "../git/forecast";
import { RepoStatus } from "../git/repostatus";
import { Team } from "../team/store";
import { usePhone } from "./context";
import {
  AGE_EVERY_MS,
  applyFind,
  conflictLine,
  countOf,
  findCount,
  findShown,
  groupSessions,
  groupsKey,
  operationRow,
  rowLine,
  TAP_GUARD_MS,
  teamRow,
  usageLine,
} from "./rules";

const MoveBack = (() => {
  let V: ((p: object) => JSX.Element | null) | undefined;
  let loading: Promise<void> | undefined;
  return function MoveBackLater(): JSX.Element | null {
    const [, again] = useState(0);
    useEffect(() => {
      if (V !== undefined) return;
      loading ??= import("../sessions/moveback").then((m) => void (V = m.MoveBack));
      void loading.then(() => again((n) => n + 1), () => {});
    }, []);
    return V === undefined ? null : <V />;
  };
})();

// A pointer tap shortly after the groups changed would land on a row that moved.
// The list's first reading is no change: nothing was under the finger yet.
function useTapGuard(key: string | undefined): (e: MouseEvent) => boolean {
  const changed = useRef(-Infinity);
  const last = useRef(key);
  if (last.current !== key) {
    if (last.current !== undefined) changed.current = performance.now();
    last.current = key;
  }
  return (e) => e.detail > 0 && performance.now() - changed.current < TAP_GUARD_MS;
}

export function SessionList(): JSX.Element {
  const model = useModel();
  const { ops, nav } = usePhone();
  const { sessions, projects } = { ...useStore((s) => ({ projects: s.projects })), sessions: useService(Sessions, (s) => s.sessions) };
  const requests = useService(Requests, (s) => s.requests);
  const usage = useService(UsageInfo, (s) => s.usage);
  const forecast = useService(Forecasts, (s) => s.forecast);
  const status = useService(RepoStatus, (s) => s.status);
  const team = useService(Team, (s) => s.team);
  const [filter, setFilter] = useState<string | undefined>(undefined);
  const [query, setQuery] = useState("");
  const [now, setNow] = useState(Date.now());
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setSlow(true), 300);
    return () => clearTimeout(t);
  }, []);
  const open = projects ?? [];
  const shownFilter = filter !== undefined && open.some((p) => p.id === filter) ? filter : undefined;
  const groups = useMemo(() => groupSessions(sessions ?? [], shownFilter), [sessions, shownFilter]);
  const guarded = useTapGuard(sessions === undefined ? undefined : groupsKey(groups));
  const needsFirst = groups.needs.length > 0;
  useEffect(() => {
    if (!needsFirst) return;
    const t = setInterval(() => setNow(Date.now()), AGE_EVERY_MS);
    return () => clearInterval(t);
  }, [needsFirst]);
  void nav;
  if (sessions === undefined)
    return (
      <div class="phone-page" role="status">
        {slow ? "Connecting..." : ""}
      </div>
    );
  const nameOf = (s: Session) => open.find((p) => p.id === s.projectId)?.name ?? "";
  const found = applyFind(groups, query, nameOf);
  const total = countOf(groups);
  const shown = countOf(found);
  const prefix = open.length > 1 && shownFilter === undefined;
  const helpers = team?.helpers ?? [];
  const helperIds = new Set(helpers.map((h) => h.sessionId));
  const op = operationRow(status, model.watchOnly);
  const machine = model.machine;
  const filtered = open.find((p) => p.id === shownFilter);
  const row = (s: Session, needs: boolean) => {
    const line = rowLine(s, { requests, projects: open, prefix, needs, now });
    const conflicts =
      s.state !== "exited" && s.projectId === model.store.get().projectId
        ? conflictLine(conflictParts(s, forecast, sessions).map((c) => ({ name: c.name, files: c.files.length })))
        : "";
    const provider = s.provider !== undefined && s.provider !== "" && s.provider !== "anthropic" ? s.provider : "";
    const helper = helpers.find((h) => h.sessionId === s.id);
    return (
      <li key={s.id} class="phone-row">
        <button
          type="button"
          class="phone-row-main"
          data-focus-key={`session:${s.id}`}
          onClick={(e) => {
            if (!guarded(e)) ops.openSession(s.id);
          }}
        >
          <span class={`state-dot is-${dotOf(s)}`} role="img" aria-label={stateSentence(s)} />
          <span class="phone-row-text">
            <strong>{visible(s.name)}</strong>
            {provider !== "" && <span class="phone-row-provider">{` ${visible(provider)}`}</span>}
            {s.pinned === true && " (pinned)"}
            <span class="phone-row-line">{visible(line)}</span>
            {conflicts !== "" && <span class="phone-row-line is-warning">{visible(conflicts)}</span>}
          </span>
        </button>
        {helperIds.has(s.id) && (
          <button
            type="button"
            class="btn btn-small phone-row-branch"
            aria-label={visible(`Branch: what ${s.name} did`)}
            data-focus-key={`branch:${s.id}`}
            onClick={(e) => {
              if (!guarded(e)) ops.openBranch(s.id, helper?.worktrees);
            }}
          >
            Branch
          </button>
        )}
      </li>
    );
  };
  const group = (title: string, list: Session[], needs = false) =>
    list.length === 0 ? null : (
      <section class="phone-group" aria-label={title}>
        <h2 class="phone-group-title">{title}</h2>
        <ul class="phone-rows">{list.map((s) => row(s, needs))}</ul>
      </section>
    );
  const tr = teamRow(helpers);
  const teamShown = !model.watchOnly && query === "";
  const teamButton = (
    <button type="button" class="phone-card" data-focus-key="team" onClick={() => ops.openTeam()}>
      <strong>{tr.title}</strong>
      <span class="phone-row-line">{tr.line}</span>
    </button>
  );
  const usageText = usageLine(usage);
  return (
    <div class="phone-page phone-sessions">
      <MoveBack />
      {op !== undefined && (
        <button type="button" class="phone-card is-warning" onClick={() => nav.tab("review")}>
          <strong>{visible(op.title)}</strong>
          <span class="phone-row-line">{op.line}</span>
        </button>
      )}
      {open.length > 1 && (
        <div class="phone-filter" role="group" aria-label="Project">
          <button type="button" class="btn btn-small" aria-pressed={shownFilter === undefined} onClick={() => setFilter(undefined)}>
            All
          </button>
          {open.map((p) => (
            <button key={p.id} type="button" class="btn btn-small" aria-pressed={shownFilter === p.id} onClick={() => setFilter(p.id)}>
              {visible(p.name)}
            </button>
          ))}
        </div>
      )}
      {teamShown && helpers.length > 0 && teamButton}
      {findShown(total, query) && (
        <label class="field phone-find">
          <span class="field-label">Find a session</span>
          <input class="input" type="search" value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
          <span class="sr-only" role="status">
            {query !== "" ? findCount(shown) : ""}
          </span>
        </label>
      )}
      {query !== "" && shown === 0 && <p class="phone-note">No sessions match.</p>}
      {group("Needs you", found.needs, true)}
      {group("Working", found.working)}
      {group("Idle", found.idle)}
      {total === 0 && query === "" && (
        <div class="phone-empty">
          {open.length === 0 ? (
            <>
              <h2>{visible(`No project is open on ${machine}`)}</h2>
              <p>
                {model.watchOnly
                  ? visible(`To act from this device, make it an Owner: on ${machine} or an Owner device, open Settings > Devices and choose Make Owner.`)
                  : "Open a project in Start, and its sessions are listed here."}
              </p>
            </>
          ) : (
            <>
              <h2>{filtered !== undefined ? visible(`No sessions in ${filtered.name}`) : "No sessions"}</h2>
              <p>A session is Claude Code working in a project. Start one, and it is listed here with its state.</p>
            </>
          )}
          {!model.watchOnly && (
            <Button
              label={open.length === 0 ? "Open a project" : "New session"}
              variant="primary"
              onClick={() => {
                if (filtered !== undefined) model.switchProject(filtered.id);
                nav.tab("start", { startMode: "new" });
              }}
            />
          )}
        </div>
      )}
      {teamShown && helpers.length === 0 && teamButton}
      {usageText !== "" && <p class="phone-usage">{usageText}</p>}
    </div>
  );
}
