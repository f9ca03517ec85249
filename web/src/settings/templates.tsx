// The "Live templates" settings page: the user's own templates (kept by the
// host, "templates.list" and "templates.set") to add, edit and delete, and the
// editor's built-in ones.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { LiveTemplate } from "../proto.gen";
import { sentence } from "../ui/sentences";
import { Button, OwnerButton } from "../ui/button";
import { useModel } from "../app/context";
import { useData } from "../ui/data";
import { FieldError } from "../ui/dialog";
import { visible } from "../ui/escape";
import { Failed, Section, TableHead } from "./rows";
import { BUILT_IN } from "../editor/templates";
import "../theme/views.css";

export const LANGUAGES: [string, string][] = [
  ["", "Every language"],
  ["go", "Go"],
  ["typescript", "TypeScript and JavaScript"],
  ["python", "Python"],
];
const languageLabel = (l: string | undefined) => LANGUAGES.find(([v]) => v === (l ?? ""))?.[1] ?? l ?? "";


const COLUMNS = ["Abbreviation", "Language", "Description"];

// The template a form's fields make, or undefined while it cannot be saved.
export function templateOf(abbr: string, language: string, description: string, body: string): LiveTemplate | undefined {
  if (abbr.trim() === "" || body.trim() === "") return undefined;
  return { abbr: abbr.trim(), body, ...(language !== "" ? { language } : {}), ...(description.trim() !== "" ? { description: description.trim() } : {}) };
}

interface FormProps {
  start?: LiveTemplate;
  save: (t: LiveTemplate) => Promise<void>;
  cancel: () => void;
}

function TemplateForm({ start, save, cancel }: FormProps): JSX.Element {
  const [abbr, setAbbr] = useState(start?.abbr ?? "");
  const [language, setLanguage] = useState(start?.language ?? "");
  const [description, setDescription] = useState(start?.description ?? "");
  const [body, setBody] = useState(start?.body ?? "");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const model = useModel();
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);
  const t = templateOf(abbr, language, description, body);
  const submit = async () => {
    if (t === undefined || saving) return;
    setSaving(true);
    try {
      await save(t);
    } catch (e) {
      setError(sentence(e, model.machine));
      setSaving(false);
    }
  };
  return (
    <form
      class="setting-form template-form"
      aria-label={start !== undefined ? `Edit ${start.abbr}` : "New template"}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <label class="field">
        <span class="field-label">Abbreviation</span>
        <input ref={first} class="input" value={abbr} spellcheck={false} autoComplete="off" onInput={(e) => setAbbr((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span class="field-label">Language</span>
        <select class="input" value={language} onChange={(e) => setLanguage((e.target as HTMLSelectElement).value)}>
          {LANGUAGES.map(([v, l]) => (
            <option value={v}>{l}</option>
          ))}
        </select>
      </label>
      <label class="field">
        <span class="field-label">Description</span>
        <input class="input" value={description} onInput={(e) => setDescription((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span class="field-label">Template</span>
        <textarea class="input template-body" rows={6} value={body} spellcheck={false} onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)} />
      </label>
      <FieldError text={error} />
      <div class="setting-actions">
        <Button label="Save template" variant="primary" submit busy={saving} disabledReason={saving ? "Saving" : t === undefined ? "Give it an abbreviation and a template" : undefined} />
        <Button label="Cancel" onClick={cancel} />
      </div>
    </form>
  );
}

export function TemplatesPage(): JSX.Element {
  const model = useModel();
  const data = useData((h) => h.call("templates.list", {}), [], { follow: ["templates.changed"] });
  const [editing, setEditing] = useState<number | "new" | undefined>(undefined);
  const [said, setSaid] = useState<string | undefined>(undefined);
  const [focusAt, setFocusAt] = useState<number | undefined>(undefined);
  const table = useRef<HTMLDivElement>(null);
  const mine = data.value?.templates ?? [];
  // After a save, a delete or a cancel: the row's Edit at the same place, the
  // last when the list got shorter, or New template.
  useEffect(() => {
    if (focusAt === undefined || editing !== undefined) return;
    const edits = table.current?.querySelectorAll<HTMLElement>("[data-edit]") ?? [];
    const to = edits.length === 0 ? table.current?.querySelector<HTMLElement>("[data-new]") : edits[Math.min(focusAt, edits.length - 1)];
    to?.focus();
    setFocusAt(undefined);
  }, [focusAt, editing, mine.length]);
  const store = async (list: LiveTemplate[]) => {
    const r = await model.host.call("templates.set", { templates: list });
    data.set(r);
  };
  const done = (at: number) => {
    setEditing(undefined);
    setFocusAt(at);
  };
  const form = (at: number | "new") => (
    <TemplateForm
      {...(at !== "new" ? { start: mine[at]! } : {})}
      save={async (t) => {
        await store(at === "new" ? [...mine, t] : mine.map((x, i) => (i === at ? t : x)));
        setSaid(undefined);
        done(at === "new" ? mine.length : at);
      }}
      cancel={() => done(at === "new" ? mine.length : at)}
    />
  );
  return (
    <div class="settings-page" ref={table}>
      <Section title="Live templates">
        <p class="setting-intro">
          {"Type a template's abbreviation and press Tab to write it. Tab and Shift+Tab then move between its fields. In a template, "}
          <code>{"${1:name}"}</code>
          {" is a field with the text it starts with, and "}
          <code>{"${}"}</code>
          {" is where the caret ends. Your templates are kept on the machine, and one of yours comes before the editor's own."}
        </p>
        {data.value?.unreadable !== undefined && <p class="setting-failure">{visible(`Your templates file could not be read and was moved to ${data.value.unreadable}.`)}</p>}
        {mine.length > 0 && (
          <table class="setting-table">
            <TableHead columns={COLUMNS} actions />
            <tbody>
              {mine.map((t, i) =>
                editing === i ? (
                  <tr>
                    <td colSpan={4}>{form(i)}</td>
                  </tr>
                ) : (
                  <tr>
                    <td>
                      <code>{visible(t.abbr)}</code>
                    </td>
                    <td>{languageLabel(t.language)}</td>
                    <td>{visible(t.description ?? "")}</td>
                    <td>
                      <div class="setting-table-actions">
                        <OwnerButton small label="Edit" aria-label={`Edit ${t.abbr}`} data-edit="" onClick={() => setEditing(i)} />
                        <OwnerButton
                          small
                          variant="danger"
                          label="Delete"
                          aria-label={`Delete ${t.abbr}`}
                          onClick={() =>
                            model.attempt(async () => {
                              await store(mine.filter((_, k) => k !== i));
                              setSaid(`Deleted ${t.abbr}.`);
                              done(i);
                            })
                          }
                        />
                      </div>
                    </td>
                  </tr>
                ),
              )}
            </tbody>
          </table>
        )}
        {editing === "new" ? form("new") : editing === undefined && <OwnerButton label="New template" data-new="" onClick={() => setEditing("new")} />}
        {said !== undefined && (
          <p class="setting-note" role="status">
            {visible(said)}
          </p>
        )}
        {data.error !== undefined && <Failed text={`Your templates could not be read: ${data.error}`} again={() => data.again()} />}
      </Section>
      <Section title="The editor's own">
        <table class="setting-table">
          <TableHead columns={COLUMNS} />
          <tbody>
            {BUILT_IN.map((t) => (
              <tr>
                <td>
                  <code>{t.abbr}</code>
                </td>
                <td>{languageLabel(t.language)}</td>
                <td>{t.description}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Section>
    </div>
  );
}
