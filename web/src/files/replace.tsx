// "Replace in files": the host previews every match of the form in the current
// checkout, the user unticks what should stay, and the host replaces only the
// picked matches in files unchanged since the preview. Each replaced file keeps
// its previous version in local history, so the whole replace can be undone.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { HostError } from "../link/errors";
import type { ReplacePreview, ReplaceResult } from "../proto.gen";
import { OwnerButton } from "../ui/button";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import type { PaneViewProps } from "../desk/registry";
import { ScopeLine, readMask, readModes, writeMask, writeModes } from "../search/commandbox";
import type { Modes } from "../search/sources";
import { isDirty } from "./buffers";
import { fileBuffers } from "./fileops";

interface Form extends Modes {
  query: string;
  replacement: string;
  mask: string;
}

interface Previewed {
  form: Form;
  checkout: string;
  result: ReplacePreview;
  skipped: ReadonlySet<string>; // files with unsaved edits in the editor
}

interface Outcome {
  result: ReplaceResult;
  skipped: string[];
  undone?: { restored: string[]; left: { path: string; reason: string }[] };
}

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
const sameForm = (a: Form, b: Form) => a.query === b.query && a.replacement === b.replacement && a.mask === b.mask && a.caseSensitive === b.caseSensitive && a.wholeWord === b.wholeWord && a.regex === b.regex;
const pickKey = (path: string, i: number) => `${path}#${i}`;

export function summaryOf(preview: ReplacePreview): string {
  const n = preview.files.reduce((a, f) => a + f.matches.length, 0);
  return `${count(n, "match", "matches")} in ${count(preview.files.length, "file", "files")}`;
}

export function outcomeText(o: Outcome): string {
  const n = o.result.replaced.reduce((a, f) => a + f.count, 0);
  const left = o.result.refused.length + o.skipped.length;
  const head = o.result.replaced.length > 0 ? `Replaced ${count(n, "match", "matches")} in ${count(o.result.replaced.length, "file", "files")}.` : "Nothing was replaced.";
  return left > 0 ? `${head} ${count(left, "file", "files")} left as they were.` : head;
}

export function undoText(u: NonNullable<Outcome["undone"]>): string {
  const head = u.restored.length > 0 ? `Put back ${count(u.restored.length, "file", "files")}.` : "Nothing was put back.";
  return u.left.length > 0 ? `${head} ${count(u.left.length, "file", "files")} left as they are.` : head;
}

