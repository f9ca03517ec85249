// The clipboard, with the sentences the client uses when the browser refuses.

export const COPY_REFUSED = "The browser did not allow copying.";

export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    throw new Error(COPY_REFUSED);
  }
}

export async function pasteText(): Promise<string> {
  return navigator.clipboard.readText();
}

export const CLIPBOARD_UNREADABLE = "The clipboard cannot be read here. Allow the page to read it, or paste it into a new file and use that.";
export const CLIPBOARD_TOO_LARGE = "The clipboard holds more than 5 MB of text.";
const CLIPBOARD_MOST = 5242880;

// The clipboard's text for a compare or a patch: refusals and texts over 5 MB are errors with their sentences.
export async function clipboardText(): Promise<string> {
  let text: string;
  try {
    text = await navigator.clipboard.readText();
  } catch {
    throw new Error(CLIPBOARD_UNREADABLE);
  }
  if (text.length > CLIPBOARD_MOST / 4 && new TextEncoder().encode(text).length > CLIPBOARD_MOST) throw new Error(CLIPBOARD_TOO_LARGE);
  return text;
}

export function isMac(): boolean {
  return /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
}

export function isTouch(): boolean {
  return typeof matchMedia === "function" && matchMedia("(pointer: coarse)").matches;
}

// What to say when pasting was refused.
export function pasteRefused(): string {
  return isTouch() ? "The browser did not allow pasting. Paste from your keyboard instead." : `Press ${isMac() ? "Cmd" : "Ctrl"}+V to paste`;
}
