// tools/call round trips through the bridge's MCP endpoint with the official SDK client.
//   node mcp_tool_calls.mjs <sdk dir> <endpoint url> <clients> <seconds>
// Each client calls createPage in a loop; prints one JSON line with calls/s and latencies (ms).
import { pathToFileURL } from "node:url";

const [sdkDir, url, clientsArg, secondsArg] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(`${sdkDir}/node_modules/@modelcontextprotocol/sdk/dist/esm/${p}`).href);
const { Client } = await load("client/index.js");
const { StreamableHTTPClientTransport } = await load("client/streamableHttp.js");

const clients = Number(clientsArg || 1);
const seconds = Number(secondsArg || 5);
const lat = [];
let failures = 0;
const until = performance.now() + seconds * 1000;

async function worker(i) {
  const c = new Client({ name: `bench-${i}`, version: "1.0.0" });
  await c.connect(new StreamableHTTPClientTransport(new URL(url)));
  const args = { name: "createPage", arguments: { code: "<div>bench</div>" } };
  while (performance.now() < until) {
    const t0 = performance.now();
    const r = await c.callTool(args, undefined, { timeout: 130000 });
    lat.push(performance.now() - t0);
    if (r.isError) failures++;
  }
  await c.close();
}

const t0 = performance.now();
await Promise.all(Array.from({ length: clients }, (_, i) => worker(i)));
const elapsed = (performance.now() - t0) / 1000;
lat.sort((a, b) => a - b);
const pct = (p) => lat[Math.min(lat.length - 1, Math.floor((p / 100) * lat.length))];
console.log(JSON.stringify({
  clients, calls: lat.length, failures, callsPerSec: +(lat.length / elapsed).toFixed(1),
  p50ms: +pct(50).toFixed(3), p99ms: +pct(99).toFixed(3),
}));
