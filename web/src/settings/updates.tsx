// The "Updates" settings page: the running version and what the host knows of
// newer releases, the check, the daily check, installing a chosen version,
// restarting (at once or once no session is busy), and at the machine closing
// the window or quitting the host.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { Session, UpdateStatus } from "../proto.gen";
import { useModel } from "../app/context";
import type { AppModel } from "../app/model";
import { releaseName } from "../app/model";
import { QUIT_TAIL, RESTART_TAIL, anyBusy, sessionCounts, sessionsAtRisk } from "../sessions/risk";
import { Sessions } from "../sessions/service";
import { Banner } from "../ui/banner";
import { Button } from "../ui/button";
import type { DialogRecord } from "../ui/context";
import { useData } from "../ui/data";
import { visible } from "../ui/escape";
import { plainSentence } from "../ui/sentences";
import { useService } from "../ui/service";
import { Row, Section, Switch, useWhyNot } from "./rows";
import { UserSettings } from "./service";
import "../theme/views.css";

export const DETACH_CHECK_MS = 300;
const BUSY_STEP = "Wait for the current step to finish";

// "Version": the current version, then what is staged, available or known.
export function versionSummary(st: UpdateStatus): string {
  const current = releaseName(st.current);
  const staged = st.staged !== undefined && st.staged !== "" ? releaseName(st.staged) : "";
  if (staged !== "" && staged !== current) return `${current}, ${staged} installs at the next restart`;
  const latest = st.latest !== undefined && st.latest !== "" ? releaseName(st.latest) : "";
  if (st.available && latest !== "") return `${current}, ${latest} available`;
  if (st.checkedAt !== undefined && st.checkedAt !== "") return latest !== "" ? `${current}, latest` : `${current}, no releases yet`;
  return current;
}

// The update or restart confirmation; `version` absent for a restart.
export function restartRecord(model: AppModel, sessions: readonly Session[], done: (st: UpdateStatus) => void, version?: string): DialogRecord {
  const go = async (whenIdle: boolean) =>
    done(version === undefined ? await model.host.call("host.restart", whenIdle ? { whenIdle } : {}) : await model.host.call("host.install", whenIdle ? { version, whenIdle } : { version }));
  const busy = anyBusy(sessionCounts(sessions));
  return {
    kind: "confirm",
    title: version === undefined ? `Restart Quillmere on ${model.machine}?` : `Update Quillmere on ${model.machine} to ${releaseName(version)} and restart?`,
    text: sessionsAtRisk(sessions, RESTART_TAIL),
    action: version === undefined ? "Restart" : "Update and restart",
    run: () => go(false),
    ...(busy ? { other: { action: "Wait until idle", danger: false, run: () => go(true) } } : {}),
  };
}

export function quitRecord(model: AppModel, sessions: readonly Session[]): DialogRecord {
  return {
    kind: "confirm",
    title: "Quit Quillmere on this machine?",
    text: sessionsAtRisk(sessions, QUIT_TAIL),
    action: "Quit",
    danger: true,
    run: async () => {
      await model.host.call("host.quit", {});
      model.store.set({ quit: true });
    },
  };
}

function Banners({ st, installing, cancel }: { st: UpdateStatus; installing: string | undefined; cancel: () => Promise<unknown> }): JSX.Element {
  const version = installing ?? st.latest ?? "";
  return (
    <>
      {st.phase === "waiting" && <Banner tone="warning" title="Will restart when idle" actions={<Button small label="Cancel" aria-label="Cancel the restart" onClick={cancel} />} />}
      {st.phase === "installing" && <Banner tone="info" title={`Downloading and verifying ${releaseName(version)}...`} />}
      {st.phase === "restarting" && <Banner tone="info" title="Restarting..." />}
      {st.error !== undefined && st.error !== "" && (
        <Banner tone="error" title="Update failed">
          {visible(`${plainSentence(st.error)}. Nothing was changed.`)}
        </Banner>
      )}
    </>
  );
}

