// The phone's Files tab: one search of the project's file names and text, and
// the page of one file under it with its histories, disk bar and Save.

import type { ComponentChildren, JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { useModel, useStore } from "../app/context";
import type { Tab } from "../app/state";
import { Banner } from "../ui/banner";
import { Button, OwnerButton } from "../ui/button";
import { useAccess } from "../ui/context";
import { visible } from "../ui/escape";
import { useService } from "../ui/service";
import { UserSettings } from "../settings/service";
import { useFileNames, useTextSearch, type Hit } from "../search/sources";
import { ScopeLine, readMask, writeMask } from "../search/commandbox";
import { match } from "../search/fuzzy";
import { fileBuffers } from "../files/fileops";
import { isDirty } from "../files/buffers";
import { DiskBanner, Resolver, TOO_LARGE_LIMIT, useBuffer } from "../files/filetab";
import { CodeEditor } from "../editor/codeeditor";
import { NoProject, ProjectChoice } from "./pick";
import { Histories } from "./histories";
import { usePhone } from "./context";
import { DESKTOP_ONLY, STACK_KINDS } from "./stack";
import { hitsByFile, hitText, NAMES_SHOWN, namesFor, searchSummary } from "./filesmodel";

const NO_MODES = { caseSensitive: false, wholeWord: false, regex: false };

export interface SearchProps {
  query: string;
  setQuery: (q: string) => void;
  openAt: (path: string, line?: number) => void;
  page?: ComponentChildren; // the file page under the head
}

export function Search({ query, setQuery, openAt, page }: SearchProps): JSX.Element {
  const model = useModel();
  const { projectId, checkout } = useStore((s) => ({ projectId: s.projectId, checkout: s.checkout }));
  const scope = projectId ?? "";
  const [mask, setMask] = useState(() => readMask(model, scope));
  useEffect(() => setMask(readMask(model, scope)), [scope]);
  const q = query.trim();
  const listing = page === undefined && projectId !== undefined;
  const names = useFileNames(model, listing, projectId, checkout, q);
  const text = useTextSearch(model, listing, projectId, checkout, q, NO_MODES, mask);
  const [, tick] = useState(0);
  const buffers = fileBuffers(model);
  useEffect(() => buffers.subscribe(() => tick((n) => n + 1)), [buffers]);
  if (projectId === undefined) return <NoProject />;
  const unsaved = q === "" ? buffers.dirty().filter((b) => b.ref.projectId === projectId && b.ref.checkout === checkout).map((b) => b.ref.path) : [];
  const shown = namesFor(names.names, q, unsaved, model.has("findFiles") ? undefined : (a, b) => match(a, b) !== undefined);
  const byFile = hitsByFile(text.hits);
  const done = !names.running && !text.running;
  return (
    <div class="phone-page phone-files">
      {page === undefined && <ProjectChoice />}
      <label class="field">
        <span class="field-label">Search files and text</span>
        <input class="input" type="search" autoCapitalize="off" autoCorrect="off" spellcheck={false} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span class="field-label">File mask</span>
        <input
          class="input"
          autoCapitalize="off"
          spellcheck={false}
          placeholder="*.go, !vendor/"
          value={mask}
          onInput={(e) => {
            const v = (e.target as HTMLInputElement).value;
            setMask(v);
            writeMask(model, scope, v);
          }}
        />
      </label>
      {q !== "" && <ScopeLine />}
      {page ?? (
        <>
          {shown.length > 0 && (
            <ul class="phone-rows" aria-label="Files">
              {shown.slice(0, NAMES_SHOWN).map((n) => (
                <li key={n.path}>
                  <button type="button" class="phone-pick" onClick={() => openAt(n.path)}>
                    <span class="phone-row-title">{visible(n.path)}</span>
                    {n.unsaved && <span class="phone-row-line">unsaved changes</span>}
                  </button>
                </li>
              ))}
            </ul>
          )}
          {names.error !== undefined && <p class="phone-note">{names.error}</p>}
          {q !== "" && (
            <>
              {text.limited && <p class="phone-note">More than 500 results. Narrow the search.</p>}
              {byFile.map(([path, hits]) => (
                <section key={path} class="phone-hits" aria-label={visible(path)}>
                  <h3 class="phone-group-title">
                    {visible(path)} <span class="phone-count">{searchSummary(hits.length)}</span>
                  </h3>
                  <ul class="phone-rows">
                    {hits.map((h: Hit) => (
                      <li key={`${h.line}:${h.col}`}>
                        <button type="button" class="phone-pick" onClick={() => openAt(h.path, h.line)}>
                          <span class="phone-row-title">{`Line ${h.line}:`}</span>
                          <span class="phone-row-line">{visible(hitText(h.text))}</span>
                        </button>
                      </li>
                    ))}
                  </ul>
                </section>
              ))}
              {text.running && (
                <p class="phone-note" role="status">
                  Searching...
                </p>
              )}
              {text.error !== undefined && (
                <p class="phone-note" role="alert">
                  {text.error}
                </p>
              )}
              {done && text.error === undefined && byFile.length === 0 && shown.length === 0 && <p class="phone-note">No matches</p>}
            </>
          )}
        </>
      )}
    </div>
  );
}

export interface FileProps {
  path: string;
  checkout: string;
  line?: number;
  openFile: (path: string, line?: number) => void;
}

export function File({ path, checkout, line, openFile }: FileProps): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const projectId = useStore((s) => s.projectId ?? "");
  const fold = useService(UserSettings, (s) => s.settings.editor.foldGutter);
  const ref = { projectId, checkout, path };
  const b = useBuffer(ref, projectId !== "");
  const buffers = fileBuffers(model);
  const [stack, setStack] = useState<{ first: Tab; from: string } | undefined>(undefined);
  const [refocus, setRefocus] = useState<string | undefined>(undefined);
  // The line the editor last landed on: the editor made again as a stack
  // closes does not take the caret and the focus back to it.
  const [landed, setLanded] = useState<number | undefined>(undefined);
  // The disk bar's Compare and the views' own requests open the stack while none stands.
  const phone = usePhone();
  useEffect(() => {
    if (stack !== undefined) return;
    const mine = (t: Tab) => {
      if (t.kind === "compare" || STACK_KINDS.has(t.kind)) setStack({ first: t, from: "" });
      else if (t.kind === "file") {
        if (t.path !== path) openFile(String(t.path ?? ""), typeof t.line === "number" ? t.line : undefined);
      } else model.say(DESKTOP_ONLY);
    };
    phone.stack = mine;
    return () => {
      if (phone.stack === mine) phone.stack = undefined;
    };
  }, [stack, phone, path]);
  useEffect(() => {
    if (stack !== undefined || refocus === undefined) return;
    document.querySelector<HTMLElement>(`[data-stack-from="${refocus}"]`)?.focus();
    setRefocus(undefined);
  }, [stack, refocus]);
  if (stack !== undefined)
    return (
      <Histories
        first={stack.first}
        close={() => {
          setRefocus(stack.from);
          setStack(undefined);
        }}
        openFile={(p, l) => {
          if (p === path) {
            setRefocus(stack.from);
            setStack(undefined);
          } else openFile(p, l);
        }}
      />
    );
  const histories = (
    <div class="phone-buttons">
      <Button small label="Local history" data-stack-from="history" onClick={() => setStack({ first: { kind: "history", checkout, path }, from: "history" })} />
      <Button small label="Git history" data-stack-from="gitLog" onClick={() => setStack({ first: { kind: "gitLog", checkout, path }, from: "gitLog" })} />
      <Button small label="Compare with branch..." data-stack-from="compareRef" onClick={() => setStack({ first: { kind: "compareRef", checkout, path }, from: "compareRef" })} />
    </div>
  );
  let body: JSX.Element;
  if (b === undefined || b.status === "loading")
    body = (
      <p class="phone-note" role="status">
        Opening...
      </p>
    );
  else if (b.status === "binary") body = <p class="phone-note">This file is not text</p>;
  else if (b.status === "tooLarge") body = <p class="phone-note">{`Too large to edit. ${TOO_LARGE_LIMIT}`}</p>;
  else if (b.status === "error")
    body = (
      <Banner tone="error" title="Cannot open the file">
        {b.error}
      </Banner>
    );
  else if (b.merging !== undefined) body = <Resolver ref0={ref} b={b} />;
  else {
    const unresolved = b.disk !== undefined;
    body = (
      <>
        <DiskBanner ref0={ref} b={b} compare={false} />
        {b.saveError !== undefined && (
          <Banner tone="error" title="Not saved">
            {b.saveError}
          </Banner>
        )}
        <div class="phone-editor">
          <CodeEditor
            bufferKey={`${ref.projectId}\n${ref.checkout}\n${ref.path}`}
            path={path}
            text={b.text}
            revision={b.revision}
            readOnly={access.readOnly}
            foldGutter={fold}
            {...(line !== undefined && line !== landed ? { jump: { line, col: 1 }, onLanded: () => setLanded(line) } : {})}
            templates={() => []}
            onChange={(text) => buffers.edit(ref, text)}
            menu={(items) => items}
          />
        </div>
        {!access.watchOnly && (
          <div class="phone-save">
            <OwnerButton
              variant="primary"
              label="Save"
              busy={b.saving}
              busyLabel="Saving..."
              {...(unresolved ? { disabledReason: "Choose what to keep first" } : !isDirty(b) ? { disabledReason: "Nothing has changed" } : {})}
              onClick={() => buffers.saveFile(ref)}
            />
            <p class="phone-note">You are warned if the file changed on disk.</p>
          </div>
        )}
      </>
    );
  }
  return (
    <div class="phone-file-page">
      <h2 class="phone-file-path">{visible(path)}</h2>
      {histories}
      {body}
    </div>
  );
}
