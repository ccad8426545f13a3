// Shared fixture of the end-to-end runs: the sandbox marketplace (with its hub), the program pointed at it with a
// fresh data directory, and headless Chromium. Binary paths come from the environment, defaulting to the build that
// scripts/test makes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const ROOT = path.resolve(UI_DIR, '..');
const BUILD = process.env.ZF_BUILD_DIR ?? path.join(ROOT, 'build/asan');
export const PROGRAM = process.env.ZF_PROGRAM ?? path.join(BUILD, 'src/shell/zelvar-funpay');
export const SANDBOX = process.env.ZF_SANDBOX ?? path.join(BUILD, 'sandbox/zf-sandbox');
export const CHROMIUM = process.env.ZF_CHROMIUM ?? '/usr/bin/chromium';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, fn, timeoutMs = 20000, everyMs = 200) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

function startProcess(bin, args, env, log) {
  if (!fs.existsSync(bin)) throw new Error(`${bin} is missing: build it first (ninja -C build/asan zelvar-funpay zf-sandbox)`);
  const out = fs.openSync(log, 'w');
  const p = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', out, out] });
  return p;
}

export async function startWorld(opts = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zf-ui-e2e-'));
  const procs = [];
  const sbLog = path.join(tmp, 'sandbox.log');
  const sb = startProcess(SANDBOX, ['--port', '0', ...(opts.demo === false ? [] : ['--demo'])], {}, sbLog);
  procs.push(sb);
  const sbOut = await until('the sandbox', () => {
    const s = fs.readFileSync(sbLog, 'utf8');
    return (opts.demo === false || /^user_id: /m.test(s)) && /^sandbox: /m.test(s) ? s : null;
  });
  const base = sbOut.match(/^sandbox: (.*)$/m)[1].trim();
  const seller = {
    golden_key: sbOut.match(/^golden_key: (.*)$/m)?.[1].trim(),
    user_id: Number(sbOut.match(/^user_id: (.*)$/m)?.[1]),
  };
  // What the program reads only at start (the hub's manifest) is set up here, before it starts.
  const control = async (p, body) => {
    const r = await fetch(`${base}/_control/${p}`, { method: body ? 'POST' : 'GET', body: body ? JSON.stringify(body) : undefined, headers: { 'Content-Type': 'application/json' } });
    if (!r.ok) throw new Error(`sandbox ${p}: ${r.status} ${await r.text()}`);
    return r.json();
  };
  if (opts.beforeProgram) await opts.beforeProgram(control);
  const data = path.join(tmp, 'data');
  fs.mkdirSync(data);
  // Signed in to the makers' server (the sandbox's hub): its catalogue, hosted files and deliveries then answer.
  const hubToken = sbOut.match(/^hub: .*\(token (.*)\)$/m)?.[1];
  if (opts.hubSession && hubToken) fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ session_token: hubToken }));
  const appLog = path.join(tmp, 'program.log');
  const app = startProcess(PROGRAM, ['--autostart'], { ZF_DATA_DIR: data, ZF_FUNPAY: base, ZF_HUB: base, ASAN_OPTIONS: 'detect_leaks=0' }, appLog);
  procs.push(app);
  const inst = await until('instance.json', () => {
    const f = path.join(data, 'instance.json');
    return fs.existsSync(f) ? JSON.parse(fs.readFileSync(f, 'utf8')) : null;
  }, 30000);
  const origin = `http://127.0.0.1:${inst.port}`;
  await until('the local API', async () => (await fetch(`${origin}/api/ping?t=${inst.token}`)).ok, 20000);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-dev-shm-usage'] });
  const world = {
    tmp,
    base,
    seller,
    origin,
    token: inst.token,
    browser,
    /** The sandbox's control API: buyers, payments, faults. */
    control,
    api: async (p, body, method) => {
      const r = await fetch(`${origin}${p}`, { method: method ?? (body ? 'POST' : 'GET'), body: body ? JSON.stringify(body) : undefined, headers: { 'X-ZF-Token': inst.token, 'Content-Type': 'application/json' } });
      return r.json();
    },
    async page(w = 1180, h = 760) {
      const page = await browser.newPage({ viewport: { width: w, height: h } });
      page.on('pageerror', (e) => world.pageErrors.push(e.message));
      return page;
    },
    pageErrors: [],
    async stop() {
      await browser.close().catch(() => {});
      for (const p of procs.reverse()) p.kill('SIGTERM');
      await sleep(300);
      for (const p of procs) if (p.exitCode === null) p.kill('SIGKILL');
      if (!process.env.ZF_E2E_KEEP) fs.rmSync(tmp, { recursive: true, force: true });
    },
    logs: () => [appLog, sbLog].map((f) => `--- ${path.basename(f)}\n` + fs.readFileSync(f, 'utf8').split('\n').slice(-40).join('\n')).join('\n'),
  };
  return world;
}

/** A tiny runner: named steps in order, each may fail; the first failure stops the run with the logs. */
export async function run(name, steps, world) {
  let failed = 0;
  const t0 = Date.now();
  for (const [title, fn] of steps) {
    const t = Date.now();
    try {
      await fn();
      console.log(`  ok   ${title} (${Date.now() - t} ms)`);
    } catch (e) {
      failed++;
      console.log(`  FAIL ${title}: ${e.stack ?? e}`);
      console.log(world.logs());
      break;
    }
  }
  if (world.pageErrors.length) {
    failed++;
    console.log(`  FAIL page errors: ${world.pageErrors.join('; ')}`);
  }
  console.log(`${name}: ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  return failed;
}
