// Interoperability test of norvane_mcp_cli against the official MCP implementation.
//
// The MCP TypeScript SDK's Client starts the built program as its stdio server, as an MCP client
// application would, and the program forwards every message to the reference "everything" server,
// run here in Streamable HTTP mode on 127.0.0.1:8080, the program's --local endpoint. The SDK
// validates every reply against the protocol's schemas; on top of that each reply is checked for
// its content, and the listings are compared with what a direct Streamable HTTP connection to the
// same server returns, so the program is shown to pass replies through unchanged apart from its
// "$schema" rewrite. The tool call with progress notifications makes the server answer with an
// event stream whose messages must reach the client one by one, as they are sent. The client
// declares sampling, so the server may ask it for a sampled message in the middle of a tool call:
// that request reaches the client on the call's stream and the client's answer must reach the
// server while the call is still open. Eight slow tool calls issued at once must run side by side,
// finishing in about the time of one.
//
// Usage: node interop/client.mjs path/to/norvane_mcp_cli
// Prints one line per check and "N passed, M failed"; exits 1 on any failure, with the exchanged
// messages, the program's log and the server's output.

import { spawn } from "node:child_process";
import {
  accessSync,
  constants,
  existsSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
} from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { isDeepStrictEqual } from "node:util";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const HOST = "127.0.0.1";
const PORT = 8080;
// The path the reference server serves MCP on; the program's own default is "mcp" too.
const SERVER_PATH = "mcp";
const OVERALL_TIMEOUT_MS = 60_000;
const REQUEST_TIMEOUT_MS = 15_000;
const SERVER_START_TIMEOUT_MS = 15_000;
const CLOSE_TIMEOUT_MS = 5_000;
// A proxy that reads its next message only after the current call ends never delivers the
// client's answer to a sampling request: the call would hang until the server gives up. The
// answer is immediate, so a few seconds are plenty.
const SAMPLING_TIMEOUT_MS = 8_000;
// The parallel calls: how many, how long each runs on the server, and the slack allowed on top of
// 1.6 times one call's time (start-up of eight streams, a loaded machine).
const PARALLEL_CALLS = 8;
const PARALLEL_CALL_SECONDS = 1;
const PARALLEL_ALLOWANCE_MS = 250;
// What the client's sampling handler answers every sampling/createMessage with.
const SAMPLING_REPLY = {
  model: "norvane-interop-sampler",
  role: "assistant",
  content: { type: "text", text: 'Sampled by the interop client: "grün" ✓' },
  stopReason: "endTurn",
};
const REQUIRED_TOOLS = [
  "echo",
  "get-sum",
  "trigger-long-running-operation",
  "get-structured-content",
];
const REQUIRED_PROMPTS = ["simple-prompt", "args-prompt"];

const state = {
  server: null,
  proxy_pid: null,
  server_exit: null,
  server_output: "",
  client: null,
  direct: null,
  app_data: null,
  proxy_stderr: "",
  transcript: [],
  protocol_errors: [],
  finishing: false,
};
const results = { passed: 0, failed: 0 };

// ---------------------------------------------------------------------------------------------
// Reporting and clean-up

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

function brief(value, limit = 300) {
  const text = typeof value === "string" ? value : JSON.stringify(value);
  return text.length > limit ? `${text.slice(0, limit)}... (${text.length} chars)` : text;
}

async function check(name, body) {
  if (state.finishing) return false;
  try {
    const detail = await body();
    results.passed++;
    console.log(`PASS ${name}${detail ? `: ${detail}` : ""}`);
    return true;
  } catch (error) {
    results.failed++;
    console.log(`FAIL ${name}: ${error?.stack ?? error}`);
    return false;
  }
}

function with_timeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function tail(text, lines) {
  const all = text.split("\n");
  return all.slice(Math.max(0, all.length - lines)).join("\n");
}

function read_proxy_log() {
  if (!state.app_data) return "";
  const dir = path.join(state.app_data, "Norvane", "logs");
  if (!existsSync(dir)) return "";
  return readdirSync(dir)
    .sort()
    .map((name) => readFileSync(path.join(dir, name), "utf8"))
    .join("");
}

