// The host's settings record: the defaults until "settings.get" answers (read
// after each connect on an Owner device), followed through "settings.changed",
// and changed with `save`, which shows the change at once and puts the old
// record back when the host refuses it.
//
//   const editor = useService(UserSettings, (s) => s.settings.editor);
//   await useServiceOf(UserSettings).save({ memoryAsk: false });

import { defaultSettings, patched } from "../app/settings";
import type { Settings, SettingsPatch } from "../proto.gen";
import type { Core } from "../ui/context";
import { Service, type ServiceKind } from "../ui/service";

export interface SettingsState {
  settings: Settings;
}

export class SettingsService extends Service<SettingsState> {
  private read = false;
  // Saves go to the host one after another: two in flight could be stored in
  // either order and the user's last choice lost.
  private saves: Promise<unknown> = Promise.resolve();
  private seq = 0;

  constructor(core: Core) {
    super(core, { settings: defaultSettings() });
    this.offs.push(core.host.on("settings.changed", (s) => this.store.set({ settings: s })));
  }

  override reload(): Promise<void> {
    return this.core.watchOnly ? Promise.resolve() : this.readNow().then(() => {});
  }

  // Reads the record again; false when the host could not answer.
  async readNow(): Promise<boolean> {
    try {
      const s = await this.core.host.call("settings.get", {});
      this.read = true;
      this.store.set({ settings: s });
      return true;
    } catch (e) {
      this.core.failed("The settings could not be read, so changes to them are not saved", e);
      return false;
    }
  }

  // Applies the patch at once and saves it; a failure puts the old settings back.
  async save(patch: SettingsPatch): Promise<boolean> {
    if (!this.read) {
      if (await this.readNow()) this.core.say("The settings have loaded. Make the change again.");
      return false;
    }
    const before = this.store.get().settings;
    this.store.set({ settings: patched(before, patch) });
    const seq = ++this.seq;
    const saved = this.saves.then(() => this.core.host.call("settings.set", patch));
    this.saves = saved.catch(() => {});
    try {
      const s = await saved;
      // A later save's answer brings the host's record; this one would show
      // its own change undone until then.
      if (seq === this.seq) this.store.set({ settings: s });
      return true;
    } catch (e) {
      if (seq === this.seq) this.store.set({ settings: before });
      this.core.failed("", e);
      return false;
    }
  }
}

export const UserSettings: ServiceKind<SettingsService> = { name: "settings", make: (core) => new SettingsService(core) };
