// The "General", "Editor" and "Terminal" settings pages: every change is saved
// at once through the model's saveSettings; each page ends with its defaults.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { Settings } from "../proto.gen";
import { defaultSettings } from "../app/settings";
import { sentence } from "../ui/sentences";
import { useMaybeDesk } from "../desk/context";
import { Button, OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { useData } from "../ui/data";
import { visible } from "../ui/escape";
import { Choice, DEVICE_SENTENCE, RestoreDefaults, Row, Section, Switch, defaultsOf, useWhyNot } from "./rows";
import { UserSettings } from "./service";
import { useService } from "../ui/service";
import "../theme/views.css";

export const ACCENTS = [
  { colour: "#5b83ff", name: "Blue" },
  { colour: "#b18cff", name: "Violet" },
  { colour: "#56c2a8", name: "Teal" },
];

const D = defaultSettings();

// The fields each page's "Restore this page's defaults" puts back.
export function pageDefaultFields(page: "general" | "editor" | "terminal", memoryAsk: boolean): (keyof Settings)[] {
  if (page === "general") return memoryAsk ? ["accent", "history", "memoryAsk"] : ["accent", "history"];
  if (page === "editor") return ["editor", "todo", "debug"];
  return ["terminal"];
}

const days = (n: number) => `${n} ${n === 1 ? "day" : "days"}`;
const space = (mb: number) => (mb < 1024 ? `${mb} MB` : `${mb / 1024} GB`);

export function General(): JSX.Element {
  const model = useModel();
  const desk = useMaybeDesk();
  const s = useService(UserSettings, (x) => x.settings);
  const why = useWhyNot();
  const memoryAsk = model.has("memoryAsk");
  const access = useAccess();
  const auto = useData((h) => h.call("host.autostart", {}), [], { skip: access.watchOnly });
  const [autoSaid, setAutoSaid] = useState<string | undefined>(undefined);
  const save = (patch: Partial<Settings>) => model.services.get(UserSettings).save(patch);
  return (
    <div class="settings-page">
      <Section title="Appearance">
        <Row label="Accent">
          {(ids) => (
            <div class="swatches" role="group" id={ids.control} aria-labelledby={ids.label}>
              {ACCENTS.map((a) => (
                <button
                  type="button"
                  class="swatch"
                  style={{ "--swatch": a.colour }}
                  aria-label={a.colour === D.accent ? `${a.name} (default)` : a.name}
                  aria-pressed={s.accent.toLowerCase() === a.colour ? "true" : "false"}
                  aria-disabled={why !== undefined ? "true" : undefined}
                  title={why ?? a.name}
                  onClick={() => why === undefined && void save({ accent: a.colour })}
                />
              ))}
            </div>
          )}
        </Row>
      </Section>
      <Section title="Layout">
        <Row label="Reset layout" help={`Drag a pane by its head to the left, right or bottom, or into the editor, or use Move to in its Options menu. ${DEVICE_SENTENCE}`}>
          {() => <Button label="Reset layout" disabledReason={desk === null ? "Only the desk has a layout" : undefined} onClick={() => desk?.resetLayout()} />}
        </Row>
      </Section>
      {auto.value !== undefined && (
        <Section title="Startup">
          <Switch
            label="Start Quillmere when you sign in"
            help={autoSaid ?? "Quillmere starts in the background with no window, and the sessions that were running start again."}
            on={auto.value.on}
            disabledReason={why ?? (!auto.value.on && !auto.value.local ? "Turn this on at the machine" : undefined)}
            onChange={async (on) => {
              try {
                const a = await model.host.call("host.setAutostart", { on });
                auto.set(a);
                setAutoSaid(a.on ? "Quillmere starts when you sign in." : "Quillmere no longer starts when you sign in.");
              } catch (e) {
                setAutoSaid(sentence(e, model.machine));
              }
            }}
          />
        </Section>
      )}
      {memoryAsk && (
        <Section title="Sessions">
          <Switch
            label="Ask before starting a session when memory is low"
            help="When a new session would leave less than 1.5 GB free, Quillmere says how much is free and what a session uses, and you choose whether to start it."
            on={s.memoryAsk}
            disabledReason={why}
            onChange={(on) => save({ memoryAsk: on })}
          />
        </Section>
      )}
      <Section title="Local history">
        <p class="setting-intro">Earlier versions of the text files in your projects, kept on this machine. Open one from a file's tab menu or the file tree.</p>
        <Choice
          label="Keep versions for"
          items={[7, 14, 30, 90, 365].map((n) => ({ value: n, label: days(n) }))}
          value={s.history.keepDays}
          fallback={D.history.keepDays}
          disabledReason={why}
          onChange={(keepDays) => save({ history: { ...s.history, keepDays } })}
        />
        <Choice
          label="Space for versions"
          help="The oldest versions go first once they take more than this."
          items={[64, 256, 1024, 4096].map((n) => ({ value: n, label: space(n) }))}
          value={s.history.maxMB}
          fallback={D.history.maxMB}
          disabledReason={why}
          onChange={(maxMB) => save({ history: { ...s.history, maxMB } })}
        />
      </Section>
      <RestoreDefaults patch={defaultsOf(pageDefaultFields("general", memoryAsk))} />
    </div>
  );
}

// The TODO words as typed: split at blanks and commas, empty pieces dropped.
export function todoWords(text: string): string[] {
  return text.split(/[\s,]+/).filter((w) => w !== "");
}

export function EditorSettings(): JSX.Element {
  const model = useModel();
  const s = useService(UserSettings, (x) => x.settings);
  const why = useWhyNot();
  const saved = s.todo.join(", ");
  const [words, setWords] = useState(saved);
  const [wordsSaid, setWordsSaid] = useState<string | undefined>(undefined);
  const [path, setPath] = useState(s.debug.jsDebug);
  const [pathSaid, setPathSaid] = useState<string | undefined>(undefined);
  useEffect(() => setWords(saved), [saved]);
  useEffect(() => setPath(s.debug.jsDebug), [s.debug.jsDebug]);
  const ed = (k: keyof Settings["editor"]) => (on: boolean) => model.services.get(UserSettings).save({ editor: { ...s.editor, [k]: on } });
  const typed = todoWords(words);
  const defaultWords = D.todo.join(", ");
  return (
    <div class="settings-page">
      <Section title="Editor">
        <Switch label="Fold markers beside the line numbers" on={s.editor.foldGutter} disabledReason={why} onChange={ed("foldGutter")} />
        <Switch label="Sticky lines" help="The first lines of the blocks you scroll into stay at the top." on={s.editor.stickyLines} disabledReason={why} onChange={ed("stickyLines")} />
        <Switch label="Inlay hints" help="Types and parameter names from the language server, shown between the code." on={s.editor.inlayHints} disabledReason={why} onChange={ed("inlayHints")} />
      </Section>
      <Section title="TODO">
        <p class="setting-intro">The TODO view lists comments with these words, matched as whole words in this letter case.</p>
        <form
          class="setting-form"
          onSubmit={async (e) => {
            e.preventDefault();
            if (typed.length === 0 || typed.join(", ") === saved || why !== undefined) return;
            if (await model.services.get(UserSettings).save({ todo: typed })) setWordsSaid("Saved. The TODO view lists these words.");
          }}
        >
          <label class="field">
            <span class="field-label">TODO words</span>
            <input
              class="input"
              value={words}
              spellcheck={false}
              onInput={(e) => {
                setWords((e.target as HTMLInputElement).value);
                setWordsSaid(undefined);
              }}
            />
          </label>
          <div class="setting-actions">
            <OwnerButton label="Save words" submit disabledReason={typed.length === 0 ? "Type at least one word" : typed.join(", ") === saved ? "Nothing changed" : undefined} />
            <Button
              variant="link"
              label="Restore defaults"
              disabledReason={saved === defaultWords ? "These are the defaults" : why}
              onClick={async () => {
                if (await model.services.get(UserSettings).save({ todo: D.todo })) setWordsSaid("The default words are back.");
              }}
            />
          </div>
          {wordsSaid !== undefined && (
            <p class="setting-note" role="status">
              {wordsSaid}
            </p>
          )}
        </form>
      </Section>
      <Section title="Debugging">
        <p class="setting-intro">Node.js and TypeScript programs are debugged with js-debug. Give the path to its dapDebugServer.js, or leave this empty to use js-debug-adapter from the PATH.</p>
        <form
          class="setting-form"
          onSubmit={async (e) => {
            e.preventDefault();
            if (path.trim() === s.debug.jsDebug || why !== undefined) return;
            if (await model.services.get(UserSettings).save({ debug: { ...s.debug, jsDebug: path.trim() } })) setPathSaid("Saved. The next debug session uses it.");
          }}
        >
          <label class="field">
            <span class="field-label">js-debug path</span>
            <input
              class="input"
              value={path}
              spellcheck={false}
              autoComplete="off"
              onInput={(e) => {
                setPath((e.target as HTMLInputElement).value);
                setPathSaid(undefined);
              }}
            />
          </label>
          <div class="setting-actions">
            <OwnerButton label="Save path" submit disabledReason={path.trim() === s.debug.jsDebug ? "Nothing changed" : undefined} />
            <Button
              variant="link"
              label="Use the PATH"
              disabledReason={s.debug.jsDebug === "" ? "This is the default" : why}
              onClick={async () => {
                if (await model.services.get(UserSettings).save({ debug: { ...s.debug, jsDebug: "" } })) setPathSaid("Saved. The next debug session uses js-debug-adapter from the PATH.");
              }}
            />
          </div>
          {pathSaid !== undefined && (
            <p class="setting-note" role="status">
              {visible(pathSaid)}
            </p>
          )}
        </form>
      </Section>
      <RestoreDefaults patch={defaultsOf(pageDefaultFields("editor", false))} />
    </div>
  );
}

const CURSORS: { cursor: string; blink: boolean; label: string }[] = ["block", "bar", "underline"].flatMap((c) => [
  { cursor: c, blink: true, label: `${c[0]!.toUpperCase()}${c.slice(1)}, blinking` },
  { cursor: c, blink: false, label: `${c[0]!.toUpperCase()}${c.slice(1)}, steady` },
]);

export function TerminalPage(): JSX.Element {
  const model = useModel();
  const s = useService(UserSettings, (x) => x.settings);
  const screenReader = useStore((x) => x.screenReader);
  const why = useWhyNot();
  const t = s.terminal;
  const save = (patch: Partial<Settings["terminal"]>) => model.services.get(UserSettings).save({ terminal: { ...t, ...patch } });
  const cursorAt = CURSORS.findIndex((c) => c.cursor === t.cursor && c.blink === t.cursorBlink);
  const cursorDefault = CURSORS.findIndex((c) => c.cursor === D.terminal.cursor && c.blink === D.terminal.cursorBlink);
  return (
    <div class="settings-page">
      <Section title="Terminal">
        <Choice
          label="Font size"
          items={[11, 12, 12.5, 13, 14, 15, 16, 17, 18].map((n) => ({ value: n, label: String(n) }))}
          value={t.fontSize}
          fallback={D.terminal.fontSize}
          disabledReason={why}
          onChange={(fontSize) => save({ fontSize })}
        />
        <Choice
          label="Cursor"
          items={CURSORS.map((c, i) => ({ value: i, label: c.label }))}
          value={cursorAt}
          fallback={cursorDefault}
          disabledReason={why}
          onChange={(i) => save({ cursor: CURSORS[i]!.cursor, cursorBlink: CURSORS[i]!.blink })}
        />
        <Choice
          label="Scrollback"
          help="How many lines each terminal keeps to scroll back through."
          items={[1000, 5000, 10000, 50000, 100000].map((n) => ({ value: n, label: `${n.toLocaleString()} lines` }))}
          value={t.scrollback}
          fallback={D.terminal.scrollback}
          disabledReason={why}
          onChange={(scrollback) => save({ scrollback })}
        />
        <Switch
          label="Screen reader mode"
          help={`Terminals give a screen reader their text as lines it can read. ${DEVICE_SENTENCE}`}
          on={screenReader}
          onChange={(on) => model.setScreenReader(on)}
        />
      </Section>
      <RestoreDefaults patch={defaultsOf(pageDefaultFields("terminal", false))} />
    </div>
  );
}