function print_diagnostics() {
  console.log("---- messages between the SDK client and norvane_mcp_cli (last 40) ----");
  for (const { stream, message } of state.transcript.slice(-40))
    console.log(`${stream} ${brief(message, 600)}`);
  console.log("---- norvane_mcp_cli stderr ----");
  console.log(state.proxy_stderr.trimEnd());
  console.log(
    `---- norvane_mcp_cli log (last 80 lines; LOCALAPPDATA kept at ${state.app_data}) ----`,
  );
  console.log(tail(read_proxy_log().trimEnd(), 80));
  console.log("---- reference server output (last 40 lines) ----");
  console.log(tail(state.server_output.trimEnd(), 40));
}

async function stop_server() {
  const server = state.server;
  if (!server || state.server_exit) return;
  const exited = new Promise((resolve) => server.once("exit", resolve));
  server.kill("SIGTERM");
  try {
    await with_timeout(exited, 3_000, "stopping the reference server");
  } catch {
    server.kill("SIGKILL");
    await with_timeout(exited, 3_000, "killing the reference server").catch(() => {});
  }
}

async function close_clients() {
  for (const key of ["client", "direct"]) {
    const client = state[key];
    state[key] = null;
    if (client)
      await with_timeout(client.close(), CLOSE_TIMEOUT_MS, `closing ${key}`).catch(() => {});
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The SDK stops the program itself when the client closes, except after a failed connect, where
// it starts the stop in the background and forgets the process: make sure it is gone.
async function stop_proxy() {
  const pid = state.proxy_pid;
  if (!pid) return;
  for (const signal of ["SIGTERM", "SIGKILL"]) {
    if (!alive(pid)) return;
    try {
      process.kill(pid, signal);
    } catch {
      return;
    }
    for (let waited = 0; waited < 2_000 && alive(pid); waited += 50) await sleep(50);
  }
}

// Ends the run whatever happened: clients closed, server stopped, summary printed.
async function finish(fatal) {
  if (state.finishing) return;
  state.finishing = true;
  if (fatal) {
    results.failed++;
    console.log(`FAIL ${fatal}`);
  }
  await close_clients();
  await stop_proxy();
  await stop_server();
  const ok = results.failed === 0;
  if (!ok) print_diagnostics();
  else if (state.app_data) rmSync(state.app_data, { recursive: true, force: true });
  console.log(`${results.passed} passed, ${results.failed} failed`);
  process.exit(ok ? 0 : 1);
}

function die(message) {
  console.error(`interop: ${message}`);
  process.exit(1);
}

// ---------------------------------------------------------------------------------------------
// Set-up

function require_dependencies() {
  const major = Number(process.versions.node.split(".")[0]);
  if (major < 18)
    die(`Node.js ${process.versions.node} is too old (18 or later needed): run make deps`);
  const manifest = JSON.parse(readFileSync(path.join(HERE, "package.json"), "utf8"));
  for (const [name, pinned] of Object.entries(manifest.dependencies)) {
    const installed_manifest = path.join(HERE, "node_modules", name, "package.json");
    if (!existsSync(installed_manifest)) {
      die(`${name} is not installed in ${path.join(HERE, "node_modules")}: run make deps`);
    }
    const installed = JSON.parse(readFileSync(installed_manifest, "utf8")).version;
    if (installed !== pinned)
      die(`${name} ${installed} is installed but ${pinned} is pinned: run make deps`);
  }
}

function port_accepts() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: HOST, port: PORT });
    socket.setTimeout(1_000);
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
    socket.once("timeout", () => {
      socket.destroy();
      resolve(false);
    });
  });
}

