// The Providers settings page and the provider parts other views use: the live
// status line of a local provider, its download buttons, the test and removal,
// the add row, the provider form, the model field and the provider badge.
// A token goes to the host once: the field is a password field that the host
// never fills and nothing keeps.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { Provider, ProviderStatus } from "../proto.gen";
import { sentence } from "../ui/sentences";
import type { DialogRecord } from "../app/state";
import { updateMessage } from "../link/features";
import { Button, OwnerButton } from "../ui/button";
import { useClock } from "../ui/clock";
import { useModel, useStore } from "../app/context";
import { useAccess } from "../ui/context";
import { Dialog, DialogButtons, FieldError } from "../ui/dialog";
import { registerDialog } from "../ui/dialogs";
import { visible } from "../ui/escape";
import {
  type FormFields,
  type Sample,
  TOKEN_HINTS,
  formFields,
  isBuiltin,
  kindLabel,
  nextSample,
  parseEnv,
  providerFrom,
  providerName,
  providersOf,
  saveReason,
  siteLinks,
  statusLine,
  summary,
  timeLeft,
  tokenHint,
} from "./providers";
import { Failed, Section, TableHead } from "./rows";
import { useService, useServiceOf } from "../ui/service";
import { Providers } from "./providerlist";
import "../theme/views.css";

export interface LiveStatus {
  status: ProviderStatus | undefined;
  sample: Sample | undefined;
}

// A local provider's status: read once the connection is up, then every
// "provider.status" event of its id. Nothing for other kinds, on watch-only
// devices or on a host without providers.
export function useProviderStatus(p: Pick<Provider, "id" | "kind"> | undefined): LiveStatus {
  const model = useModel();
  const connected = useStore((s) => s.conn.kind === "connected");
  const [live, setLive] = useState<LiveStatus>({ status: undefined, sample: undefined });
  const id = p?.kind === "ollama" && !model.watchOnly && model.has("providers") ? p.id : undefined;
  useEffect(() => {
    setLive({ status: undefined, sample: undefined });
    if (id === undefined || !connected) return;
    let on = true;
    let seen = 0; // an event after the read began wins over the read's answer
    const take = (st: ProviderStatus) =>
      setLive((was) => ({ status: st, sample: nextSample(was.sample, was.status, st, Date.now()) }));
    const off = model.host.on("provider.status", (st) => {
      if (st.id !== id) return;
      seen++;
      take(st);
    });
    const before = seen;
    model.host.call("providers.status", { id }).then(
      (st) => on && seen === before && take(st),
      () => {},
    );
    return () => {
      on = false;
      off();
    };
  }, [id, connected]);
  return live;
}

function SiteText({ text }: { text: string }): JSX.Element {
  return (
    <>
      {siteLinks(visible(text)).map((part) =>
        typeof part === "string" ? (
          part
        ) : (
          <a class="link" href={part.href} target="_blank" rel="noopener noreferrer">
            {part.text}
          </a>
        ),
      )}
    </>
  );
}

// The status line of a local provider; `named` puts its name in front.
export function ProviderStatusLine({ provider, named, live }: { provider: Provider; named?: boolean; live?: LiveStatus }): JSX.Element | null {
  const own = useProviderStatus(live === undefined ? provider : undefined);
  const { status, sample } = live ?? own;
  const downloading = status?.state === "downloading" && (status.total ?? 0) > 0;
  const now = useClock(downloading, 1000);
  if (status === undefined) return null;
  const left = downloading ? timeLeft(sample, status.completed ?? 0, status.total ?? 0, Math.max(now, Date.now())) : "";
  const text = statusLine(status, { ...(named === true ? { name: provider.name } : {}), left });
  if (text === "") return null;
  return (
    <span class="provider-status" data-state={status.state}>
      <SiteText text={text} />
    </span>
  );
}

