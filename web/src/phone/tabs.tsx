// The Start, Review and Files tabs as the shell shows them, tied to its navigation.

import type { JSX } from "preact";
import { useModel } from "../app/context";
import { useNav, usePhone } from "./context";
import { Start } from "./start";
import { Review } from "./review";
import { File, Search } from "./files";

export function StartTab(): JSX.Element {
  return <Start />;
}

export function ReviewTab(): JSX.Element {
  const { ops } = usePhone();
  const reviewFile = useNav((s) => s.reviewFile);
  return <Review openFile={(path, line) => ops.openFile(path, line)} {...(reviewFile !== undefined ? { showPath: reviewFile } : {})} />;
}

export function FilesTab(): JSX.Element {
  const model = useModel();
  const { nav, ops } = usePhone();
  const { query, screen } = useNav((s) => ({ query: s.filesQuery ?? "", screen: s.screen?.kind === "file" ? s.screen : undefined }));
  const setQuery = (q: string) => {
    if (nav.store.get().screen?.kind === "file") nav.close(false);
    nav.store.set({ filesQuery: q });
  };
  const openAt = (path: string, line?: number) => {
    if (screen !== undefined) nav.update({ path, ...(line !== undefined ? { line } : { line: undefined }), checkout: model.store.get().checkout });
    else ops.openFile(path, line);
  };
  return (
    <Search
      query={query}
      setQuery={setQuery}
      openAt={openAt}
      {...(screen !== undefined ? { page: <File key={`${screen.checkout}\n${screen.path}`} path={screen.path} checkout={screen.checkout} {...(screen.line !== undefined ? { line: screen.line } : {})} openFile={openAt} /> } : {})}
    />
  );
}
