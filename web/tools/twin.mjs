// A worker of build.mjs: writes each file it is sent a gzip twin beside it,
// made by Zopfli, when that is smaller, and answers with the file's path.
import { readFileSync, writeFileSync } from "node:fs";
import { parentPort } from "node:worker_threads";
import { gzipAsync } from "@gfx/zopfli";

parentPort.on("message", async (path) => {
  const data = readFileSync(path);
  // five rounds: past them a round buys a few bytes in a megabyte
  const gz = await gzipAsync(data, { numiterations: 5 });
  if (gz.length < data.length) writeFileSync(path + ".gz", gz);
  parentPort.postMessage(path);
});
