// The binary frame: one type byte, a 32-bit big-endian stream id, the payload.

export const CONTROL = 1;
export const DATA = 2;
export const WINDOW = 3;
export const END = 4;
export const RESET = 5;

export const HEADER_SIZE = 5;
export const MAX_CONTROL_PAYLOAD = 1048576;
export const MAX_DATA_PAYLOAD = 65536;
export const MAX_STREAM_ID = 0xffffffff;

export interface Frame {
  type: number;
  stream: number;
  payload: Uint8Array;
}

export class FrameError extends Error {
  override name = "FrameError";
}

const BAD_FRAME = "proto: bad frame";

function largestPayload(type: number): number {
  switch (type) {
    case DATA:
      return MAX_DATA_PAYLOAD;
    case WINDOW:
      return 4;
    case END:
      return 0;
    default:
      return MAX_CONTROL_PAYLOAD;
  }
}

// The reason a frame is malformed, or null when it is sound. The first rule that
// fails gives the reason, the same order the host checks in.
export function frameProblem(f: Frame): string | null {
  if (f.type === CONTROL && f.stream !== 0) return "control frames use stream 0";
  if (!Number.isInteger(f.type) || f.type < CONTROL || f.type > RESET) return "unknown type";
  if (f.stream === 0 && f.type !== CONTROL) return "stream 0 carries only control frames";
  if (f.type === WINDOW && f.payload.length !== 4) return "a window frame holds 4 bytes";
  if (f.payload.length > largestPayload(f.type)) return "payload too large";
  return null;
}

function checkError(f: Frame, reason: string): FrameError {
  return new FrameError(
    `${BAD_FRAME}: type ${f.type}, stream ${f.stream}, ${f.payload.length} bytes: ${reason}`,
  );
}

export function encodeFrame(f: Frame): Uint8Array {
  if (!Number.isInteger(f.stream) || f.stream < 0 || f.stream > MAX_STREAM_ID) {
    throw new FrameError(`${BAD_FRAME}: stream id ${f.stream} is out of range`);
  }
  const problem = frameProblem(f);
  if (problem !== null) throw checkError(f, problem);
  const out = new Uint8Array(HEADER_SIZE + f.payload.length);
  out[0] = f.type;
  new DataView(out.buffer).setUint32(1, f.stream, false);
  out.set(f.payload, HEADER_SIZE);
  return out;
}

// Decodes a received message. The payload is a view into the message.
export function decodeFrame(msg: Uint8Array): Frame {
  if (msg.length < HEADER_SIZE) {
    throw new FrameError(`${BAD_FRAME}: ${msg.length} bytes is shorter than the header`);
  }
  const view = new DataView(msg.buffer, msg.byteOffset, msg.byteLength);
  const f: Frame = { type: msg[0]!, stream: view.getUint32(1, false), payload: msg.subarray(HEADER_SIZE) };
  const problem = frameProblem(f);
  if (problem !== null) throw checkError(f, problem);
  return f;
}

export function windowFrame(stream: number, count: number): Frame {
  const payload = new Uint8Array(4);
  new DataView(payload.buffer).setUint32(0, count >>> 0, false);
  return { type: WINDOW, stream, payload };
}

// The count a window frame carries; 0 for a payload of any other length.
export function creditOf(f: Frame): number {
  if (f.payload.length !== 4) return 0;
  return new DataView(f.payload.buffer, f.payload.byteOffset, 4).getUint32(0, false);
}
