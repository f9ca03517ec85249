// The providers sessions can run on, and the presets to add one from: read after
// each connect on an Owner device, followed through "providers.changed".
//
//   const list = useService(Providers, (s) => s.list);
//   void useServiceOf(Providers).read();                 // again, e.g. on opening the page

import type { ProviderList } from "../proto.gen";
import type { Core } from "../ui/context";
import { notInThisVersion, sentence } from "../ui/sentences";
import { Service, type ServiceKind } from "../ui/service";

export interface ProvidersState {
  list?: ProviderList;
  error?: string; // the last failed read of the list
}

export class ProvidersService extends Service<ProvidersState> {
  private call: Promise<void> | undefined;

  constructor(core: Core) {
    super(core, {});
    this.offs.push(core.host.on("providers.changed", (p) => this.store.set({ list: p, error: undefined })));
  }

  override reload(): Promise<void> {
    return this.read();
  }

  // Concurrent reads share one request.
  read(): Promise<void> {
    const c = this.core;
    if (c.watchOnly || !c.has("providers")) return Promise.resolve();
    if (this.call === undefined) {
      this.call = c.host.call("providers.list", {}).then(
        (p) => this.store.set({ list: p, error: undefined }),
        (e) => {
          if (!notInThisVersion(e)) this.store.set({ error: sentence(e, c.machine) });
        },
      );
      void this.call.finally(() => (this.call = undefined));
    }
    return this.call;
  }

  // A list the host answered a change with.
  put(list: ProviderList): void {
    this.store.set({ list });
  }

  count(): number {
    return this.store.get().list?.providers.length ?? 0;
  }
}

export const Providers: ServiceKind<ProvidersService> = { name: "providers", make: (core) => new ProvidersService(core) };
