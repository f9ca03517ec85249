// The "external" tab: a file outside the project that a definition led to,
// read through the language servers' host and shown read-only.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { useModel } from "../app/context";
import type { TabViewProps } from "../desk/registry";
import { TextViewer } from "../editor/codeeditor";
import { sentence } from "../ui/sentences";

export function ExternalTab({ tab }: TabViewProps): JSX.Element {
  const model = useModel();
  const path = String(tab.path ?? "");
  const [got, setGot] = useState<{ text?: string; error?: string }>({});
  useEffect(() => {
    let alive = true;
    model.host.call("lsp.external", { path }).then(
      (r) => alive && setGot({ text: r.text }),
      (e) => alive && setGot({ error: sentence(e, model.machine) }),
    );
    return () => void (alive = false);
  }, [path]);
  if (got.error !== undefined) return <p class="structure-empty">{got.error}</p>;
  if (got.text === undefined) return <div class="placeholder" role="status" />;
  return (
    <div class="file-tab">
      <p class="crumbs">{`${path} (read only, outside the project)`}</p>
      <TextViewer path={path} text={got.text} label={`${path}, read only`} {...(typeof tab.line === "number" ? { line: tab.line } : {})} />
    </div>
  );
}
