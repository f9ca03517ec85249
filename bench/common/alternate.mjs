// Two ways of doing one thing, measured in turn, each round starting with the
// other one, after one unmeasured run of each (so both have fetched their code
// first). measure(way) gives {opened, scrolled}; the result keeps both lists a way.
export async function alternate(runs, first, second, measure) {
  await measure(first);
  await measure(second);
  const out = { [first]: { opened: [], scrolled: [] }, [second]: { opened: [], scrolled: [] } };
  for (let i = 0; i < runs; i++) {
    for (const which of i % 2 === 0 ? [first, second] : [second, first]) {
      const r = await measure(which);
      out[which].opened.push(r.opened);
      out[which].scrolled.push(r.scrolled);
    }
  }
  return out;
}

// The middle value of a list of timings (the upper one of an even list).
export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
