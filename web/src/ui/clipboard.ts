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
