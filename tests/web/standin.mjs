// A program in place of Claude Code for the phone terminal's tests and its
// benchmark: it records every byte it reads.
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// A program in place of Claude Code: raw mode, a first line (with the modes
// its prompt names switched on), then every byte it reads appended to
// <record dir>/<prompt>.bin.
const SCRIPT = `#!/usr/bin/python3
import os, sys, time, tty
a = sys.argv[1:]
if a[:1] == ["--version"]:
    print("2.1.353 (Claude Code)"); sys.exit(0)
if a[:2] == ["auth", "status"]:
    print('{"loggedIn": true, "authMethod": "claude.ai"}'); sys.exit(0)
prompt = a[a.index("--") + 1] if "--" in a else "none"
tty.setraw(0)
out = "stand-in ready\\r\\n"
if "bracketed" in prompt: out = "\\x1b[?2004h" + out
if "appcursor" in prompt: out = "\\x1b[?1h" + out
os.write(1, out.encode())
with open(os.path.join(os.environ["STANDIN_RECORD"], prompt + ".bin"), "ab", buffering=0) as f:
    while True:
        b = os.read(0, 65536)
        if not b: break
        f.write(b)
        if b"\\r" in b:
            with open(os.path.join(os.environ["STANDIN_RECORD"], prompt + ".cr"), "a") as t: t.write("%.6f\\n" % time.time())
        if b"\\x04" in b: break
`;

// Writes the stand-in into <home>/bin; `env` is what the host runs it with,
// `read(prompt)` what the session started with that prompt has read so far.
export function standIn(home) {
  const bin = join(home, "bin");
  const record = join(home, "record");
  mkdirSync(bin, { recursive: true });
  mkdirSync(record, { recursive: true });
  writeFileSync(join(bin, "claude"), SCRIPT);
  chmodSync(join(bin, "claude"), 0o755);
  const file = (prompt) => join(record, `${prompt}.bin`);
  return {
    env: { PATH: `${bin}:/usr/bin:/bin`, STANDIN_RECORD: record },
    record,
    file,
    read: (prompt) => (existsSync(file(prompt)) ? readFileSync(file(prompt), "latin1") : ""),
    size: (prompt) => (existsSync(file(prompt)) ? statSync(file(prompt)).size : 0),
    // the times (ms since the epoch) of the reads that held a CR
    crs: (prompt) => (existsSync(join(record, `${prompt}.cr`)) ? readFileSync(join(record, `${prompt}.cr`), "utf8").trim().split("\n").map((l) => Number(l) * 1000) : []),
  };
}
