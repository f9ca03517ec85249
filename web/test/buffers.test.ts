import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Buffers, decodeText, FINISH_MERGE, NOT_SAVED_YET, type BufferPort, type FileRef } from "../src/files/buffers";
import { matchLines, merge3, splitLines } from "../src/files/merge";
import { HostError } from "../src/link/errors";
import type { HostStream } from "../src/link/stream";

// A disk of files with versions, behind the host's read and write methods.
class FakeDisk {
  files = new Map<string, Uint8Array>();
  versions = new Map<string, number>();
  online = true;
  failWrite?: HostError;
  afterWrite?: (path: string) => void;
  private streams = new Map<number, HostStream>();
  private next = 1;

  put(path: string, text: string | Uint8Array) {
    this.files.set(path, typeof text === "string" ? new TextEncoder().encode(text) : text);
    this.versions.set(path, (this.versions.get(path) ?? 0) + 1);
  }
  text(path: string) {
    return new TextDecoder().decode(this.files.get(path));
  }
  version(path: string) {
    return this.files.has(path) ? `v${this.versions.get(path)}` : "";
  }

  private readStream(bytes: Uint8Array): number {
    const id = this.next++;
    let end!: () => void;
    const s: HostStream = {
      id,
      done: new Promise<void>((r) => (end = r)),
      onData: (h) => {
        void h(bytes);
        end();
      },
      write: async () => {},
      close: () => {},
      cancel: () => {},
      fail: () => {},
    };
    this.streams.set(id, s);
    return id;
  }

  private writeStream(path: string, size: number): number {
    const id = this.next++;
    let got = new Uint8Array(0);
    let end!: () => void;
    const done = new Promise<void>((r) => (end = r));
    const s: HostStream = {
      id,
      done,
      onData: () => {},
      write: async (b) => {
        const n = new Uint8Array(got.length + b.length);
        n.set(got);
        n.set(b, got.length);
        got = n;
      },
      close: () => {
        assert.equal(got.length, size);
        this.put(path, got);
        this.afterWrite?.(path);
        end();
      },
      cancel: () => {},
      fail: () => {},
    };
    this.streams.set(id, s);
    return id;
  }

  port(): BufferPort {
    return {
      connected: () => this.online,
      sentence: (e) => (e instanceof Error ? e.message : String(e)),
      stream: (id: number) => this.streams.get(id)!,
      call: (async (method: string, p: { path: string; have?: string; expectedVersion?: string; size?: number }) => {
        if (!this.online) throw new HostError("unavailable", "Not connected");
        if (method === "files.read") {
          const bytes = this.files.get(p.path);
          if (bytes === undefined) throw new HostError("not_found", "no such file");
          if (p.have === this.version(p.path)) return { stream: 0, version: p.have, size: 0, same: true };
          return { stream: this.readStream(bytes), version: this.version(p.path), size: bytes.length };
        }
        if (method === "files.write") {
          if (this.failWrite !== undefined) throw this.failWrite;
          if (p.expectedVersion !== this.version(p.path)) throw new HostError("conflict", "The file changed on disk");
          return { stream: this.writeStream(p.path, p.size!) };
        }
        throw new Error(`unexpected ${method}`);
      }) as BufferPort["call"],
    };
  }
}

const ref = (path: string): FileRef => ({ projectId: "p1", checkout: "", path });

async function opened(text: string, path = "a.txt") {
  const disk = new FakeDisk();
  disk.put(path, text);
  const bufs = new Buffers(disk.port());
  await bufs.open(ref(path));
  return { disk, bufs, r: ref(path) };
}

describe("opening a file", () => {
  test("text, binary, gone and a byte-order mark", async () => {
    const { bufs, r } = await opened("hello\n");
    assert.deepEqual([bufs.get(r)!.status, bufs.get(r)!.text, bufs.get(r)!.version, bufs.get(r)!.error], ["ready", "hello\n", "v1", undefined]);
    const disk = new FakeDisk();
    disk.put("nul.bin", new Uint8Array([0x61, 0, 0x62]));
    disk.put("bad.txt", new Uint8Array([0xff, 0xfe, 0x41]));
    disk.put("bom.txt", new Uint8Array([0xef, 0xbb, 0xbf, 0x41]));
    const b = new Buffers(disk.port());
    for (const p of ["nul.bin", "bad.txt", "bom.txt", "gone.txt"]) await b.open(ref(p));
    assert.equal(b.get(ref("nul.bin"))!.status, "binary");
    assert.equal(b.get(ref("bad.txt"))!.status, "binary");
    assert.equal(b.get(ref("bom.txt"))!.text, "\ufeffA");
    assert.deepEqual([b.get(ref("gone.txt"))!.status, b.get(ref("gone.txt"))!.error], ["error", "gone.txt no longer exists"]);
    assert.equal(decodeText(new Uint8Array([0xc3, 0xa9])), "é");
  });
});