async function start_server() {
  if (await port_accepts()) throw new Error(`${HOST}:${PORT} is already in use by another program`);
  const package_dir = path.join(HERE, "node_modules", "@modelcontextprotocol", "server-everything");
  const manifest = JSON.parse(readFileSync(path.join(package_dir, "package.json"), "utf8"));
  const bin = path.join(package_dir, manifest.bin["mcp-server-everything"]);
  const preload = pathToFileURL(path.join(HERE, "loopback-listen.mjs")).href;
  const server = spawn(process.execPath, ["--import", preload, bin, "streamableHttp"], {
    env: { ...process.env, PORT: String(PORT) },
    stdio: ["ignore", "pipe", "pipe"],
  });
  state.server = server;
  const collect = (chunk) => {
    state.server_output += chunk;
    if (state.server_output.length > 200_000)
      state.server_output = state.server_output.slice(-100_000);
  };
  server.stdout.on("data", collect);
  server.stderr.on("data", collect);
  server.once("error", (error) => (state.server_exit = `could not start: ${error.message}`));
  server.once(
    "exit",
    (code, signal) => (state.server_exit = signal ? `signal ${signal}` : `status ${code}`),
  );

  const deadline = Date.now() + SERVER_START_TIMEOUT_MS;
  for (;;) {
    if (state.server_exit)
      throw new Error(`the reference server ended (${state.server_exit}) before listening`);
    if (await port_accepts())
      return `${path.relative(HERE, bin)} streamableHttp on ${HOST}:${PORT}`;
    if (Date.now() > deadline)
      throw new Error(`the reference server did not listen on ${HOST}:${PORT} in time`);
    await sleep(100);
  }
}

// Records every message that crosses the program's stdin and stdout, for the failure report.
function record_transcript(transport) {
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    state.proxy_pid ??= transport.pid;
    state.transcript.push({ stream: "stdin ", message });
    return send(message, options);
  };
  let on_message;
  Object.defineProperty(transport, "onmessage", {
    configurable: true,
    get: () =>
      on_message &&
      ((message) => {
        state.transcript.push({ stream: "stdout", message });
        on_message(message);
      }),
    set: (handler) => {
      on_message = handler;
    },
  });
}

// The program's one change to replies: "2020-12" becomes "draft-07" in "$schema" strings.
function rewrite_schema_versions(value) {
  if (Array.isArray(value)) return value.map(rewrite_schema_versions);
  if (value === null || typeof value !== "object") return value;
  const out = {};
  for (const [key, member] of Object.entries(value)) out[key] = rewrite_schema_versions(member);
  if (typeof out.$schema === "string") out.$schema = out.$schema.replaceAll("2020-12", "draft-07");
  return out;
}

function find_schema_values(value, found = []) {
  if (Array.isArray(value)) value.forEach((item) => find_schema_values(item, found));
  else if (value !== null && typeof value === "object") {
    for (const [key, member] of Object.entries(value)) {
      if (key === "$schema") found.push(member);
      find_schema_values(member, found);
    }
  }
  return found;
}

function expect_same_as_direct(proxied, direct, what) {
  const expected = rewrite_schema_versions(direct);
  if (isDeepStrictEqual(proxied, expected)) return;
  throw new Error(
    `${what} through norvane_mcp_cli differs from the direct connection:\n` +
      `  proxied: ${brief(proxied, 1500)}\n  direct:  ${brief(expected, 1500)}`,
  );
}

function only_text(result, what) {
  expect(
    Array.isArray(result?.content) && result.content.length === 1,
    `${what}: expected one content block, got ${brief(result)}`,
  );
  expect(
    result.content[0].type === "text",
    `${what}: expected a text block, got ${brief(result.content[0])}`,
  );
  return result.content[0].text;
}

// ---------------------------------------------------------------------------------------------
// The run

