// A value that shows for a while after it changes (never for the first one):
// a status read out.

import { useEffect, useRef, useState } from "preact/hooks";

export function useBlip<T>(value: T, ms: number): T | undefined {
  const [shown, setShown] = useState<T | undefined>(undefined);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setShown(value);
    const t = setTimeout(() => setShown(undefined), ms);
    return () => clearTimeout(t);
  }, [value]);
  return shown;
}