describe("saving", () => {
  test("a dirty buffer is written against its version and becomes clean", async () => {
    const { disk, bufs, r } = await opened("one\n");
    bufs.edit(r, "two\n");
    assert.equal(bufs.dirty().length, 1);
    assert.equal(await bufs.saveFile(r), true);
    assert.equal(disk.text("a.txt"), "two\n");
    const b = bufs.get(r)!;
    assert.deepEqual([b.saved, b.version, b.saving, b.disk], ["two\n", "v2", false, undefined]);
    assert.equal(bufs.dirty().length, 0);
  });

  test("a newer version on the host opens a disk conflict and no save error", async () => {
    const { disk, bufs, r } = await opened("one\n");
    bufs.edit(r, "mine\n");
    disk.put("a.txt", "theirs\n");
    assert.equal(await bufs.saveFile(r), false);
    const b = bufs.get(r)!;
    assert.deepEqual(b.disk, { text: "theirs\n", version: "v2" });
    assert.equal(b.saveError, undefined);
    assert.equal(disk.text("a.txt"), "theirs\n", "never written over");
    // Keeping mine writes over the disk's version.
    assert.equal(await bufs.keepMine(r), true);
    assert.equal(disk.text("a.txt"), "mine\n");
    assert.equal(bufs.get(r)!.disk, undefined);
  });

  test("a save while the link is down waits and goes out on the connect", async () => {
    const { disk, bufs, r } = await opened("one\n");
    bufs.edit(r, "two\n");
    disk.online = false;
    assert.equal(await bufs.saveFile(r), false);
    assert.equal(bufs.get(r)!.saveError, NOT_SAVED_YET);
    disk.online = true;
    await bufs.connected();
    assert.equal(disk.text("a.txt"), "two\n");
    assert.equal(bufs.get(r)!.saveError, undefined);
  });

  test("other failures show their sentence; a merge in progress refuses to save", async () => {
    const { disk, bufs, r } = await opened("a\nb\nc\n");
    bufs.edit(r, "x\n");
    disk.failWrite = new HostError("denied", "That file is read-only");
    assert.equal(await bufs.saveFile(r), false);
    assert.equal(bufs.get(r)!.saveError, "That file is read-only");
    disk.failWrite = undefined;
    bufs.edit(r, "a\nmine\nc\n");
    disk.put("a.txt", "a\ntheirs\nc\n");
    await bufs.changedOnDisk(r);
    assert.equal(await bufs.merge(r), 1);
    assert.equal(await bufs.saveFile(r), false);
    assert.equal(bufs.get(r)!.saveError, FINISH_MERGE);
  });

  test("a file changed right after the write keeps what was written as saved and shows the change", async () => {
    const { disk, bufs, r } = await opened("one\n");
    bufs.edit(r, "two\n");
    disk.afterWrite = () => {
      disk.afterWrite = undefined;
      disk.put("a.txt", "three\n");
    };
    assert.equal(await bufs.saveFile(r), true);
    // Clean at "two", so the disk's text is simply loaded.
    assert.deepEqual([bufs.get(r)!.text, bufs.get(r)!.disk], ["three\n", undefined]);
  });
});

