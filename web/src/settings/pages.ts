// The settings pages: their ids, labels, where their values are kept, and the
// setting names a search finds them by (with aliases). The Settings frame lists
// them; the command box finds settings and pages through them.

export type KeptBy = "device" | "project" | "host-some-device" | "host";

export interface SettingName {
  name: string;
  aliases?: string[];
}

export interface SettingsPage {
  id: string;
  label: string;
  kept: KeptBy;
  names: SettingName[];
}

const n = (name: string, ...aliases: string[]): SettingName => (aliases.length > 0 ? { name, aliases } : { name });

export const SETTINGS_PAGES: SettingsPage[] = [
  {
    id: "general",
    label: "General",
    kept: "host-some-device",
    names: [
      n("Appearance"),
      n("Accent", "theme", "colour", "color"),
      n("Layout", "panes", "panels", "dock", "sidebar"),
      n("Reset layout"),
      n("Startup"),
      n("Start Quillmere when you sign in", "autostart", "start at login", "launch at startup"),
      n("Sessions"),
      n("Ask before starting a session when memory is low", "RAM", "out of memory"),
      n("Local history", "backup", "earlier versions"),
      n("Keep versions for", "retention", "how long"),
      n("Space for versions"),
    ],
  },
  {
    id: "editor",
    label: "Editor",
    kept: "host",
    names: [
      n("Fold markers beside the line numbers", "folding", "gutter", "collapse"),
      n("Sticky lines", "sticky scroll", "scope", "function name at the top"),
      n("Inlay hints", "parameter names", "type hints"),
      n("TODO words", "FIXME", "HACK", "comments"),
      n("Debugging"),
      n("js-debug path", "debugger", "node debugging"),
    ],
  },
  {
    id: "terminal",
    label: "Terminal",
    kept: "host-some-device",
    names: [
      n("Font size", "text size", "zoom"),
      n("Cursor", "caret", "blink"),
      n("Scrollback", "history", "lines kept", "buffer"),
      n("Screen reader mode", "accessibility", "NVDA", "VoiceOver", "JAWS"),
    ],
  },
  // The keys page also lists the label of every application shortcut (desk/keys.ts).
  { id: "keys", label: "Keys", kept: "host", names: [n("Keyboard shortcuts", "keybindings", "keymap", "hotkeys", "keys")] },
  {
    id: "project",
    label: "This project",
    kept: "project",
    names: [
      n("Provider for new sessions", "default provider"),
      n("Model for new sessions", "default model", "opus", "sonnet", "haiku"),
      n("Ask before a session starts a helper", "spawn", "team"),
      n("Reformat files with the language server when they are saved", "format on save", "formatter"),
      n("Run the latest tests again when a file is saved", "rerun on save", "watch tests"),
    ],
  },
  { id: "templates", label: "Live templates", kept: "host", names: [n("Live templates", "snippets", "abbreviations"), n("The editor's own")] },
  {
    id: "claude",
    label: "Claude and API keys",
    kept: "host",
    names: [n("Sign-in", "sign in", "log in", "login", "Claude account", "subscription"), n("Claude Code"), n("Install Claude Code"), n("Update Claude Code"), n("API keys")],
  },
  {
    id: "providers",
    label: "Providers",
    kept: "host",
    names: [
      n("Providers", "local model", "Ollama", "base URL", "offline model", "self-hosted"),
      n("Add provider"),
      n("Local (Ollama)"),
      n("Anthropic-compatible service"),
      n("Test"),
    ],
  },
  {
    id: "notifications",
    label: "Notifications",
    kept: "device",
    names: [
      n("Notice in this window when a session is waiting"),
      n("Also when a session finishes its turn"),
      n("When a helper finishes"),
      n("Browser notification"),
      n("System notification", "alerts", "sound", "do not disturb"),
      n("Show session names in notifications"),
      n("Push to devices", "phone", "mobile"),
      n("Push to this device"),
    ],
  },
  {
    id: "remote",
    label: "Remote and account",
    kept: "host",
    names: [
      n("Remote access", "phone", "reach from anywhere", "away from the computer"),
      n("Join code from another desktop"),
      n("Invite"),
      n("Account"),
      n("Desktops"),
      n("Join code for another desktop"),
      n("Delete account"),
      n("Relay"),
    ],
  },
  {
    id: "devices",
    label: "Devices",
    kept: "host",
    names: [n("Devices"), n("Pair a device", "add phone", "QR code"), n("Make Owner"), n("Make Watch"), n("Revoke", "remove device", "lost phone"), n("Allow pairing by email")],
  },
  { id: "audit", label: "Audit log", kept: "host", names: [n("Audit log")] },
  {
    id: "updates",
    label: "Updates",
    kept: "host",
    names: [
      n("Version"),
      n("Check for updates", "upgrade", "new version"),
      n("Check once a day", "automatic updates"),
      n("Install a version", "downgrade", "roll back"),
      n("Restart Quillmere"),
      n("Detach"),
      n("Quit Quillmere", "stop", "exit", "shut down"),
    ],
  },
  {
    id: "help",
    label: "Help and logs",
    kept: "host",
    names: [
      n("Help"),
      n("What's new", "release notes", "changelog"),
      n("Quillmere log", "logs", "errors", "diagnostics", "host log"),
      n("Check this machine", "doctor", "troubleshoot", "computer"),
      n("Install Quillmere on another machine"),
    ],
  },
];

// The pages this build has views for, in their order; the others join the
// list as their host services land.
const BUILT = new Set(["general", "editor", "terminal", "keys", "project", "templates", "claude", "providers", "remote", "devices", "notifications", "audit", "updates", "help"]);
export const BUILT_PAGES: SettingsPage[] = SETTINGS_PAGES.filter((p) => BUILT.has(p.id));
