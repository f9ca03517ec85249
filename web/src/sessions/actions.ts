// What can be done to a session: restart, end, rename, pin, interrupt, queue,
// attach an image, export its transcript, resume or fork a conversation. Each
// runs under the app model's attempt wrapper and reloads the list after.

import type { AppModel } from "../app/model";
import type { Session } from "../proto.gen";
import { takeSession } from "./vocab";
import { HostError } from "../link/errors";
import { readWhole, writeWhole } from "../link/stream";
import { names } from "./vocab";
import { Sessions } from "./service";

const quoted = (s: Session) => `"${s.name}"`;

export function attachReason(s: Session): string | undefined {
  if (s.state === "exited") return "Claude has exited";
  if ((s.termId === undefined || s.termId === "")) return s.resuming ? "The session is starting again" : "The session is not running";
  return undefined;
}

export function interruptReason(s: Session): string | undefined {
  return attachReason(s) ?? (s.state === "idle" || s.state === "finished" ? "Claude is not working" : undefined);
}

// Runs a start-like call; on "low_memory" asks whether to start anyway.
export async function withMemoryQuestion<T>(model: AppModel, call: (startAnyway: boolean) => Promise<T>, then: (v: T) => void): Promise<void> {
  try {
    then(await call(false));
  } catch (e) {
    if (!(e instanceof HostError) || e.code !== "low_memory") throw e;
    model.openDialog({
      kind: "confirm",
      title: "Memory is low",
      text: e.message,
      action: "Start anyway",
      busy: "Starting...",
      run: async () => then(await call(true)),
    });
  }
}

export function restart(model: AppModel, s: Session): void {
  const go = async () => {
    await model.host.call("sessions.restart", { id: s.id });
    await model.services.get(Sessions).load();
  };
  if (s.state !== "working" && s.state !== "waiting") {
    void model.attempt(go);
    return;
  }
  model.openDialog({
    kind: "confirm",
    title: `Restart ${quoted(s)}?`,
    text:
      s.state === "waiting"
        ? "Claude is waiting for your answer. The question goes unanswered and the current turn will be lost. The conversation resumes."
        : "Claude is working. The current turn will be lost. The conversation resumes.",
    action: "Restart",
    busy: "Restarting...",
    run: go,
  });
}

export function end(model: AppModel, s: Session, after?: () => void): void {
  const exited = s.state === "exited";
  const queued = (s.queued !== undefined && s.queued !== "") ? " Its queued prompt is not sent." : "";
  model.openDialog({
    kind: "confirm",
    title: exited ? `Remove ${quoted(s)} from the list?` : `End ${quoted(s)}?`,
    text: (exited ? "Claude has exited. Its conversation can be resumed from Earlier." : "The process stops and a running turn is lost. Its conversation can be resumed from Earlier.") + queued,
    action: exited ? "Remove" : "End session",
    danger: !exited,
    busy: "Ending...",
    run: async () => {
      await model.host.call("sessions.end", { id: s.id });
      await model.services.get(Sessions).load();
      after?.();
    },
  });
}

// The sentence for the queued prompts that ending these sessions loses.
export function lostQueueText(list: readonly Session[]): string {
  const lost = list.filter((s) => (s.queued !== undefined && s.queued !== "")).map((s) => s.name);
  if (lost.length === 1) return ` The prompt queued for ${lost[0]} is not sent.`;
  return lost.length > 1 ? ` The prompts queued for ${names(lost)} are not sent.` : "";
}

// Ends every finished or exited session of a list, after one question.
export function endFinished(model: AppModel, list: readonly Session[]): void {
  const done = list.filter((s) => s.state === "finished" || s.state === "exited");
  if (done.length === 0) return;
  const exited = done.filter((s) => s.state === "exited").length;
  let text = `${names(done.map((s) => s.name))}. Each process stops and the session leaves the list.`;
  if (exited === done.length) text += " Claude has already exited in each, so each only leaves the list.";
  else if (exited > 0) text += ` Claude has already exited in ${exited} of them, which only leave the list.`;
  text += " Its conversation can be resumed from Earlier.";
  text += lostQueueText(done);
  model.openDialog({
    kind: "confirm",
    title: `End ${done.length} finished ${done.length === 1 ? "session" : "sessions"}?`,
    text,
    action: "End sessions",
    danger: true,
    busy: "Ending...",
    run: async () => {
      const r = await Promise.allSettled(done.map((s) => model.host.call("sessions.end", { id: s.id })));
      const failed = done.filter((_, i) => r[i]!.status === "rejected").map((s) => s.name);
      await model.services.get(Sessions).load();
      if (failed.length > 0) model.say(`${names(failed)} could not be ended. Try again from the session's menu.`);
    },
  });
}

