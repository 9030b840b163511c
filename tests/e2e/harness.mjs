// What the browser checks share: the real server on a free loopback port
// over a temporary installation, headless Chromium through playwright-core,
// and small assertions that say what the page showed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const SKIP = 77;
export const STEP_TIMEOUT_MS = 10_000;
const START_TIMEOUT_MS = 15_000;

export function skip(reason) {
  console.log(`e2e: SKIPPED: ${reason}`);
  process.exit(SKIP);
}

export function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir || '.', name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        if (fs.statSync(candidate).isFile()) return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// ---- app.yaml: the file is a plain two-level block mapping, so a line editor
// is enough and keeps the comments of the shipped file.

function sectionRange(lines, section) {
  const start = lines.findIndex((l) => new RegExp(`^${section}:\\s*(\\{\\s*\\})?\\s*(#.*)?$`).test(l));
  if (start < 0) return null;
  let end = start + 1;
  while (end < lines.length && (/^\s+\S/.test(lines[end]) || /^\s*(#.*)?$/.test(lines[end]))) end++;
  // Trailing blank or comment lines belong to whatever follows.
  while (end > start + 1 && /^\s*(#.*)?$/.test(lines[end - 1])) end--;
  return { start, end };
}

function yamlScalar(value) {
  return typeof value === 'string' ? JSON.stringify(value) : String(value);
}

export function setYaml(text, section, key, value) {
  const lines = text.replace(/\s+$/, '').split('\n');
  const range = sectionRange(lines, section);
  const entry = `${key}: ${yamlScalar(value)}`;
  if (!range) {
    lines.push(`${section}:`, `  ${entry}`);
    return lines.join('\n') + '\n';
  }
  lines[range.start] = `${section}:`; // an empty flow map "{}" becomes a block
  for (let i = range.start + 1; i < range.end; i++) {
    const m = /^(\s+)([^\s:#][^:]*):(\s|$)/.exec(lines[i]);
    if (m && m[2].trim() === key) {
      lines[i] = `${m[1]}${entry}`;
      return lines.join('\n') + '\n';
    }
  }
  lines.splice(range.end, 0, `  ${entry}`);
  return lines.join('\n') + '\n';
}

export function readYaml(text, section, key) {
  const lines = text.split('\n');
  const range = sectionRange(lines, section);
  if (!range) return undefined;
  for (let i = range.start + 1; i < range.end; i++) {
    const m = /^\s+([^\s:#][^:]*):(?:\s+(.*))?$/.exec(lines[i]);
    if (!m || m[1].trim() !== key) continue;
    const raw = (m[2] || '').trim();
    if (raw.startsWith('"')) {
      const close = /^"((?:[^"\\]|\\.)*)"/.exec(raw);
      return close ? JSON.parse(`"${close[1]}"`) : undefined;
    }
    if (raw.startsWith("'")) {
      const close = /^'((?:[^']|'')*)'/.exec(raw);
      return close ? close[1].replace(/''/g, "'") : undefined;
    }
    return raw.replace(/\s+#.*$/, '');
  }
  return undefined;
}

// ---- server

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function portAnswers(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.setTimeout(500);
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('timeout', () => { sock.destroy(); resolve(false); });
    sock.once('error', () => resolve(false));
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function prepareResources(buildDir, tmp, port) {
  const staged = path.join(buildDir, 'resources');
  const resources = path.join(tmp, 'resources');
  const home = path.join(tmp, 'home');
  await fsp.cp(staged, resources, { recursive: true, verbatimSymlinks: true });
  // config/ must stay the same folder as app/config/: the launcher reads one,
  // the application the other.
  const link = path.join(resources, 'config');
  const st = await fsp.lstat(link).catch(() => null);
  if (!st || !st.isSymbolicLink()) {
    await fsp.rm(link, { recursive: true, force: true });
    await fsp.symlink(path.join('app', 'config'), link);
  }
  await fsp.mkdir(home, { recursive: true });

  const yamlFile = path.join(resources, 'app', 'config', 'app.yaml');
  let text = await fsp.readFile(yamlFile, 'utf8');
  const edits = [
    ['server', 'host', '127.0.0.1'],
    ['server', 'port', port],
    ['app', 'host', '127.0.0.1'],
    ['app', 'port', port],
    ['app', 'open_browser', false],
    ['paths', 'db_path', path.join(home, 'novatrio.db')],
    ['paths', 'attachments_dir', path.join(home, 'allegati')],
    ['updates', 'latest_info_url', ''], // no update check over the network
  ];
  for (const [section, key, value] of edits) text = setYaml(text, section, key, value);
  await fsp.writeFile(yamlFile, text);
  // The first start copies that default into the installation, with its secrets.
  return { resources, home, yamlFile: path.join(home, 'config', 'app.yaml') };
}

export function startServer(exe, env, log) {
  const child = spawn(exe, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const keep = (chunk) => {
    log.push(chunk.toString());
    if (log.length > 400) log.splice(0, log.length - 400);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  return child;
}

export async function waitForServer(child, port) {
  const deadline = Date.now() + START_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`the server exited during start-up (code ${child.exitCode}, signal ${child.signalCode})`);
    }
    if (await portAnswers(port)) return;
    await sleep(100);
  }
  throw new Error(`the server did not answer on port ${port} within ${START_TIMEOUT_MS / 1000} s`);
}

export async function stopServer(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const done = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
  if (!done) {
    console.log('e2e: the server ignored SIGTERM for 5 s; killing it');
    child.kill('SIGKILL');
    await exited;
  }
}

export class CheckFailed extends Error {}

export function check(cond, message) {
  if (!cond) throw new CheckFailed(message);
}

export async function textOf(page, selector) {
  return ((await page.locator(selector).first().textContent({ timeout: STEP_TIMEOUT_MS })) || '').replace(/\s+/g, ' ').trim();
}

export async function expectText(page, selector, expected) {
  const loc = page.locator(selector).first();
  try {
    await loc.waitFor({ state: 'attached', timeout: STEP_TIMEOUT_MS });
    await page.waitForFunction(
      ([sel, exp]) => {
        const el = document.querySelector(sel);
        return el && el.textContent.replace(/\s+/g, ' ').includes(exp);
      },
      [selector, expected],
      { timeout: STEP_TIMEOUT_MS },
    );
  } catch {
    const got = await loc.textContent().catch(() => null);
    throw new CheckFailed(`${selector}: expected text containing "${expected}", found "${(got || '').replace(/\s+/g, ' ').trim()}"`);
  }
}

export async function expectPath(page, expected) {
  try {
    await page.waitForURL((url) => url.pathname === expected, { timeout: STEP_TIMEOUT_MS });
  } catch {
    throw new CheckFailed(`expected to be on ${expected}, but the page is ${page.url()}`);
  }
}

// Clicks something that loads a new document and waits for that document.
export async function clickAndLoad(page, selector) {
  await Promise.all([page.waitForEvent('load', { timeout: STEP_TIMEOUT_MS }), page.click(selector)]);
}

export async function signIn(page, base, email, password) {
  await page.goto(`${base}/login`);
  await page.fill('input[name="email"]', email);
  await page.fill('input[name="password"]', password);
  await clickAndLoad(page, 'form[action="/login"] button[type="submit"]');
}

// A phone (390x844, touch) signed in as `storageState` says, for `fn(page)`;
// the page's script errors count as failures like the desk's.
export async function onPhone(ctx, storageState, fn) {
  const phone = await ctx.browser.newContext({
    viewport: { width: 390, height: 844 }, locale: 'it-IT', isMobile: true, hasTouch: true,
    deviceScaleFactor: 1, storageState,
  });
  try {
    const page = await phone.newPage();
    page.on('pageerror', (err) => ctx.scriptErrors.push(`${page.url()} (phone): ${err.message}`));
    await fn(page);
  } finally {
    await phone.close();
  }
}

// The whole run: the server and the browser started, the steps of `run`
// counted and reported, a screenshot and the server's last lines on a failure.
//   node tests/e2e/<check>.mjs <build folder>
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium or playwright-core).
export async function runChecks(run) {
  if (!process.argv[2]) {
    console.error('usage: node tests/e2e/<check>.mjs <build folder>');
    process.exit(2);
  }
  const buildDir = path.resolve(process.argv[2]);
  const chromiumPath = findOnPath(['chromium', 'chromium-browser']);
  if (!chromiumPath) skip('chromium not found on PATH');
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (err) {
    skip(`playwright-core not installed (npm ci at the repository root): ${err.message}`);
  }
  const exe = path.join(buildDir, 'novatrio');
  for (const needed of [exe, path.join(buildDir, 'resources', 'app', 'templates')]) {
    if (!fs.existsSync(needed)) {
      console.error(`e2e: FAILED: ${needed} is missing: build the novatrio target first`);
      process.exit(1);
    }
  }
  const screens = path.join(buildDir, 'e2e-screens');
  await fsp.mkdir(screens, { recursive: true });
  const tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'novatrio-e2e-'));
  const serverLog = [];
  let server = null;
  let browser = null;
  const ctx = { scriptErrors: [], page: null, screens };
  let failed = false;
  let passed = 0;
  let total = 0;
  let current = 'start-up';
  ctx.step = async (name, fn) => {
    total++;
    current = name;
    const t0 = Date.now();
    await fn();
    passed++;
    console.log(`ok ${total} - ${name} (${Date.now() - t0} ms)`);
  };
  ctx.shot = async (page, name, fullPage = false) => {
    const file = path.join(screens, name);
    await page.screenshot({ path: file, fullPage });
    console.log(`e2e: screenshot ${file}`);
  };
  try {
    const port = await freePort();
    const { resources, home, yamlFile } = await prepareResources(buildDir, tmp, port);
    ctx.yamlFile = yamlFile;
    ctx.tmp = tmp;
    ctx.base = `http://127.0.0.1:${port}`;
    const env = { ...process.env, NOVATRIO_RESOURCES: resources, NOVATRIO_HOME: home, NOVATRIO_NO_DESKTOP: '1' };
    server = startServer(exe, env, serverLog);
    await waitForServer(server, port);
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
    ctx.browser = browser;
    await run(ctx);
  } catch (err) {
    failed = true;
    console.log(`not ok ${total} - ${current}: ${err instanceof CheckFailed ? err.message : err.stack || err}`);
    for (const [i, page] of (ctx.pages || [ctx.page]).filter(Boolean).entries()) {
      const file = path.join(screens, `failure-${i}.png`);
      await page.screenshot({ path: file, fullPage: true }).then(
        () => console.log(`e2e: page at failure: ${page.url()} (screenshot ${file})`),
        () => {},
      );
    }
    if (serverLog.length) console.log(`e2e: server output:\n${serverLog.join('').split('\n').slice(-60).join('\n')}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    await stopServer(server).catch(() => {});
    await fsp.rm(tmp, { recursive: true, force: true }).catch(() => {});
  }
  console.log(`e2e: ${passed} passed, ${failed ? 1 : 0} failed`);
  process.exit(failed ? 1 : 0);
}