export function UpdatesPage(): JSX.Element {
  const model = useModel();
  const settings = useService(UserSettings, (s) => s.settings);
  const sessions = useService(Sessions, (s) => s.sessions) ?? [];
  const why = useWhyNot();
  const status = useData((h) => h.call("host.updateStatus", {}), []);
  const [installing, setInstalling] = useState<string | undefined>(undefined);
  const [chosen, setChosen] = useState<string | undefined>(undefined);
  const [detachSaid, setDetachSaid] = useState<string | undefined>(undefined);
  const st = status.value;

  useEffect(() => model.host.on("host.update", (s) => status.set(s)), []);
  // The desktop window's quit command opens the quit confirmation at once,
  // also when this page is already shown.
  useEffect(() => {
    const take = () => {
      if (model.takeQuitAsk()) model.openDialog(quitRecord(model, model.services.get(Sessions).store.get().sessions ?? []));
    };
    take();
    return model.store.subscribe(take);
  }, []);

  if (st === undefined) {
    if (status.error !== undefined)
      return (
        <Banner tone="error" title="Could not read the version and updates" actions={<Button small label="Try again" onClick={() => status.again()} />}>
          {visible(status.error)}
        </Banner>
      );
    return (
      <p class="setting-intro" role="status">
        Loading...
      </p>
    );
  }

  const actWhy = why ?? (st.phase !== "idle" ? BUSY_STEP : undefined);
  const answered = (s: UpdateStatus) => status.set(s);
  const versions = st.versions;
  const pick = chosen !== undefined && versions.includes(chosen) ? chosen : st.latest !== undefined && versions.includes(st.latest) ? st.latest : versions[0];
  const running = pick !== undefined && releaseName(pick) === releaseName(st.current);
  return (
    <div class="settings-page updates-page">
      <Banners st={st} installing={installing} cancel={() => model.attempt(async () => answered(await model.host.call("host.restart", { cancel: true })))} />
      <Section title="Version and updates">
        <Row label="Version">{() => <span class="update-version">{st.phase === "checking" ? "Checking..." : versionSummary(st)}</span>}</Row>
        <Row label="Check for updates">
          {() => <Button label="Check now" busyLabel="Checking..." disabledReason={actWhy} onClick={() => model.attempt(async () => answered(await model.host.call("host.checkUpdate", {})))} />}
        </Row>
        <Switch
          label="Check once a day"
          help="Says when a release is ready to install. Nothing installs by itself."
          on={settings.updateCheck}
          disabledReason={why}
          onChange={(updateCheck) => model.services.get(UserSettings).save({ updateCheck })}
        />
        {versions.length > 0 && pick !== undefined && (
          <Row label="Install a version">
            {(ids) => (
              <>
                <select
                  id={ids.control}
                  class="input setting-select"
                  aria-labelledby={ids.label}
                  disabled={actWhy !== undefined}
                  title={actWhy}
                  value={pick}
                  onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}
                >
                  {versions.map((v) => (
                    <option value={v}>{releaseName(v)}</option>
                  ))}
                </select>
                <Button
                  label="Install and restart"
                  disabledReason={actWhy ?? (running ? "That version is running" : undefined)}
                  onClick={() =>
                    model.openDialog(
                      restartRecord(
                        model,
                        sessions,
                        (s) => {
                          setInstalling(pick);
                          answered(s);
                        },
                        pick,
                      ),
                    )
                  }
                />
              </>
            )}
          </Row>
        )}
        <Row label="Restart Quillmere" help={RESTART_TAIL}>
          {() => <Button label="Restart" aria-label="Restart Quillmere" disabledReason={actWhy} onClick={() => model.openDialog(restartRecord(model, sessions, answered))} />}
        </Row>
      </Section>
      {st.local && (
        <Section title="This machine">
          <Row label="Detach" help={detachSaid}>
            {() => (
              <Button
                label="Close window, keep sessions running"
                onClick={() => {
                  window.close();
                  setTimeout(() => setDetachSaid("Close this tab yourself. Sessions keep running."), DETACH_CHECK_MS);
                }}
              />
            )}
          </Row>
          <Row label="Quit">{() => <Button label="Quit Quillmere" variant="danger" disabledReason={why} onClick={() => model.openDialog(quitRecord(model, sessions))} />}</Row>
        </Section>
      )}
    </div>
  );
}