export function rename(model: AppModel, s: Session): void {
  model.openDialog({
    kind: "rename",
    title: "Rename session",
    value: s.name,
    run: async (name: string) => {
      await model.host.call("sessions.rename", { id: s.id, name });
      await model.services.get(Sessions).load();
    },
  });
}

export function pin(model: AppModel, s: Session): void {
  void model.attempt(async () => {
    await model.host.call("sessions.pin", { id: s.id, pinned: !s.pinned });
    await model.services.get(Sessions).load();
  });
}

// The Escape key as the session's terminal program takes it from a keyboard.
export const INTERRUPT_KEY = "\x1b";

export async function interrupt(model: AppModel, id: string): Promise<void> {
  const s = model.services.get(Sessions).store.get().sessions?.find((x) => x.id === id);
  if (s === undefined || (s.termId === undefined || s.termId === "")) throw new HostError("unavailable", "The session is not running.");
  await model.host.call("term.input", { id: s.termId, data: INTERRUPT_KEY });
}

export async function queue(model: AppModel, s: Session, text: string): Promise<void> {
  await model.host.call("sessions.queue", { id: s.id, text, ...(model.has("queueWas") ? { was: s.queued } : {}) });
  await model.services.get(Sessions).load();
}

// Appends to the queued text with a blank line between; says where it went.
export async function queueAfter(model: AppModel, s: Session, text: string): Promise<string> {
  const t = text.trim();
  const joined = (s.queued === undefined || s.queued === "") ? t : `${s.queued}\r\r${t}`;
  await queue(model, s, joined);
  return s.state !== "idle" && s.state !== "finished" ? `Queued for ${s.name}, to send once it waits at its prompt.` : `Sent to ${s.name}.`;
}

export const IMAGE_TYPES = ["image/png", "image/jpeg", "image/gif", "image/webp"];
export const IMAGE_MAX = 10 * 1024 * 1024;

export function imageProblem(f: { name: string; type: string; size: number }): string | undefined {
  return IMAGE_TYPES.includes(f.type) && f.size <= IMAGE_MAX ? undefined : `${f.name}: only PNG, JPEG, GIF and WebP up to 10 MB`;
}

// Uploads an image for a session (or a session to be) and answers its stored path.
export async function uploadImage(model: AppModel, projectId: string, sessionId: string, file: File): Promise<string> {
  const problem = imageProblem(file);
  if (problem !== undefined) throw new HostError("invalid", problem);
  const r = (await model.host.call("sessions.attachImage", { projectId, sessionId, name: file.name, size: file.size })) as { stream: number; path: string };
  await writeWhole(model.host.stream(r.stream), new Uint8Array(await file.arrayBuffer()));
  return r.path;
}

// How a path is typed into the terminal: quoted when it holds white space. The
// host names stored files, so a path holding a control or a quote is refused.
export function typedPath(path: string): string {
  if (/[\u0000-\u001f\u007f-\u009f"]/.test(path)) throw new HostError("invalid", "The image's path cannot be typed into the terminal.");
  return /\s/.test(path) ? `"${path}" ` : `${path} `;
}

export async function attachImage(model: AppModel, s: Session, file: File): Promise<void> {
  const why = attachReason(s);
  if (why !== undefined) throw new HostError("unavailable", `${why}. Resume it, then attach the image.`);
  const problem = imageProblem(file);
  if (problem !== undefined) throw new HostError("invalid", problem);
  const path = await uploadImage(model, s.projectId, s.id, file);
  await model.services.get(Sessions).load();
  const now = model.services.get(Sessions).store.get().sessions?.find((x) => x.id === s.id);
  if (now === undefined || (now.termId === undefined || now.termId === "")) throw new HostError("unavailable", `The session stopped. The image is at ${path}.`);
  await model.host.call("term.input", { id: now.termId, data: typedPath(path) });
}

export async function exportTranscript(model: AppModel, projectId: string, conversationId: string): Promise<void> {
  const r = (await model.host.call("sessions.transcript", { projectId, conversationId })) as { stream: number; size: number; name: string };
  const bytes = await readWhole(model.host.stream(r.stream), r.size);
  const url = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: "text/markdown" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = r.name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

export async function resume(model: AppModel, projectId: string, conversationId: string, fork = false): Promise<void> {
  await withMemoryQuestion(
    model,
    (startAnyway) => model.host.call("sessions.resume", { projectId, conversationId, ...(fork ? { fork: true } : {}), ...(startAnyway ? { startAnyway: true } : {}), cols: 80, rows: 24 }),
    (raw) => started(model, raw),
  );
}

// A session the host just started: kept at once, the list read again, its tab opened.
export function started(model: AppModel, raw: Session): Session | undefined {
  const s = takeSession(raw);
  if (s === undefined) return undefined;
  model.services.get(Sessions).keep(s);
  void model.services.get(Sessions).load();
  model.openSession(s.id);
  return s;
}
