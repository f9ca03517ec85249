// The editor shortcuts the language client answers.
export const LANGUAGE_KEYS: readonly string[] = [
  "definition",
  "implementation",
  "typeDefinition",
  "usages",
  "callHierarchy",
  "typeHierarchy",
  "quickDoc",
  "signatureHelp",
  "rename",
  "quickFix",
  "refactorThis",
  "organizeImports",
  "format",
  "nextProblem",
  "previousProblem",
];
