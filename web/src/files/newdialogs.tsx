// The two dialogs that make files: a new scratch file (kept by the host outside
// the project folder) and a new file from a template in a folder of the project.

import type { JSX } from "preact";
import { templatesOf } from "../editor/mine";
import { useState } from "preact/hooks";
import { sentence } from "../ui/sentences";
import { HostError } from "../link/errors";
import type { DialogRecord } from "../app/state";
import { Button } from "../ui/button";
import { useModel } from "../app/context";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { useData } from "../ui/data";
import { visible } from "../ui/escape";
import { useMaybeDesk } from "../desk/context";
import { fileTemplates, scratchName, SCRATCH_LANGUAGES, templatePath, withEnding } from "./newfile";
import { nameRefusal } from "./tree";

interface Props {
  record: DialogRecord;
  close: () => void;
}

function useRun(close: () => void) {
  const model = useModel();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const run = async (work: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(undefined);
    try {
      await work();
      close();
    } catch (e) {
      setError(e instanceof HostError || !(e instanceof Error) ? sentence(e, model.machine) : e.message);
      setBusy(false);
    }
  };
  return { busy, error, run };
}

export function NewScratchDialog({ close }: Props): JSX.Element {
  const model = useModel();
  const [ext, setExt] = useState("txt");
  const [name, setName] = useState("");
  const { busy, error, run } = useRun(close);
  const projectId = model.store.get().projectId ?? "";
  const create = () =>
    run(async () => {
      if (name.trim() !== "") {
        const refusal = nameRefusal(name.trim(), []);
        if (refusal !== undefined) throw new Error(refusal);
      }
      const where = { projectId, checkout: "scratch" };
      const listed = await model.host.call("files.tree", { ...where, path: "" });
      const path = scratchName(name, ext, listed.entries.map((e) => e.name));
      await model.host.call("files.create", { ...where, path, kind: "file" });
      model.scratchMade(path);
    });
  return (
    <Dialog title="New scratch file" onCancel={busy ? undefined : close}>
      <form
        class="dialog-body"
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <p class="dialog-text">Scratch files belong to the project and are kept by Quillmere, outside the project folder and git.</p>
        <label class="field">
          <span class="field-label">Language</span>
          <select class="input" value={ext} onChange={(e) => setExt((e.target as HTMLSelectElement).value)}>
            {SCRATCH_LANGUAGES.map(([v, label]) => (
              <option key={v} value={v}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span class="field-label">Name (optional)</span>
          <input class="input" value={name} spellcheck={false} autoComplete="off" data-initial-focus="" aria-invalid={error !== undefined ? "true" : undefined} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <FieldError text={error} />
        <DialogButtons>
          <Button label="Create" variant="primary" submit busy={busy} busyLabel="Creating..." />
          <Button label="Cancel" onClick={close} />
        </DialogButtons>
      </form>
    </Dialog>
  );
}

export function NewFromTemplateDialog({ record, close }: Props): JSX.Element {
  const model = useModel();
  const desk = useMaybeDesk();
  const folder = typeof record.folder === "string" ? record.folder : "";
  const where = { projectId: model.store.get().projectId ?? "", checkout: model.store.get().checkout };
  const templates = fileTemplates(templatesOf(desk));
  const [id, setId] = useState(templates[0]!.id);
  const [name, setName] = useState("");
  const { busy, error, run } = useRun(close);
  const listing = useData((h) => h.call("files.tree", { ...where, path: folder }), [where.projectId, where.checkout, folder]);
  const t = templates.find((x) => x.id === id) ?? templates[0]!;
  const siblings = (listing.value?.entries ?? []).map((e) => e.name);
  const target = name.trim() === "" ? undefined : templatePath(folder, name, t.ending, siblings);
  const create = () =>
    run(async () => {
      if (target === undefined) return;
      if ("refusal" in target) throw new Error(target.refusal);
      await model.host.call("files.create", { ...where, path: target.path, kind: "file", content: t.text(folder, withEnding(name, t.ending)) });
      model.selectInFiles(target.path);
      model.open({ kind: "file", ...where, path: target.path });
    });
  return (
    <Dialog title="New file from a template" onCancel={busy ? undefined : close}>
      <form
        class="dialog-body"
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <label class="field">
          <span class="field-label">Template</span>
          <select class="input" value={id} onChange={(e) => setId((e.target as HTMLSelectElement).value)}>
            {templates.map((x) => (
              <option key={x.id} value={x.id}>
                {x.label}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span class="field-label">Name</span>
          <input class="input" value={name} spellcheck={false} autoComplete="off" data-initial-focus="" aria-invalid={error !== undefined || (target !== undefined && "refusal" in target) ? "true" : undefined} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        {target !== undefined && "path" in target && <p class="dialog-note">{visible(`Creates ${target.path}.`)}</p>}
        <FieldError text={target !== undefined && "refusal" in target ? target.refusal : error} />
        <DialogButtons>
          <Button label="Create" variant="primary" submit busy={busy} busyLabel="Creating..." {...(name.trim() === "" ? { disabledReason: "Name the file" } : {})} />
          <Button label="Cancel" onClick={close} />
        </DialogButtons>
      </form>
    </Dialog>
  );
}