// "Download model" and "Cancel download" of a local provider.
export function DownloadButtons({ provider, status }: { provider: Provider; status: ProviderStatus | undefined }): JSX.Element | null {
  const model = useModel();
  const [pulling, setPulling] = useState(false);
  const [pullError, setPullError] = useState<string | undefined>(undefined);
  const [cancelError, setCancelError] = useState<string | undefined>(undefined);
  if (provider.kind !== "ollama") return null;
  const refused = status?.state === "refused";
  const missing = refused && (status?.code === "model_missing" || status?.code === "pull_failed");
  const notInstalled = refused && status?.code === "not_installed";
  const downloading = status?.state === "downloading";
  const m = provider.model ?? "";
  const pull = async () => {
    setPulling(true);
    setPullError(undefined);
    try {
      await model.host.call("providers.pull", { id: provider.id });
    } catch (e) {
      setPullError(sentence(e, model.machine));
    } finally {
      setPulling(false);
    }
  };
  const cancel = async () => {
    setCancelError(undefined);
    try {
      await model.host.call("providers.cancelPull", { id: provider.id });
    } catch (e) {
      setCancelError(sentence(e, model.machine));
    }
  };
  return (
    <>
      <OwnerButton
        small
        label="Download model"
        // The names hold the visible caption, so speech input finds the button by what it shows.
        aria-label={pulling || downloading ? undefined : `Download model ${m} for ${provider.name}`}
        variant={missing ? "primary" : "secondary"}
        busy={pulling || downloading}
        busyLabel="Downloading..."
        {...(notInstalled ? { disabledReason: `Install Ollama from ${"ollama.com"} first` } : {})}
        onClick={pull}
      />
      {downloading && model.has("cancelPull") && <OwnerButton small label="Cancel download" aria-label={`Cancel download of ${m}`} onClick={cancel} />}
      <FieldError text={pullError} />
      <FieldError text={cancelError} />
    </>
  );
}

// "Test": empty while it runs, then "Reachable" or the host's sentence.
export function useProviderTest(id: string): { testing: boolean; result: string | undefined; ok: boolean; run: () => Promise<void> } {
  const model = useModel();
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<{ text: string; ok: boolean } | undefined>(undefined);
  const run = async () => {
    setTesting(true);
    setResult(undefined);
    try {
      await model.host.call("providers.test", { id });
      setResult({ text: "Reachable", ok: true });
    } catch (e) {
      setResult({ text: sentence(e, model.machine), ok: false });
    } finally {
      setTesting(false);
    }
  };
  return { testing, result: result?.text, ok: result?.ok === true, run };
}

// Asks before removing; the answered list replaces the one held.
export function removeProvider(model: ReturnType<typeof useModel>, p: Provider): void {
  model.openDialog({
    kind: "confirm",
    title: `Remove ${p.name}?`,
    text: "Sessions running on it keep running.",
    action: "Remove",
    busy: "Removing...",
    danger: true,
    run: async () => model.services.get(Providers).put(await model.host.call("providers.remove", { id: p.id })),
  });
}

interface ProviderFormRecord extends DialogRecord {
  kind: "providerForm";
  provider: Provider; // an empty id for a new one
}

export function openProviderForm(model: ReturnType<typeof useModel>, provider: Provider): void {
  model.openDialog({ kind: "providerForm", provider } as ProviderFormRecord);
}

// Why the page shows nothing else, or undefined.
export function providersReason(model: ReturnType<typeof useModel>): string | undefined {
  if (model.watchOnly) return `${model.whyReadOnly ?? "Only an Owner device can do this"}.`;
  if (!model.has("providers")) return updateMessage(model.machine, "providers");
  return undefined;
}

