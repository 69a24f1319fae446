// tavelin-mcp under the reference MCP client: handshake, tool listing, real repairs, bad arguments.
// Usage: node sdk_client_test.mjs <tavelin-mcp binary> <folder with ffmpeg and ffprobe>
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync,
  writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

let Client, StdioClientTransport;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
} catch (e) {
  console.error("the MCP SDK is not installed next to this test: run scripts/setup (npm ci in tests/mcp)");
  throw e;
}

const [binary, ffmpegDir] = process.argv.slice(2);
assert.ok(binary && ffmpegDir, "usage: sdk_client_test.mjs <tavelin-mcp> <ffmpeg dir>");
const ffmpeg = join(ffmpegDir, "ffmpeg");
const ffprobe = join(ffmpegDir, "ffprobe");
const work = mkdtempSync(join(tmpdir(), "tavelin-mcp-sdk-"));
after(() => rmSync(work, { recursive: true, force: true }));

const shippedModels = new URL("../../models/", import.meta.url).pathname;
const REPAIR_TIMEOUT_MS = 15 * 60 * 1000;

// Speech from espeak-ng with 60 Hz hum mixed in.
function makeRecording(path) {
  const speech = join(work, "speech.wav");
  execFileSync("espeak-ng", ["-v", "en-us", "-w", speech, "A short recording for the repair tool, with some hum under it."]);
  execFileSync(ffmpeg, ["-v", "error", "-nostdin", "-y", "-i", speech, "-f", "lavfi", "-i", "sine=frequency=60:sample_rate=22050",
    "-filter_complex", "[1]volume=0.05[h];[0][h]amix=inputs=2:duration=first:normalize=0", path]);
}

function durationOf(path) {
  return Number(execFileSync(ffprobe, ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path]).toString().trim());
}

// Mono 48 kHz float samples of the whole file.
function decode(path) {
  const raw = execFileSync(ffmpeg, ["-v", "error", "-nostdin", "-i", path, "-ac", "1", "-ar", "48000", "-f", "f32le", "pipe:1"],
    { maxBuffer: 1 << 30 });
  return new Float32Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 4));
}