async function main() {
  const cli = process.argv[2];
  if (!cli) die("usage: node client.mjs path/to/norvane_mcp_cli");
  try {
    accessSync(cli, constants.X_OK);
  } catch {
    die(`${cli} is not an executable program: build norvane_mcp_cli first`);
  }
  require_dependencies();

  const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
  const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
  const { StreamableHTTPClientTransport } =
    await import("@modelcontextprotocol/sdk/client/streamableHttp.js");
  const { CreateMessageRequestSchema, ErrorCode, LATEST_PROTOCOL_VERSION, McpError } =
    await import("@modelcontextprotocol/sdk/types.js");

  const overall = setTimeout(
    () => void finish(`the run took longer than ${OVERALL_TIMEOUT_MS / 1000} s`),
    OVERALL_TIMEOUT_MS,
  );
  overall.unref();
  const timeout = { timeout: REQUEST_TIMEOUT_MS };

  if (!(await check("start the reference server", start_server))) return finish();

  state.app_data = mkdtempSync(path.join(os.tmpdir(), "nv-interop-"));
  const args = ["--local"];
  if (SERVER_PATH !== "mcp") args.push("--endpoint-path", SERVER_PATH);
  const transport = new StdioClientTransport({
    command: cli,
    args,
    env: {
      ...process.env,
      LOCALAPPDATA: state.app_data,
      NV_API_KEY: "interop-api-key",
      NV_APPLICATION_KEY: "interop-application-key",
    },
    stderr: "pipe",
  });
  transport.stderr.on("data", (chunk) => (state.proxy_stderr += chunk));
  record_transcript(transport);
  // Both connections declare the same capabilities, so that the server offers both the same tools
  // (it adds its sampling tool only for clients that can sample).
  const capabilities = { sampling: {} };
  const client = new Client({ name: "norvane-interop", version: "1.0.0" }, { capabilities });
  client.onerror = (error) => state.protocol_errors.push(error);
  const sampling_requests = [];
  client.setRequestHandler(CreateMessageRequestSchema, (request) => {
    sampling_requests.push(request);
    return SAMPLING_REPLY;
  });
  state.client = client;

  const connected = await check("initialize through norvane_mcp_cli", async () => {
    await client.connect(transport, timeout);
    const info = client.getServerVersion();
    expect(info?.name === "mcp-servers/everything", `unexpected serverInfo ${brief(info)}`);
    const caps = client.getServerCapabilities();
    expect(
      caps?.tools && caps?.resources && caps?.prompts,
      `capabilities lack tools, resources or prompts: ${brief(caps)}`,
    );
    const reply = state.transcript.find(
      ({ stream, message }) => stream === "stdout" && message.result?.serverInfo,
    );
    const version = reply?.message.result.protocolVersion;
    expect(
      version === LATEST_PROTOCOL_VERSION,
      `protocol version ${version}, expected ${LATEST_PROTOCOL_VERSION}`,
    );
    return `${info.name} ${info.version}, protocol ${version}`;
  });
  if (!connected) return finish();

  const direct = new Client({ name: "norvane-interop", version: "1.0.0" }, { capabilities });
  state.direct = direct;
  if (
    !(await check("initialize a direct connection for comparison", async () => {
      await direct.connect(
        new StreamableHTTPClientTransport(new URL(`http://${HOST}:${PORT}/${SERVER_PATH}`)),
        timeout,
      );
      expect(
        client.getInstructions() === direct.getInstructions(),
        "the server instructions differ from the direct connection",
      );
    }))
  ) {
    return finish();
  }

  await check("tools/list", async () => {
    const proxied = await client.listTools(undefined, timeout);
    const names = proxied.tools.map((tool) => tool.name);
    for (const name of REQUIRED_TOOLS)
      expect(names.includes(name), `tool ${name} missing from ${brief(names)}`);
    for (const tool of proxied.tools)
      expect(
        tool.inputSchema?.type === "object",
        `${tool.name}: inputSchema ${brief(tool.inputSchema)}`,
      );
    expect_same_as_direct(proxied, await direct.listTools(undefined, timeout), "tools/list");
    return `${names.length} tools`;
  });

  await check('no "$schema" in tools/list still names 2020-12', async () => {
    const schemas = find_schema_values((await client.listTools(undefined, timeout)).tools);
    const stale = schemas.filter((value) => typeof value === "string" && value.includes("2020-12"));
    expect(stale.length === 0, `still 2020-12: ${brief(stale)}`);
    const sent = find_schema_values((await direct.listTools(undefined, timeout)).tools);
    return `${schemas.length} values ${brief([...new Set(schemas)])}; the server sent ${brief([...new Set(sent)])}`;
  });

  await check("tools/call echo", async () => {
    const message = 'héllo "wörld" \\ ✓\nline two';
    const text = only_text(
      await client.callTool({ name: "echo", arguments: { message } }, undefined, timeout),
      "echo",
    );
    expect(text === `Echo: ${message}`, `echo returned ${brief(text)}`);
  });

  await check("tools/call with progress notifications (event stream)", async () => {
    const progress = [];
    const first_entry = state.transcript.length;
    const result = await client.callTool(
      { name: "trigger-long-running-operation", arguments: { duration: 1.5, steps: 3 } },
      undefined,
      { ...timeout, onprogress: (update) => progress.push({ ...update, at: Date.now() }) },
    );
    const done = Date.now();
    const text = only_text(result, "trigger-long-running-operation");
    expect(
      text === "Long running operation completed. Duration: 1.5 seconds, Steps: 3.",
      `result ${brief(text)}`,
    );

    // What the program wrote on stdout for this call: every notification, in order, before the
    // result.
    const entries = state.transcript.slice(first_entry);
    const request = entries.find(({ stream }) => stream === "stdin ").message;
    const token = request.params._meta?.progressToken;
    expect(token !== undefined, `the SDK sent no progress token: ${brief(request)}`);
    const written = entries
      .filter(({ stream }) => stream === "stdout")
      .map(({ message }) =>
        message.id === request.id
          ? "result"
          : message.method === "notifications/progress" && message.params.progressToken === token
            ? `${message.params.progress}/${message.params.total}`
            : brief(message, 100),
      );
    expect(
      isDeepStrictEqual(written, ["1/3", "2/3", "3/3", "result"]),
      `norvane_mcp_cli wrote ${brief(written)}`,
    );

    // The SDK hands notifications to onprogress a microtask later but settles the request at once,
    // so the last notification, which reaches it in the same read as the result, may come too
    // late: only the earlier ones are certain to arrive.
    const delivered = progress.map((update) => `${update.progress}/${update.total}`);
    expect(
      delivered.length >= 2 &&
        isDeepStrictEqual(delivered, ["1/3", "2/3", "3/3"].slice(0, delivered.length)),
      `onprogress saw ${brief(delivered)}`,
    );
    // The server spaces the steps 0.5 s apart; a proxy that held the stream back until it ended
    // would deliver the first notification together with the result.
    const lead = done - progress[0].at;
    expect(lead >= 500, `the first progress notification came only ${lead} ms before the result`);
    return `${delivered.length} of 3 notifications delivered, the first ${lead} ms before the result`;
  });

  await check("tools/call get-sum", async () => {
    const text = only_text(
      await client.callTool({ name: "get-sum", arguments: { a: 19, b: 23.5 } }, undefined, timeout),
      "get-sum",
    );
    expect(text === "The sum of 19 and 23.5 is 42.5.", `get-sum returned ${brief(text)}`);
  });

  await check("tools/call with structured content checked against its output schema", async () => {
    const result = await client.callTool(
      { name: "get-structured-content", arguments: { location: "Chicago" } },
      undefined,
      timeout,
    );
    const expected = { temperature: 36, conditions: "Light rain / drizzle", humidity: 82 };
    expect(
      isDeepStrictEqual(result.structuredContent, expected),
      `structuredContent ${brief(result.structuredContent)}`,
    );
  });

  await check("tools/call of an unknown tool is answered with an error", async () => {
    let outcome;
    try {
      const result = await client.callTool(
        { name: "no-such-tool", arguments: {} },
        undefined,
        timeout,
      );
      expect(result.isError === true, `expected an error result, got ${brief(result)}`);
      outcome = `isError result: ${brief(result.content?.[0]?.text ?? "", 80)}`;
    } catch (error) {
      expect(error instanceof McpError, `expected a JSON-RPC error, got ${error}`);
      expect(
        error.code !== -32603 && error.code !== -32001,
        `the program or the SDK failed the request: ${error.message}`,
      );
      outcome = `JSON-RPC error ${error.code}: ${brief(error.message, 80)}`;
    }
    return outcome;
  });

  let first_resource;
  await check("resources/list", async () => {
    const proxied = await client.listResources(undefined, timeout);
    expect(proxied.resources.length > 0, "no resources listed");
    expect_same_as_direct(
      proxied,
      await direct.listResources(undefined, timeout),
      "resources/list",
    );
    first_resource =
      proxied.resources.find((resource) => resource.mimeType?.startsWith("text/")) ??
      proxied.resources[0];
    return `${proxied.resources.length} resources`;
  });

  await check("resources/read of a listed resource", async () => {
    expect(first_resource, "no listed resource to read");
    const uri = first_resource.uri;
    const proxied = await client.readResource({ uri }, timeout);
    expect(
      proxied.contents.length === 1 && proxied.contents[0].uri === uri,
      `contents ${brief(proxied.contents)}`,
    );
    expect(
      typeof proxied.contents[0].text === "string" && proxied.contents[0].text.length > 0,
      `no text in ${brief(proxied.contents)}`,
    );
    expect_same_as_direct(
      proxied,
      await direct.readResource({ uri }, timeout),
      `resources/read ${uri}`,
    );
    return `${uri}, ${proxied.contents[0].text.length} chars`;
  });

  await check("resources/read of templated text and blob resources", async () => {
    const text = await client.readResource({ uri: "demo://resource/dynamic/text/7" }, timeout);
    expect(
      text.contents[0]?.text?.startsWith("Resource 7: This is a plaintext resource created at"),
      `text ${brief(text)}`,
    );
    const blob = await client.readResource({ uri: "demo://resource/dynamic/blob/7" }, timeout);
    const decoded = Buffer.from(blob.contents[0]?.blob ?? "", "base64").toString("utf8");
    expect(
      decoded.startsWith("Resource 7: This is a base64 blob created at"),
      `blob ${brief(blob)}`,
    );
  });

  await check("prompts/list", async () => {
    const proxied = await client.listPrompts(undefined, timeout);
    const names = proxied.prompts.map((prompt) => prompt.name);
    for (const name of REQUIRED_PROMPTS)
      expect(names.includes(name), `prompt ${name} missing from ${brief(names)}`);
    expect_same_as_direct(proxied, await direct.listPrompts(undefined, timeout), "prompts/list");
    return `${names.length} prompts`;
  });

  await check("prompts/get", async () => {
    const simple = await client.getPrompt({ name: "simple-prompt" }, timeout);
    expect(
      simple.messages[0]?.content?.text === "This is a simple prompt without arguments.",
      `simple-prompt ${brief(simple)}`,
    );
    const args_prompt = await client.getPrompt(
      { name: "args-prompt", arguments: { city: "Zürich", state: "ZH" } },
      timeout,
    );
    expect(
      args_prompt.messages[0]?.content?.text === "What's weather in Zürich, ZH?",
      `args-prompt ${brief(args_prompt)}`,
    );
  });

  await check("ping", async () => {
    const result = await client.ping(timeout);
    expect(isDeepStrictEqual(result, {}), `ping returned ${brief(result)}`);
  });

  await check(`${PARALLEL_CALLS} tool calls issued at once run side by side`, async () => {
    const name = "trigger-long-running-operation";
    const duration = PARALLEL_CALL_SECONDS;
    // The step count tells the calls' results apart; the duration is the same for all.
    const expected = (steps) =>
      `Long running operation completed. Duration: ${duration} seconds, Steps: ${steps}.`;
    const call = (steps) =>
      client.callTool({ name, arguments: { duration, steps } }, undefined, timeout);

    let started = Date.now();
    const one = only_text(await call(1), "the single call");
    const one_ms = Date.now() - started;
    expect(one === expected(1), `the single call returned ${brief(one)}`);

    started = Date.now();
    const results = await Promise.all(
      Array.from({ length: PARALLEL_CALLS }, (_, index) => call(index + 1)),
    );
    const all_ms = Date.now() - started;
    results.forEach((result, index) => {
      const text = only_text(result, `call ${index + 1}`);
      expect(text === expected(index + 1), `call ${index + 1} returned ${brief(text)}`);
    });
    const limit = Math.round(1.6 * one_ms + PARALLEL_ALLOWANCE_MS);
    expect(
      all_ms <= limit,
      `the ${PARALLEL_CALLS} calls took ${all_ms} ms together, one call ${one_ms} ms ` +
        `(limit ${limit} ms): they were not handled side by side`,
    );
    return `${PARALLEL_CALLS} calls in ${all_ms} ms, one call ${one_ms} ms`;
  });

  await check("sampling/createMessage answered by the client during a tool call", async () => {
    const prompt = 'Name a colour in "German"';
    const seen_before = sampling_requests.length;
    let result;
    try {
      result = await client.callTool(
        { name: "trigger-sampling-request", arguments: { prompt, maxTokens: 64 } },
        undefined,
        { timeout: SAMPLING_TIMEOUT_MS },
      );
    } catch (error) {
      if (!(error instanceof McpError && error.code === ErrorCode.RequestTimeout)) throw error;
      throw new Error(
        `no tool result within ${SAMPLING_TIMEOUT_MS} ms; the client's sampling handler was ` +
          `called ${sampling_requests.length - seen_before} time(s), so its answer did not reach ` +
          "the server while the call was open",
      );
    }
    const asked = sampling_requests.slice(seen_before);
    expect(asked.length === 1, `the sampling handler was called ${asked.length} times, not once`);
    const params = asked[0].params;
    expect(
      params.maxTokens === 64 &&
        params.messages?.length === 1 &&
        params.messages[0].content?.text === `Resource trigger-sampling-request context: ${prompt}`,
      `the server asked for ${brief(params)}`,
    );
    const text = only_text(result, "trigger-sampling-request");
    const prefix = "LLM sampling result: \n";
    expect(text.startsWith(prefix), `the tool returned ${brief(text)}`);
    let returned;
    try {
      returned = JSON.parse(text.slice(prefix.length));
    } catch {
      throw new Error(`the tool's sampling result is not JSON: ${brief(text)}`);
    }
    expect(
      isDeepStrictEqual(returned, SAMPLING_REPLY),
      `the tool saw the sampling result ${brief(returned)}, ` +
        `the client answered ${brief(SAMPLING_REPLY)}`,
    );
    return `the server got ${brief(SAMPLING_REPLY.content.text)} back`;
  });

  await check("the SDK saw no transport or protocol error", async () => {
    // The one error tolerated is the SDK's own race described in the progress check: a final
    // progress notification processed after its request settled.
    const late_final_progress =
      /^Received a progress notification for an unknown token: .*"progress":3,"total":3,/;
    const errors = state.protocol_errors
      .map((error) => error?.message ?? String(error))
      .filter((message) => !late_final_progress.test(message));
    expect(errors.length === 0, errors.join("; "));
  });

  await check("norvane_mcp_cli ends cleanly when its stdin closes", async () => {
    await close_clients();
    const deadline = Date.now() + CLOSE_TIMEOUT_MS;
    let log = read_proxy_log();
    while (!log.includes("stdin has been closed, exiting process") && Date.now() < deadline) {
      await sleep(100);
      log = read_proxy_log();
    }
    expect(
      log.includes("stdin has been closed, exiting process"),
      "its log does not show the end of stdin",
    );
    const errors = log.split("\n").filter((line) => /^\S+\s+ERROR\s/.test(line));
    expect(errors.length === 0, `its log has ERROR records:\n${errors.join("\n")}`);
    expect(state.proxy_stderr === "", `it wrote to stderr: ${brief(state.proxy_stderr)}`);
  });

  return finish();
}

process.on(
  "unhandledRejection",
  (error) => void finish(`unexpected error: ${error?.stack ?? error}`),
);
process.on(
  "uncaughtException",
  (error) => void finish(`unexpected error: ${error?.stack ?? error}`),
);

await main();