function ProviderRow({ p }: { p: Provider }): JSX.Element {
  const model = useModel();
  const live = useProviderStatus(p);
  const test = useProviderTest(p.id);
  const builtin = isBuiltin(p.id);
  return (
    <tr>
      <th scope="row">{visible(p.name)}</th>
      <td>{builtin ? visible(`Claude Code as it is set up on ${model.machine}`) : visible(summary(p))}</td>
      <td>
        <div class="provider-status-cell">
          <ProviderStatusLine provider={p} live={live} />
          {test.result !== undefined && (
            <span class={test.ok ? "provider-test is-ok" : "provider-test is-failed"} role="status">
              {visible(test.result)}
            </span>
          )}
        </div>
      </td>
      <td>
        {!builtin && (
          <div class="setting-table-actions">
            <OwnerButton small label="Test" aria-label={`Test ${p.name}`} busy={test.testing} busyLabel="Testing..." onClick={test.run} />
            <DownloadButtons provider={p} status={live.status} />
            <OwnerButton small label="Edit" aria-label={`Edit ${p.name}`} onClick={() => openProviderForm(model, p)} />
            <OwnerButton small variant="danger" label="Remove..." aria-label={`Remove ${p.name}`} onClick={() => removeProvider(model, p)} />
          </div>
        )}
      </td>
    </tr>
  );
}

function AddRow(): JSX.Element {
  const model = useModel();
  const presets = useService(Providers, (s) => s.list?.presets ?? []);
  const [chosen, setChosen] = useState("");
  const preset = presets.find((x) => x.id === chosen);
  return (
    <div class="setting-actions provider-add">
      <label class="provider-add-choice">
        <span>Add</span>
        <select class="input" value={chosen} onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}>
          <option value="">Choose a kind</option>
          {presets.map((x) => (
            <option value={x.id}>{visible(x.name)}</option>
          ))}
        </select>
      </label>
      <OwnerButton label="Add provider..." {...(preset === undefined ? { disabledReason: "Choose a kind of provider" } : {})} onClick={() => preset !== undefined && openProviderForm(model, { ...preset.provider, id: "" })} />
    </div>
  );
}

export function ProviderSettings(): JSX.Element {
  const model = useModel();
  const st = { ...useService(Providers, (s) => ({ providers: s.list, error: s.error })), conn: useStore((s) => s.conn.kind) };
  const providers = useServiceOf(Providers);
  useEffect(() => {
    if (st.conn === "connected" && st.providers === undefined) void providers.read();
  }, [st.conn]);
  const reason = providersReason(model);
  if (reason !== undefined) return <p class="setting-intro">{visible(reason)}</p>;
  const list = providersOf(st.providers);
  return (
    <div class="settings-page">
      <Section title="Providers">
        <p class="setting-intro">Sessions run on Anthropic unless a session, its role or its project names another provider.</p>
        {list.length > 0 && (
          <table class="setting-table provider-table">
            <TableHead columns={["Provider", "Runs", "Status"]} actions />
            <tbody>
              {list.map((p) => (
                <ProviderRow key={p.id} p={p} />
              ))}
            </tbody>
          </table>
        )}
        <AddRow />
      </Section>
      {st.error !== undefined && <Failed text={`The providers could not be read: ${st.error}`} again={() => void providers.read()} />}
    </div>
  );
}

let fieldSeq = 0;

function Field({ label, hint, error, children }: { label: string; hint?: string | undefined; error?: string | undefined; children: (ids: { id: string; describedBy?: string }) => JSX.Element }): JSX.Element {
  const [id] = useState(() => `pf-${++fieldSeq}`);
  const described = [hint !== undefined ? `${id}-hint` : "", error !== undefined ? `${id}-error` : ""].filter((x) => x !== "").join(" ");
  return (
    <div class="field">
      <label class="field-label" for={id}>
        {label}
      </label>
      {children({ id, ...(described !== "" ? { describedBy: described } : {}) })}
      {hint !== undefined && (
        <span id={`${id}-hint`} class="field-hint">
          {hint}
        </span>
      )}
      <FieldError id={`${id}-error`} text={error} />
    </div>
  );
}