async function connect(modelDir, extraEnv = {}) {
  const transport = new StdioClientTransport({
    command: binary,
    args: [],
    env: { ...process.env, TAVELIN_MODEL_DIR: modelDir, TAVELIN_FFMPEG_DIR: ffmpegDir, ...extraEnv },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (d) => { stderr += d; });
  const client = new Client({ name: "tavelin-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return { client, stderr: () => stderr, pid: transport.pid };
}

function checkRepaired(input, result, output) {
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.deepEqual(result.content, [{ type: "text", text: `Repaired recording written to ${output}` }]);
  assert.ok(existsSync(output) && statSync(output).size > 44, `${output} written`);
  const samples = decode(output);
  const expected = durationOf(input) * 48000;
  assert.ok(Math.abs(samples.length - expected) < 0.02 * expected + 2400, `${samples.length} samples, expected about ${expected}`);
  let peak = 0;
  for (const s of samples) peak = Math.max(peak, Math.abs(s));
  assert.ok(peak > 0.01, `the repaired voice is audible (peak ${peak})`);
}

test("handshake, tool listing, a repair and bad arguments", async () => {
  const models = mkdtempSync(join(work, "models-"));
  const { client, stderr } = await connect(models);
  try {
    assert.deepEqual(client.getServerVersion(), { name: "hollowick-tavelin", version: "0.1.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.match(client.getInstructions(), /^Hollowick Tavelin repairs voice recordings locally/);

    const { tools } = await client.listTools();
    assert.equal(tools.length, 1);
    const [tool] = tools;
    assert.equal(tool.name, "repair_audio");
    assert.match(tool.description, /The original file is never modified\.$/);
    assert.deepEqual(tool.inputSchema.required, ["path"]);
    assert.equal(tool.inputSchema.type, "object");
    const types = Object.fromEntries(Object.entries(tool.inputSchema.properties).map(([k, v]) => [k, v.type]));
    assert.deepEqual(types, { dehum: "boolean", denoise: "boolean", enhance: "boolean", loudness: "number",
      output_path: "string", path: "string", upsample: "boolean" });
    for (const p of Object.values(tool.inputSchema.properties)) assert.equal(typeof p.description, "string");

    const missingPath = await client.callTool({ name: "repair_audio", arguments: {} });
    assert.equal(missingPath.isError, true);
    assert.deepEqual(missingPath.content, [{ type: "text", text: "missing required argument: path" }]);

    const missingFile = join(work, "nowhere", "talk.wav");
    const noFile = await client.callTool({ name: "repair_audio", arguments: { path: missingFile } });
    assert.equal(noFile.isError, true);
    assert.deepEqual(noFile.content, [{ type: "text", text: `file not found: ${missingFile}` }]);
    assert.equal(stderr(), "", "argument errors need no engine");

    const input = join(work, "talk.wav");
    makeRecording(input);
    const output = join(work, "talk (repaired).wav");
    const result = await client.callTool(
      { name: "repair_audio", arguments: { path: input, denoise: false, upsample: false } }, undefined,
      { timeout: REPAIR_TIMEOUT_MS });
    checkRepaired(input, result, output);

    const flac = join(work, "talk loud.flac");
    const second = await client.callTool(
      { name: "repair_audio", arguments: { path: input, output_path: flac, denoise: false, upsample: false, loudness: -23 } },
      undefined, { timeout: REPAIR_TIMEOUT_MS });
    checkRepaired(input, second, flac);
    assert.equal(stderr(), `[tavelin-mcp] models ${models}\n`, "one diagnostic line, at the engine's creation");

    await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), /unknown tool: no_such_tool/);
  } finally {
    await client.close();
  }
});

// Generated stand-ins for the codec networks (the stage tests' generator) and the real DeepFilterNet3 bundle.
function defaultModels() {
  const models = mkdtempSync(join(work, "models-"));
  const generator = new URL("../stages/make_networks.py", import.meta.url).pathname;
  execFileSync("/usr/bin/python3", [generator, models, "vae-enc,vae-dec"]);
  symlinkSync(join(shippedModels, "DeepFilterNet3_onnx.tar.gz"), join(models, "DeepFilterNet3_onnx.tar.gz"));
  return models;
}

async function repairWith(args, name) {
  const { client } = await connect(defaultModels());
  try {
    const input = join(work, `${name}.wav`);
    makeRecording(input);
    const result = await client.callTool({ name: "repair_audio", arguments: { path: input, ...args } }, undefined,
      { timeout: REPAIR_TIMEOUT_MS });
    checkRepaired(input, result, join(work, `${name} (repaired).wav`));
  } finally {
    await client.close();
  }
}

test("codec stage on by default", () => repairWith({ denoise: false }, "codec talk"));

// Every stage the tool switches on by default: hum, denoiser, codec, loudness.
test("default recipe", () => repairWith({}, "default talk"));

// The host gives up mid-repair: the SDK's close() ends the server's input and, when the server is
// still there two seconds later, sends SIGTERM (then SIGKILL). The repair's files must go with it.
test("a host that ends the session mid-repair leaves nothing behind", async () => {
  const recordings = mkdtempSync(join(work, "recordings-"));
  const temp = mkdtempSync(join(work, "tmp-"));
  const input = join(recordings, "long talk.wav");
  execFileSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", input, "synth", "600", "pinknoise", "vol", "0.3"]);
  const output = join(recordings, "long talk (repaired).wav");
  writeFileSync(output, "an earlier repair");
  // ffmpeg that decodes at twice real time: ten minutes of input keep the repair going for minutes.
  const tools = mkdtempSync(join(work, "slow-tools-"));
  writeFileSync(join(tools, "ffmpeg"), `#!/bin/sh\ncase " $* " in *" pipe:1 "*) exec '${ffmpeg}' -readrate 2 "$@" ;; esac\nexec '${ffmpeg}' "$@"\n`);
  chmodSync(join(tools, "ffmpeg"), 0o755);
  symlinkSync(ffprobe, join(tools, "ffprobe"));
  const models = mkdtempSync(join(work, "models-"));

  const { client, pid } = await connect(models, { TAVELIN_FFMPEG_DIR: tools, TMPDIR: temp });
  const call = client.callTool({ name: "repair_audio", arguments: { path: input, denoise: false, upsample: false } },
    undefined, { timeout: REPAIR_TIMEOUT_MS }).then(() => "answered", (e) => e);
  try {
    // The loudness pass is under way: its temporary samples beside the output are growing.
    const passSize = () => readdirSync(recordings).filter((n) => /^\.tavelin-\d+\.f32\.tmp$/.test(n))
      .reduce((size, n) => size + statSync(join(recordings, n)).size, 0);
    for (let waited = 0; passSize() < 192000; waited += 50) {
      assert.ok(waited < 120_000, "the repair never got going");
      await new Promise((r) => setTimeout(r, 50));
    }
  } finally {
    await client.close();
  }
  assert.notEqual(await call, "answered", "the repair was cut short");
  assert.ok(!existsSync(`/proc/${pid}`), "the server has ended");
  assert.deepEqual(readdirSync(recordings).sort(), ["long talk (repaired).wav", "long talk.wav"]);
  assert.equal(readFileSync(output, "utf8"), "an earlier repair");
  assert.deepEqual(readdirSync(temp), []);
});
