// Features that arrived at a given host feature level ("minor" of the hello):
// the one place that says which level brought what. The level this client was
// built against is PROTOCOL_MINOR of the generated method table.

export interface Feature {
  gate: number;
  update?: string; // what updating the host would allow, for views that explain
}

export const FEATURES = {
  wantEvents: { gate: 4 }, // "events.want"; older hosts send every event
  earlyAnswers: { gate: 5 }, // answers to pipelined requests may arrive before connecting ends
  renameShell: { gate: 1 },
  externalFiles: { gate: 1, update: "read files outside the project" },
  typedAnswers: { gate: 1, update: "answer in your own words" },
  memoryAsk: { gate: 1 },
  providers: { gate: 2, update: "run sessions on another provider" },
  limits: { gate: 3 },
  answers: { gate: 6, update: "answer several questions from here" },
  findFiles: { gate: 7 },
  pushFocus: { gate: 8 },
  stagedCommit: { gate: 11 },
  gitInit: { gate: 12, update: "make this folder a git repository" },
  cancelPull: { gate: 15 },
  compareCommits: { gate: 16 },
  shelveLeft: { gate: 17 },
  restoreDropped: { gate: 19 },
  queueWas: { gate: 20 },
} satisfies Record<string, Feature>;

export type FeatureName = keyof typeof FEATURES;

// The link's state as far as its level goes (link.ts's LinkState is one).
export interface Reached {
  kind: string;
  hello?: { minor: number };
}

// Available unless a connected host is older than the feature.
export function hasFeature(state: Reached, name: FeatureName): boolean {
  return state.kind !== "connected" || state.hello === undefined || state.hello.minor >= FEATURES[name].gate;
}

// "Update Quillmere on <machine> to <update text>.", for features that have one.
export function updateMessage(machine: string, name: FeatureName): string | undefined {
  const f: Feature = FEATURES[name];
  return f.update === undefined ? undefined : `Update Quillmere on ${machine} to ${f.update}.`;
}