export function ReplaceTab(_: PaneViewProps): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const { projectId, checkout, asked } = useStore((s) => ({ projectId: s.projectId, checkout: s.checkout, asked: s.replaceSearch }));
  const scope = projectId ?? "";
  const [form, setForm] = useState<Form>(() => ({ query: "", replacement: "", mask: readMask(model, scope), ...readModes(model) }));
  const [preview, setPreview] = useState<Previewed | undefined>(undefined);
  const [unpicked, setUnpicked] = useState<ReadonlySet<string>>(new Set());
  const [outcome, setOutcome] = useState<Outcome | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [finding, setFinding] = useState(false);
  const outcomeRef = useRef<HTMLDivElement>(null);
  const buffers = fileBuffers(model);

  // Opened with a query and modes (from the command box).
  useEffect(() => {
    if (typeof asked.query !== "string") return;
    const modes: Partial<Modes> = {};
    for (const k of ["caseSensitive", "wholeWord", "regex"] as const) if (typeof asked[k] === "boolean") modes[k] = asked[k] as boolean;
    setForm((f) => ({ ...f, query: asked.query as string, ...modes }));
  }, [asked]);

  useEffect(() => {
    if (outcome !== undefined) outcomeRef.current?.focus();
  }, [outcome]);

  const set = (change: Partial<Form>) => {
    const next = { ...form, ...change };
    setForm(next);
    if ("mask" in change) writeMask(model, scope, next.mask);
    if ("caseSensitive" in change || "wholeWord" in change || "regex" in change) writeModes(model, next);
  };

  const why = (e: unknown) => (e instanceof HostError ? model.failed("", e) : model.say(String(e)));

  const runPreview = async () => {
    if (form.query === "" || projectId === undefined || finding) return;
    setError(undefined);
    const asked0 = { ...form };
    setFinding(true);
    try {
      const result = await model.host.call("files.replacePreview", { projectId, checkout, ...asked0 });
      const skipped = new Set(result.files.filter((f) => isDirty(buffers.get({ projectId, checkout, path: f.path }))).map((f) => f.path));
      setPreview({ form: asked0, checkout, result, skipped });
      setUnpicked(new Set());
      setOutcome(undefined);
    } catch (e) {
      if (e instanceof HostError && e.code === "invalid") setError(e.message);
      else why(e);
    } finally {
      setFinding(false);
    }
  };

  const picked = (path: string, i: number) => !unpicked.has(pickKey(path, i));
  const pickedCount = preview === undefined ? 0 : preview.result.files.reduce((a, f) => a + (preview.skipped.has(f.path) ? 0 : f.matches.filter((_, i) => picked(f.path, i)).length), 0);

  const runReplace = async () => {
    if (preview === undefined || projectId === undefined) return;
    const files = preview.result.files
      .filter((f) => !preview.skipped.has(f.path))
      .map((f) => ({ path: f.path, version: f.version, matches: f.matches.map((_, i) => i).filter((i) => picked(f.path, i)) }))
      .filter((f) => f.matches.length > 0);
    try {
      const result = await model.host.call("files.replace", { projectId, checkout: preview.checkout, ...preview.form, files });
      setOutcome({ result, skipped: [...preview.skipped] });
      setPreview(undefined);
    } catch (e) {
      why(e);
    }
  };

  const runUndo = async () => {
    if (outcome === undefined || projectId === undefined) return;
    const restored: string[] = [];
    const left: { path: string; reason: string }[] = [];
    for (const f of outcome.result.replaced) {
      if (f.before === undefined || f.after === undefined) {
        left.push({ path: f.path, reason: "local history did not keep it" });
        continue;
      }
      try {
        await model.host.call("history.restore", { projectId, checkout: preview?.checkout ?? checkout, path: f.path, id: f.before, while: f.after });
        restored.push(f.path);
      } catch (e) {
        if (e instanceof HostError && e.code === "conflict") left.push({ path: f.path, reason: "it changed since the replace" });
        else if (e instanceof HostError && e.code === "not_found") left.push({ path: f.path, reason: "local history did not keep it" });
        else {
          why(e);
          break;
        }
      }
    }
    setOutcome({ ...outcome, undone: { restored, left } });
  };

  const changed = preview !== undefined && !sameForm(preview.form, form);
  const live = outcome?.undone !== undefined ? undoText(outcome.undone) : outcome !== undefined ? outcomeText(outcome) : preview !== undefined ? summaryOf(preview.result) : "";
  const ro = access.readOnly ? (access.why ?? "Not connected") : undefined;
  const canUndo = outcome !== undefined && outcome.undone === undefined && outcome.result.replaced.some((f) => f.before !== undefined && f.after !== undefined);

  return (
    <div class="replace-tab">
      <h2 class="replace-title">Replace in files</h2>
      <ScopeLine />
      <form
        class="replace-form"
        onSubmit={(e) => {
          e.preventDefault();
          void runPreview();
        }}
      >
        <label class="field">
          <span class="field-label">Find</span>
          <input class="input" value={form.query} spellcheck={false} autoComplete="off" disabled={ro !== undefined} title={ro} aria-invalid={error !== undefined ? "true" : undefined} onInput={(e) => set({ query: (e.target as HTMLInputElement).value })} />
        </label>
        <label class="field">
          <span class="field-label">{form.regex ? "Replace with ($1 is the first group)" : "Replace with"}</span>
          <input class="input" value={form.replacement} spellcheck={false} autoComplete="off" disabled={ro !== undefined} title={ro} onInput={(e) => set({ replacement: (e.target as HTMLInputElement).value })} />
        </label>
        <label class="field">
          <span class="field-label">File mask, such as *.go, !vendor/ (! leaves files out)</span>
          <input class="input" value={form.mask} spellcheck={false} autoComplete="off" disabled={ro !== undefined} title={ro} onInput={(e) => set({ mask: (e.target as HTMLInputElement).value })} />
        </label>
        <div class="replace-modes">
          {(
            [
              ["caseSensitive", "Match case"],
              ["wholeWord", "Whole word"],
              ["regex", "Regex"],
            ] as const
          ).map(([k, label]) => (
            <label key={k} class="check">
              <input type="checkbox" checked={form[k]} disabled={ro !== undefined} onChange={(e) => set({ [k]: (e.target as HTMLInputElement).checked })} />
              {label}
            </label>
          ))}
        </div>
        {error !== undefined && (
          <p class="field-error" role="alert">
            {visible(error)}
          </p>
        )}
        <div class="replace-actions">
          <OwnerButton label="Preview" variant={preview === undefined ? "primary" : "secondary"} submit busy={finding} busyLabel="Finding..." {...(form.query === "" ? { disabledReason: "Type what to find" } : {})} />
        </div>
      </form>
      <div class="sr-only" role="status" aria-live="polite">
        {live}
      </div>
      {preview !== undefined && (
        <section class="replace-preview" aria-label="Preview">
          {preview.result.files.length === 0 ? (
            <p class="replace-summary">{visible(`No matches for "${preview.form.query}".`)}</p>
          ) : (
            <>
              <div class="replace-head">
                <p class="replace-summary">{summaryOf(preview.result)}</p>
                <OwnerButton
                  label={`Replace ${pickedCount}`}
                  variant="primary"
                  busyLabel="Replacing..."
                  {...(changed ? { disabledReason: "The search changed. Preview again" } : pickedCount === 0 ? { disabledReason: "No match is picked" } : {})}
                  onClick={() => runReplace()}
                />
              </div>
              {preview.result.truncated && <p class="replace-note">Only the first 1000 matches are listed. Replace them, then preview again.</p>}
              <ul class="replace-files">
                {preview.result.files.map((f) => {
                  const skipped = preview.skipped.has(f.path);
                  const all = !skipped && f.matches.every((_, i) => picked(f.path, i));
                  const some = !skipped && f.matches.some((_, i) => picked(f.path, i));
                  return (
                    <li key={f.path} class="replace-file">
                      <label class="check replace-file-check" title={skipped ? "Unsaved edits in the editor. Save or close it, then preview again." : undefined}>
                        <input
                          type="checkbox"
                          checked={all}
                          ref={(el) => {
                            if (el !== null) el.indeterminate = some && !all;
                          }}
                          disabled={skipped}
                          onChange={(e) => {
                            const on = (e.target as HTMLInputElement).checked;
                            const next = new Set(unpicked);
                            f.matches.forEach((_, i) => (on ? next.delete(pickKey(f.path, i)) : next.add(pickKey(f.path, i))));
                            setUnpicked(next);
                          }}
                        />
                        <span class="replace-path">{visible(f.path)}</span>
                        {skipped && <span class="replace-skip">Unsaved edits in the editor. Save or close it, then preview again.</span>}
                      </label>
                      <ul class="replace-matches">
                        {f.matches.map((m, i) => (
                          <li key={i} class="replace-match">
                            <input
                              type="checkbox"
                              aria-label={`Line ${m.line} of ${f.path}`}
                              checked={!skipped && picked(f.path, i)}
                              disabled={skipped}
                              onChange={(e) => {
                                const next = new Set(unpicked);
                                if ((e.target as HTMLInputElement).checked) next.delete(pickKey(f.path, i));
                                else next.add(pickKey(f.path, i));
                                setUnpicked(next);
                              }}
                            />
                            <button type="button" class="replace-line" aria-label={`Open ${f.path} at line ${m.line}`} onClick={() => model.open({ kind: "file", projectId, checkout: preview.checkout, path: f.path, line: m.line, col: m.col })}>
                              {m.line}
                            </button>
                            <code class="replace-text">
                              {visible(m.before)}
                              <del>{visible(m.text)}</del>
                              <ins>{visible(m.with)}</ins>
                              {visible(m.after)}
                            </code>
                          </li>
                        ))}
                      </ul>
                    </li>
                  );
                })}
              </ul>
            </>
          )}
        </section>
      )}
      {outcome !== undefined && (
        <section class="replace-outcome" aria-label="Outcome" tabIndex={-1} ref={outcomeRef}>
          <p class="replace-summary">{outcome.undone !== undefined ? undoText(outcome.undone) : outcomeText(outcome)}</p>
          {outcome.undone === undefined && outcome.result.refused.length > 0 && (
            <>
              <p class="replace-note">Left as they were:</p>
              <ul class="replace-left">
                {outcome.result.refused.map((r) => (
                  <li key={r.path}>{visible(`${r.path}: ${r.reason}`)}</li>
                ))}
              </ul>
            </>
          )}
          {outcome.undone === undefined && outcome.skipped.length > 0 && (
            <>
              <p class="replace-note">Left as they were, with unsaved edits in the editor:</p>
              <ul class="replace-left">
                {outcome.skipped.map((p) => (
                  <li key={p}>{visible(p)}</li>
                ))}
              </ul>
            </>
          )}
          {outcome.undone !== undefined && outcome.undone.left.length > 0 && (
            <>
              <p class="replace-note">Left as they are:</p>
              <ul class="replace-left">
                {outcome.undone.left.map((r) => (
                  <li key={r.path}>{visible(`${r.path}: ${r.reason}`)}</li>
                ))}
              </ul>
            </>
          )}
          {canUndo && <OwnerButton label="Undo replace" busyLabel="Putting back..." onClick={() => runUndo()} />}
        </section>
      )}
    </div>
  );
}