// A text field for a model id, offering the server's models as suggestions
// once "List the server's models" has read them.
export function ModelField(p: { label?: string; value: string; onInput: (v: string) => void; providerId: string | undefined; hint?: string; models?: string[] }): JSX.Element {
  const model = useModel();
  const access = useAccess();
  const [listed, setListed] = useState<string[] | undefined>(undefined);
  const [said, setSaid] = useState<{ text: string; failed: boolean } | undefined>(undefined);
  const [reading, setReading] = useState(false);
  const [id] = useState(() => `model-${++fieldSeq}`);
  useEffect(() => {
    setListed(undefined);
    setSaid(undefined);
  }, [p.providerId]);
  const offered = [...new Set([...(listed ?? []), ...(p.models ?? [])])];
  const read = async () => {
    if (p.providerId === undefined) return;
    setReading(true);
    setSaid(undefined);
    try {
      const r = await model.host.call("providers.models", { id: p.providerId });
      setListed(r.models);
      setSaid({ text: r.models.length === 0 ? "The server lists no models" : `${r.models.length} offered as you type`, failed: false });
    } catch (e) {
      setSaid({ text: sentence(e, model.machine), failed: true });
    } finally {
      setReading(false);
    }
  };
  const why = p.providerId === undefined ? "Save the provider first" : access.readOnly ? (access.why ?? "Not connected") : undefined;
  const described = [p.hint !== undefined ? `${id}-hint` : "", said !== undefined ? `${id}-said` : ""].filter((x) => x !== "").join(" ");
  return (
    <div class="field model-field">
      <label class="field-label" for={id}>
        {p.label ?? "Model"}
      </label>
      <input id={id} class="input" list={`${id}-list`} value={p.value} spellcheck={false} autoComplete="off" aria-describedby={described !== "" ? described : undefined} onInput={(e) => p.onInput((e.currentTarget as HTMLInputElement).value)} />
      <datalist id={`${id}-list`}>
        {offered.map((m) => (
          <option key={m} value={m} />
        ))}
      </datalist>
      {p.hint !== undefined && (
        <span id={`${id}-hint`} class="field-hint">
          {p.hint}
        </span>
      )}
      <span class="model-field-list">
        <Button small variant="link" label="List the server's models" busy={reading} busyLabel="Reading..." {...(why !== undefined ? { disabledReason: why } : {})} onClick={read} />
        {said !== undefined && (
          <span id={`${id}-said`} class={said.failed ? "field-error" : "field-hint"} role="status">
            {visible(said.text)}
          </span>
        )}
      </span>
    </div>
  );
}

const SERVICE_MODEL_HINT = "The model id the server knows, such as qwen3-coder.";
const LOCAL_MODEL_HINT = "A model of Ollama's library with its size, such as qwen3-coder:30b. It is downloaded after you save.";

