// Connects to the bridge's MCP endpoint with the official SDK client, as an agent
// would, and prints what it saw as one JSON object on stdout.
//   node client.mjs <endpoint url> [calls.json]
// calls.json: [{"name": "...", "arguments": {...}}, ...] (default: one call per tool)
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.argv[2]);
const calls = process.argv[3]
  ? JSON.parse(readFileSync(process.argv[3], "utf8"))
  : [
      { name: "ping", arguments: { message: "abc" } },
      { name: "createPage", arguments: { code: "<div/>" } },
      { name: "startPageGenerating", arguments: { width: 1440, generatingTaskId: "g1" } },
    ];
// Longer than the bridge's own 120 s wait for the page.
const timeout = 130000;

const client = new Client({ name: "mcpbridge-test-agent", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(url);
const out = {};
try {
  await client.connect(transport, { timeout });
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.protocolVersion = transport.protocolVersion ?? null;
  out.ping = await client.ping({ timeout });
  out.tools = (await client.listTools(undefined, { timeout })).tools;
  out.resources = (await client.listResources(undefined, { timeout })).resources;
  out.prompts = (await client.listPrompts(undefined, { timeout })).prompts;
  out.calls = [];
  for (const c of calls) {
    out.calls.push(await client.callTool(c, undefined, { timeout }));
  }
} catch (e) {
  out.error = String(e && e.message ? e.message : e);
}
await client.close().catch(() => {});
process.stdout.write(JSON.stringify(out) + "\n");