describe("changes on disk", () => {
  test("clean buffers follow the disk; dirty ones open a conflict; equal text just becomes clean", async () => {
    const { disk, bufs, r } = await opened("one\n");
    const rev = bufs.get(r)!.revision;
    disk.put("a.txt", "two\n");
    await bufs.changedOnDisk(r);
    assert.deepEqual([bufs.get(r)!.text, bufs.get(r)!.revision > rev], ["two\n", true]);

    bufs.edit(r, "mine\n");
    disk.put("a.txt", "mine\n");
    await bufs.changedOnDisk(r);
    assert.deepEqual([bufs.get(r)!.saved, bufs.get(r)!.disk], ["mine\n", undefined]);

    bufs.edit(r, "mine again\n");
    disk.put("a.txt", "theirs\n");
    await bufs.changedOnDisk(r);
    assert.deepEqual(bufs.get(r)!.disk, { text: "theirs\n", version: "v4" });
    // Taking theirs loads the disk text.
    await bufs.takeTheirs(r);
    assert.deepEqual([bufs.get(r)!.text, bufs.get(r)!.disk, bufs.dirty().length], ["theirs\n", undefined, 0]);
  });

  test("binary while clean and while dirty; deleted while dirty", async () => {
    const { disk, bufs, r } = await opened("one\n");
    disk.put("a.txt", new Uint8Array([0]));
    await bufs.changedOnDisk(r);
    assert.equal(bufs.get(r)!.status, "binary");

    const d = await opened("one\n", "b.txt");
    d.bufs.edit(d.r, "mine\n");
    d.disk.put("b.txt", new Uint8Array([0]));
    await d.bufs.changedOnDisk(d.r);
    assert.deepEqual(d.bufs.get(d.r)!.disk, { version: "v2", why: "It is no longer a text file." });

    const g = await opened("one\n", "c.txt");
    g.bufs.edit(g.r, "mine\n");
    g.disk.files.delete("c.txt");
    await g.bufs.changedOnDisk(g.r);
    assert.deepEqual(g.bufs.get(g.r)!.disk, { version: "" });
    // Keeping mine writes the file back.
    assert.equal(await g.bufs.keepMine(g.r), true);
    assert.equal(g.disk.text("c.txt"), "mine\n");
  });

  test("merging with the disk: clean merge, conflicts, cancel", async () => {
    const { disk, bufs, r } = await opened("a\nb\nc\nd\n");
    bufs.edit(r, "A\nb\nc\nd\n");
    disk.put("a.txt", "a\nb\nc\nD\n");
    await bufs.changedOnDisk(r);
    assert.equal(await bufs.merge(r), 0);
    let b = bufs.get(r)!;
    assert.deepEqual([b.text, b.saved, b.version, b.merging], ["A\nb\nc\nD\n", "a\nb\nc\nD\n", "v2", undefined]);
    assert.equal(await bufs.saveFile(r), true);
    assert.equal(disk.text("a.txt"), "A\nb\nc\nD\n");

    bufs.edit(r, "mine\nb\nc\nD\n");
    disk.put("a.txt", "theirs\nb\nc\nD\n");
    await bufs.changedOnDisk(r);
    assert.equal(await bufs.merge(r), 1);
    b = bufs.get(r)!;
    assert.equal(b.merging?.mine, "mine\nb\nc\nD\n");
    assert.match(b.text, /^<<<<<<< Your unsaved text\nmine\n\|{7} As you opened it\nA\n=======\ntheirs\n>>>>>>> On disk\nb\n/);
    bufs.cancelMerge(r);
    assert.deepEqual([bufs.get(r)!.text, bufs.get(r)!.merging], ["mine\nb\nc\nD\n", undefined]);
  });

  test("merging and taking the disk's text use the disk as it is now, not a half-written file seen before", async () => {
    // Another program truncates, then writes: the check in between saw nothing.
    const { disk, bufs, r } = await opened("a\nb\nc\nd\n");
    bufs.edit(r, "A\nb\nc\nd\n");
    disk.put("a.txt", "");
    await bufs.changedOnDisk(r);
    assert.deepEqual(bufs.get(r)!.disk, { text: "", version: "v2" });
    disk.put("a.txt", "a\nb\nc\nD\n");
    assert.equal(await bufs.merge(r), 0);
    assert.deepEqual([bufs.get(r)!.text, bufs.get(r)!.saved, bufs.get(r)!.version], ["A\nb\nc\nD\n", "a\nb\nc\nD\n", "v3"]);

    bufs.edit(r, "mine\n");
    disk.put("a.txt", "");
    await bufs.changedOnDisk(r);
    disk.put("a.txt", "theirs\n");
    await bufs.takeTheirs(r);
    assert.deepEqual([bufs.get(r)!.text, bufs.get(r)!.version, bufs.get(r)!.disk], ["theirs\n", "v5", undefined]);

    // Deleted meanwhile: taking the disk's side drops the buffer.
    bufs.edit(r, "mine again\n");
    disk.put("a.txt", "");
    await bufs.changedOnDisk(r);
    disk.files.delete("a.txt");
    await bufs.takeTheirs(r);
    assert.equal(bufs.get(r), undefined);
  });
});