function ProviderForm({ record, close }: { record: DialogRecord; close: () => void }): JSX.Element {
  const model = useModel();
  const r = record as ProviderFormRecord;
  const saved = r.provider.id !== "" ? r.provider : undefined;
  const [f, setF] = useState<FormFields>(() => formFields(r.provider));
  const [token, setToken] = useState("");
  const [clearToken, setClearToken] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const set = (k: keyof FormFields) => (v: string) => setF((x) => ({ ...x, [k]: v }));
  const input = (k: keyof FormFields) => (e: Event) => set(k)((e.currentTarget as HTMLInputElement).value);
  const local = f.kind === "ollama";
  const service = f.kind === "custom";
  const hint = tokenHint(saved, f);
  const envParse = parseEnv(f.env);
  const why = saveReason(f, saving);
  const removing = hint === "kept" && token === "" && clearToken;
  const save = async () => {
    if (why !== undefined) return;
    setSaving(true);
    setError(undefined);
    try {
      const list = await model.host.call("providers.set", {
        provider: providerFrom(r.provider, f),
        ...(token.trim() !== "" ? { token } : {}),
        ...(removing ? { clearToken: true } : {}),
      });
      model.services.get(Providers).put(list);
      close();
    } catch (e) {
      if (alive.current) setError(sentence(e, model.machine));
    } finally {
      if (alive.current) setSaving(false);
    }
  };
  const text = (k: keyof FormFields, label: string, hintText?: string, extra: Record<string, unknown> = {}) => (
    <Field label={label} hint={hintText}>
      {(ids) => <input id={ids.id} class="input" value={f[k]} spellcheck={false} autoComplete="off" aria-describedby={ids.describedBy} onInput={input(k)} {...extra} />}
    </Field>
  );
  return (
    <Dialog title={visible(saved !== undefined ? `Edit ${saved.name}` : `Add ${kindLabel(f.kind)}`)} wide onCancel={saving ? undefined : close}>
      <form
        class="dialog-body provider-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        {text("name", "Name", undefined, { "data-initial-focus": "" })}
        <ModelField value={f.model} onInput={set("model")} providerId={saved?.id} hint={local ? LOCAL_MODEL_HINT : SERVICE_MODEL_HINT} />
        {service && (
          <>
            {text("baseUrl", "Address", "Without /v1, such as http://127.0.0.1:8080. Claude Code adds the rest.", { inputMode: "url" })}
            <Field label="Token" hint={TOKEN_HINTS[hint]}>
              {(ids) => (
                <input
                  id={ids.id}
                  class="input"
                  type="password"
                  value={token}
                  autoComplete="new-password"
                  spellcheck={false}
                  aria-describedby={ids.describedBy}
                  onInput={(e) => setToken((e.currentTarget as HTMLInputElement).value)}
                />
              )}
            </Field>
            {hint === "kept" && token === "" && (
              <Button small variant="link" label={clearToken ? "The token will be removed" : "Remove the kept token"} pressed={clearToken} onClick={() => setClearToken(!clearToken)} />
            )}
            {text("modelsUrl", "Models address", "Optional. Where the server lists its models, when not at /v1/models.", { inputMode: "url" })}
          </>
        )}
        {local && (
          <>
            {text("contextLength", "Context length", "Tokens. Claude Code needs about 64k. A longer context takes more GPU memory.", { inputMode: "numeric" })}
            <Field label="KV cache type" hint="How the context is kept in GPU memory. q8_0 takes half the memory of f16, q4_0 a quarter, and answers a little less well.">
              {(ids) => (
                <select id={ids.id} class="input" value={f.kvCacheType} aria-describedby={ids.describedBy} onChange={(e) => set("kvCacheType")((e.currentTarget as HTMLSelectElement).value)}>
                  {["q8_0", "f16", "q4_0"].map((k) => (
                    <option value={k}>{k}</option>
                  ))}
                </select>
              )}
            </Field>
            {text("parallel", "Parallel requests", "Each one holds its own cache in GPU memory.", { inputMode: "numeric" })}
            {text("idleTimeout", "Stop the server after", "Idle time after the last session, such as 10m.")}
            {text("port", "Port", "Quillmere's own Ollama server, apart from the Ollama app's.", { inputMode: "numeric" })}
          </>
        )}
        <Field label="Other variables" hint="One NAME=value a line, added to Claude Code's environment." error={envParse.ok ? undefined : envParse.error}>
          {(ids) => (
            <textarea id={ids.id} class="input" rows={3} value={f.env} spellcheck={false} aria-invalid={envParse.ok ? undefined : "true"} aria-describedby={ids.describedBy} onInput={(e) => set("env")((e.currentTarget as HTMLTextAreaElement).value)} />
          )}
        </Field>
        <p class="dialog-note">
          {visible(
            `Stored on ${model.machine}. The token is not shown again. Sessions started after you save use these settings; running ones keep theirs until they restart.` +
              (local ? " Quillmere's Ollama server starts again with its new settings once none of its sessions are running." : ""),
          )}
        </p>
        <FieldError text={error} />
        <DialogButtons>
          <Button label="Save" variant="primary" submit busy={saving} busyLabel="Saving..." {...(why !== undefined && !saving ? { disabledReason: why } : {})} />
          <Button label="Cancel" disabledReason={saving ? "Saving..." : undefined} onClick={close} />
        </DialogButtons>
      </form>
    </Dialog>
  );
}

export function registerProviderForm(): void {
  registerDialog("providerForm", ProviderForm);
}

// A tag naming the provider a session runs on.
export function ProviderName({ id }: { id: string | undefined }): JSX.Element {
  const list = useService(Providers, (s) => s.list);
  const name = providerName(list, id);
  return (
    <span class="tag provider-name" title={visible(`Runs on ${name}`)}>
      {visible(name)}
    </span>
  );
}
