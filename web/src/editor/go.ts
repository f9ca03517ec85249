// Go: its grammar with the editor's indentation, folding and comment rules.
// Made here from the grammar rather than taken from @codemirror/lang-go, whose
// module brings its completions, and with them the autocompletion package, to
// every file drawn, for an autocompletion the editor does not run.

import { LRLanguage, LanguageSupport, continuedIndent, delimitedIndent, flatIndent, foldInside, foldNodeProp, indentNodeProp } from "@codemirror/language";
import { parser } from "@lezer/go";

const goLanguage = LRLanguage.define({
  name: "go",
  parser: parser.configure({
    props: [
      indentNodeProp.add({
        IfStatement: continuedIndent({ except: /^\s*({|else\b)/ }),
        LabeledStatement: flatIndent,
        "SwitchBlock SelectBlock": (cx) => {
          const after = cx.textAfter;
          // a case label and the closing brace stand at the switch's own indentation
          return cx.baseIndent + (/^\s*\}/.test(after) || /^\s*(case|default)\b/.test(after) ? 0 : cx.unit);
        },
        Block: delimitedIndent({ closing: "}" }),
        BlockComment: () => null,
        Statement: continuedIndent({ except: /^{/ }),
      }),
      foldNodeProp.add({
        "Block SwitchBlock SelectBlock LiteralValue InterfaceType StructType SpecList": foldInside,
        BlockComment: (node) => ({ from: node.from + 2, to: node.to - 2 }),
      }),
    ],
  }),
  languageData: {
    closeBrackets: { brackets: ["(", "[", "{", "'", '"', "`"] },
    commentTokens: { line: "//", block: { open: "/*", close: "*/" } },
    indentOnInput: /^\s*(?:case\b|default\b|\})$/,
  },
});

export const go = new LanguageSupport(goLanguage);
