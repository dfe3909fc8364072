// The official MCP SDK client against a tarv MCP server process.
//
//   node mcp_client.mjs session PLAN_FILE COMMAND [ARGS...]
//     spawns COMMAND, connects (version negotiation), lists the tools, calls each tool named
//     in PLAN.calls, lists and reads every resource, sends PLAN.notification as a
//     notification, and prints one JSON object with what it saw.
//   node mcp_client.mjs bench SECONDS COMMAND [ARGS...]
//     round trips per second of tools/call tarv_status and of ping, measured in turn; prints
//     {"calls": N, "pings": M} (per second).
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { InitializeResultSchema, EmptyResultSchema, LATEST_PROTOCOL_VERSION } from "@modelcontextprotocol/sdk/types.js";

const [mode, arg, command, ...args] = process.argv.slice(2);

async function connect() {
  const transport = new StdioClientTransport({ command, args, env: process.env, stderr: "pipe" });
  let stderr = "";
  transport.stderr?.on("data", (d) => (stderr += d.toString()));
  const client = new Client({ name: "tarv-interop", version: "1.0.0" });
  await client.connect(transport, { timeout: 20000 });
  return { client, stderr: () => stderr };
}

// A tool call's outcome: its text, or the JSON-RPC error it was refused with.
async function outcome(promise) {
  try {
    const result = await promise;
    return { ok: true, isError: result.isError ?? false, text: result.content?.[0]?.text ?? null };
  } catch (e) {
    return { ok: false, code: e.code ?? null, message: e.message };
  }
}

async function session(plan) {
  const { client, stderr } = await connect();
  const out = { asked: LATEST_PROTOCOL_VERSION };
  out.serverInfo = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.instructions = client.getInstructions();
  // What the server answers to each version asked for.
  out.negotiated = {};
  for (const version of [LATEST_PROTOCOL_VERSION, "2024-11-05", "2025-03-26", "1999-01-01"]) {
    const r = await client.request(
      { method: "initialize", params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "t", version: "1" } } },
      InitializeResultSchema,
    );
    out.negotiated[version] = r.protocolVersion;
  }
  out.tools = (await client.listTools()).tools;
  out.calls = [];
  for (const [name, args] of plan.calls) out.calls.push({ name, ...(await outcome(client.callTool({ name, arguments: args }))) });
  out.resources = (await client.listResources()).resources;
  out.reads = {};
  for (const r of out.resources) {
    try {
      out.reads[r.uri] = (await client.readResource({ uri: r.uri })).contents;
    } catch (e) {
      out.reads[r.uri] = { code: e.code ?? null, message: e.message };
    }
  }
  // A request sent as a notification is not carried out; the ping after it is answered
  // only once the server has read the notification's line.
  await client.notification(plan.notification);
  await client.request({ method: "ping" }, EmptyResultSchema);
  out.after_notification = (await outcome(client.callTool(plan.check_after_notification))).text;
  await client.close();
  out.stderr = stderr();
  return out;
}

async function bench(seconds) {
  const { client } = await connect();
  const rate = async (fn) => {
    for (let i = 0; i < 50; i++) await fn();  // warm-up
    const end = performance.now() + seconds * 1000;
    let n = 0;
    const start = performance.now();
    while (performance.now() < end) {
      await fn();
      n++;
    }
    return n / ((performance.now() - start) / 1000);
  };
  const calls = await rate(() => client.callTool({ name: "tarv_status", arguments: {} }));
  const pings = await rate(() => client.request({ method: "ping" }, EmptyResultSchema));
  await client.close();
  return { calls, pings };
}

const timer = setTimeout(() => {
  console.error("mcp_client: timed out");
  process.exit(3);
}, 120000);
try {
  const result = mode === "bench" ? await bench(Number(arg)) : await session(JSON.parse(readFileSync(arg, "utf8")));
  process.stdout.write(JSON.stringify(result) + "\n");
  clearTimeout(timer);
  process.exit(0);
} catch (e) {
  console.error("mcp_client:", e);
  process.exit(2);
}