describe("buffers moving and being forgotten", () => {
  test("a file moved on disk: a clean buffer follows, a dirty one offers to", async () => {
    const disk = new FakeDisk();
    disk.put("a.txt", "alpha\n");
    disk.put("b.txt", "beta\n");
    let clock = 0;
    const followed: string[] = [];
    const bufs = new Buffers({ ...disk.port(), now: () => clock, follow: (f, t) => followed.push(`${f.path}>${t.path}`) });
    await bufs.open(ref("a.txt"));
    await bufs.open(ref("b.txt"));
    bufs.edit(ref("b.txt"), "beta, edited\n");
    const move = async (from: string, to: string) => {
      disk.put(to, disk.text(from));
      disk.files.delete(from);
      bufs.recheck([from, to]);
      bufs.followMoves([from, to]);
      await bufs.moving;
    };
    await move("a.txt", "sub/a.txt");
    assert.deepEqual(followed, ["a.txt>sub/a.txt"]);
    assert.equal(bufs.get(ref("a.txt")), undefined);
    assert.equal(bufs.get(ref("sub/a.txt"))!.text, "alpha\n");

    await move("b.txt", "c.txt");
    assert.equal(bufs.get(ref("b.txt"))!.disk?.movedTo, "c.txt");
    assert.deepEqual((await bufs.takeMove(ref("b.txt")))?.path, "c.txt");
    assert.deepEqual([bufs.get(ref("c.txt"))!.text, bufs.dirty().length], ["beta, edited\n", 1]);

    // Past the window a deleted file is just deleted.
    disk.put("e.txt", "e\n");
    await bufs.open(ref("e.txt"));
    disk.files.delete("e.txt");
    bufs.recheck(["e.txt"]);
    bufs.followMoves(["e.txt"]);
    await bufs.moving;
    clock = 5000;
    disk.put("f.txt", "e\n");
    bufs.followMoves(["f.txt"]);
    await bufs.moving;
    assert.equal(bufs.get(ref("e.txt"))!.disk?.movedTo, undefined);
  });


  test("the app model's view: unsaved, save by key", async () => {
    const { disk, bufs, r } = await opened("one\n");
    bufs.edit(r, "two\n");
    assert.deepEqual(bufs.unsaved(), [{ key: "p1\n\na.txt", path: "a.txt", text: "two\n" }]);
    disk.put("a.txt", "three\n");
    assert.deepEqual(await bufs.save("p1\n\na.txt"), { ok: false, changedOnDisk: true });
  });

  test("a moved buffer keeps its text; unsavedText lists the dirty ones", async () => {
    const { bufs, r } = await opened("one\n");
    bufs.edit(r, "two\n");
    bufs.moved(r, ref("b.txt"));
    assert.equal(bufs.get(r), undefined);
    assert.equal(bufs.get(ref("b.txt"))!.text, "two\n");
    assert.equal(bufs.unsavedText(), "==> b.txt <==\ntwo\n");
    bufs.forget(ref("b.txt"));
    assert.deepEqual(bufs.all(), []);
  });
});

describe("three-way merge by lines", () => {
  const cases: { name: string; base: string; ours: string; theirs: string; text?: string; conflicts?: number; kind?: string }[] = [
    { name: "both unchanged", base: "a\nb\n", ours: "a\nb\n", theirs: "a\nb\n", text: "a\nb\n", conflicts: 0 },
    { name: "one side only", base: "a\nb\n", ours: "a\nb\n", theirs: "a\nB\nc\n", text: "a\nB\nc\n", conflicts: 0 },
    { name: "apart", base: "1\n2\n3\n4\n5\n", ours: "one\n2\n3\n4\n5\n", theirs: "1\n2\n3\n4\nfive\n", text: "one\n2\n3\n4\nfive\n", conflicts: 0 },
    { name: "the same change on both", base: "a\nb\n", ours: "a\nx\n", theirs: "a\nx\n", text: "a\nx\n", conflicts: 0 },
    { name: "insertions at both ends", base: "m\n", ours: "top\nm\n", theirs: "m\nend\n", text: "top\nm\nend\n", conflicts: 0 },
    { name: "line endings kept", base: "a\r\nb\r\n", ours: "A\r\nb\r\n", theirs: "a\r\nb\r\nc\r\n", text: "A\r\nb\r\nc\r\n", conflicts: 0 },
    {
      name: "overlap at a last line without a break",
      base: "a\nb",
      ours: "a\nmine",
      theirs: "a\ntheirs",
      text: "a\n<<<<<<< Your unsaved text\nmine\n||||||| As you opened it\nb\n=======\ntheirs\n>>>>>>> On disk\n",
      conflicts: 1,
    },
    { name: "markers already there", base: "a\n", ours: "<<<<<<< HEAD\na\n", theirs: "a\n", kind: "marked" },
  ];
  for (const c of cases)
    test(c.name, () => {
      const m = merge3(c.base, c.ours, c.theirs);
      if (c.kind !== undefined) assert.equal(m.kind, c.kind);
      else assert.deepEqual(m, { kind: "merged", text: c.text, conflicts: c.conflicts });
    });

  test("a diff past the edit limit is too different; matches are a real common subsequence", () => {
    const a = Array.from({ length: 300 }, (_, i) => `${i}\n`);
    const b = Array.from({ length: 300 }, (_, i) => `x${i}\n`);
    assert.equal(matchLines(a, b, 100), null);
    const m = matchLines(splitLines("a\nb\nc\nd\ne\n"), splitLines("b\nX\nd\ne\nf\n"))!;
    assert.deepEqual([...m], [-1, 0, -1, 2, 3]);
  });
});
