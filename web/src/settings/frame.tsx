// The settings frame: a searchable list of pages on the side, the page in the
// body, and the line that says where the page's values are kept. The page shown
// is the store's `settingsPage`; `settingsFind` names a setting to find there.

import type { ComponentType, JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useModel, useStore } from "../app/context";
import { visible } from "../ui/escape";
import { Banner } from "../ui/banner";
import { ClaudePage, registerKeyDialog } from "./claude";
import { DevicesPage } from "./devices";
import { EditorSettings, General, TerminalPage } from "./general";
import { HelpPage } from "./help";
import { KeysSettings, registerKeysDialog } from "./keyspage";
import { ProjectPage } from "./project";
import { ProviderSettings, registerProviderForm } from "./providerviews";
import { RemotePage } from "./remote";
import { TemplatesPage } from "./templates";
import { NotificationSettings } from "./notifications";
import { AuditPage } from "./audit";
import { UpdatesPage } from "./updates";
import type { KeptBy, SettingsPage } from "./pages";
import { FIND_EVERY_MS, FIND_TRIES, MARK_MS, builtPages, firstControl, searchPages, searchSummary, settingElement, shownNames } from "./search";
import "../theme/views.css";

registerKeysDialog();
registerKeyDialog();
registerProviderForm();

const VIEWS: Record<string, ComponentType> = {
  general: General,
  editor: EditorSettings,
  terminal: TerminalPage,
  keys: KeysSettings,
  project: ProjectPage,
  templates: TemplatesPage,
  claude: ClaudePage,
  providers: ProviderSettings,
  notifications: NotificationSettings,
  audit: AuditPage,
  updates: UpdatesPage,
  remote: RemotePage,
  devices: DevicesPage,
  help: HelpPage,
};

export function keptLine(kept: KeptBy, machine: string, project: string | undefined): string {
  switch (kept) {
    case "device":
      return "Kept on this device. Each device has its own.";
    case "project":
      return `Kept for ${project ?? "this project"} on ${machine}, for every device. Other projects have their own.`;
    case "host-some-device":
      return `Kept on ${machine} for every project, and the same on every device, apart from those that say they are kept on this device.`;
    default:
      return `Kept on ${machine} for every project, and the same on every device.`;
  }
}

// Looks for the named setting in the body every 100 ms (the page may still be
// loading), marks it for 2 s, scrolls it to the centre and focuses its control.
function findIn(body: () => HTMLElement | null, name: string): () => void {
  let tries = 0;
  let mark: ReturnType<typeof setTimeout> | undefined;
  const timer = setInterval(() => {
    const root = body();
    const el = root === null ? undefined : settingElement(root, name);
    if (el === undefined) {
      if (++tries >= FIND_TRIES) clearInterval(timer);
      return;
    }
    clearInterval(timer);
    el.classList.add("is-found");
    el.scrollIntoView({ block: "center" });
    firstControl(el)?.focus();
    mark = setTimeout(() => el.classList.remove("is-found"), MARK_MS);
  }, FIND_EVERY_MS);
  return () => {
    clearInterval(timer);
    if (mark !== undefined) clearTimeout(mark);
  };
}

export function SettingsTab(): JSX.Element {
  const model = useModel();
  const pageId = useStore((s) => s.settingsPage);
  const finding = useStore((s) => s.settingsFind);
  const projectName = useStore((s) => s.projects?.find((p) => p.id === s.projectId)?.name);
  useStore((s) => s.conn);
  const pages = useMemo(builtPages, []);
  const [query, setQuery] = useState("");
  const [find, setFind] = useState<{ name: string; n: number } | undefined>(undefined);
  const body = useRef<HTMLDivElement>(null);
  const page: SettingsPage = pages.find((p) => p.id === pageId) ?? pages[0]!;
  const matches = searchPages(query, pages);
  const summary = searchSummary(query, matches);
  const picker = matches.some((m) => m.page.id === page.id) ? matches.map((m) => m.page) : [page, ...matches.map((m) => m.page)];

  const show = (id: string, name?: string) => {
    model.store.set({ settingsPage: id });
    if (name !== undefined) setFind((f) => ({ name, n: (f?.n ?? 0) + 1 }));
  };
  // A setting asked for from elsewhere (the command box): found once.
  useEffect(() => {
    if (finding === undefined) return;
    model.store.set({ settingsFind: undefined });
    setFind((f) => ({ name: finding, n: (f?.n ?? 0) + 1 }));
  }, [finding]);
  useEffect(() => (find === undefined ? undefined : findIn(() => body.current, find.name)), [find]);

  const View = VIEWS[page.id];
  return (
    <div class="settings">
      <aside class="settings-side">
        <input
          class="input settings-search"
          type="search"
          aria-label="Search settings"
          placeholder="Search settings"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            const first = matches[0];
            if (first === undefined) return;
            e.preventDefault();
            show(first.page.id, first.names[0]);
          }}
        />
        <select class="input settings-picker" aria-label="Settings page" value={page.id} onChange={(e) => show((e.target as HTMLSelectElement).value)}>
          {picker.map((p) => (
            <option value={p.id}>{p.label}</option>
          ))}
        </select>
        <p class="sr-only" role="status">
          {summary}
        </p>
        <nav class="settings-nav" aria-label="Settings">
          {matches.length === 0 && <p class="settings-none">{visible(summary)}</p>}
          <ul>
            {matches.map((m) => {
              const shown = shownNames(m.names);
              return (
                <li>
                  <button type="button" class={`settings-page-link${m.page.id === page.id ? " is-current" : ""}`} aria-current={m.page.id === page.id ? "page" : undefined} onClick={() => show(m.page.id)}>
                    {m.page.label}
                  </button>
                  {shown.names.length > 0 && (
                    <ul class="settings-names">
                      {shown.names.map((n) => (
                        <li>
                          <button type="button" class="settings-name-link" onClick={() => show(m.page.id, n)}>
                            {n}
                          </button>
                        </li>
                      ))}
                      {shown.more !== undefined && <li class="settings-more">{shown.more}</li>}
                    </ul>
                  )}
                </li>
              );
            })}
          </ul>
        </nav>
      </aside>
      <div class="settings-body" ref={body}>
        <h2 class="sr-only">{page.label}</h2>
        <p class="settings-kept">{visible(keptLine(page.kept, model.machine, projectName))}</p>
        {model.watchOnly && (
          <Banner tone="info" title={`You can see these settings for ${model.machine}.`}>
            Only an Owner device can change them.
          </Banner>
        )}
        {View !== undefined && <View />}
      </div>
    </div>
  );
}
