// HostError: the failure value of every call to the host and of every stream.

export class HostError extends Error {
  override name = "HostError";
  readonly code: string;
  readonly detail: string;
  readonly reason: string;

  constructor(code: string, message: string, detail = "", reason = "") {
    super(message);
    this.code = code;
    this.detail = detail;
    this.reason = reason;
  }

  // From an error record of the wire; missing members take the given defaults.
  static from(rec: unknown, fallbackCode = "internal", fallbackMessage = "The stream failed"): HostError {
    const r = (typeof rec === "object" && rec !== null ? rec : {}) as Record<string, unknown>;
    const text = (v: unknown, d: string) => (typeof v === "string" && v !== "" ? v : d);
    return new HostError(text(r.code, fallbackCode), text(r.message, fallbackMessage), text(r.detail, ""), text(r.reason, ""));
  }
}

export const notConnected = () => new HostError("unavailable", "Not connected");
export const connectionLost = () => new HostError("unavailable", "The connection was lost");
export const tooLarge = () => new HostError("too_large", "That is too large to send to the machine at once");
export const replyLost = () => new HostError("internal", "The reply from the machine was lost. Try again.");
export const cancelled = () => new HostError("unavailable", "cancelled");
export const cutShort = () => new HostError("unavailable", "The file was cut short on the way. Open it again.");
