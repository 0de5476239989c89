// The agent's web panel with a real viewer: `varnelo conectar` asks, the panel refuses and then
// allows, chat runs both ways, and the panel's "Encerrar" ends the session. Screenshots go to
// $TEMBRIX_TEST_OUTPUT.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { children, killAll, launchBrowser, startFor, startXvfb } from './support.mjs';

const build = process.env.TEMBRIX_BUILD_DIR;
assert.ok(build, 'TEMBRIX_BUILD_DIR must name the build folder');
const shots = process.env.TEMBRIX_TEST_OUTPUT || join(build, 'test-output');
mkdirSync(shots, { recursive: true });
const TOKEN = 'e'.repeat(32) + '0123456789abcdef0123456789abcdef';
const ACCESS_KEY = 'chave-da-sessao';
const EMAIL = 'tecnica@exemplo.test';
const LIMIT = 15000;
const VARNELO = join(build, 'cmd/varnelo/varnelo');

const work = mkdtempSync(join(tmpdir(), 'vn-web-session-'));
let relay, devAddr, agentPort, browser, page, viewerEnv;

// Runs varnelo as the technician; resolves with its exit code and output, killed after `limit`.
function varnelo(args, input = '', limit = LIMIT) {
  const child = spawn(VARNELO, args, { env: viewerEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  let out = '';
  let err = '';
  child.stdout.on('data', (c) => { out += c.toString(); });
  child.stderr.on('data', (c) => { err += c.toString(); });
  // A command that never reads its input may exit before the write: that is not a failure.
  child.stdin.on('error', () => {});
  child.stdin.end(input);
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), limit);
    child.on('close', (code) => { clearTimeout(timer); resolve({ code, out, err }); });
  });
}

// Repeats a varnelo command until `done(output)` holds or the time is up; returns the last run.
async function varneloUntil(args, done) {
  const deadline = Date.now() + LIMIT;
  for (;;) {
    const run = await varnelo(args);
    if ((run.code === 0 && done(run.out)) || Date.now() > deadline) return run;
    await new Promise((r) => setTimeout(r, 300));
  }
}

async function devtools(path, body) {
  const answer = await fetch(`http://${devAddr}/_devtools/${path}`, { method: 'POST', body: JSON.stringify(body) });
  assert.ok(answer.ok, `${path}: ${answer.status}`);
  return answer.json();
}

async function waitText(selector, text) {
  await page.waitForFunction(([s, t]) => {
    const el = document.querySelector(s);
    return el && el.textContent.trim() === t;
  }, [selector, text], { timeout: LIMIT });
}

async function shot(name) {
  await page.screenshot({ path: join(shots, `session-${name}.png`), fullPage: true });
}

before(async () => {
  const display = await startXvfb();
  const dev = await startFor('DEVSERVER_LISTEN ', join(build, 'devtools/server/varnelo-devserver'),
    ['--listen', '127.0.0.1:0', '--state', join(work, 'state.json'), '--access-key', ACCESS_KEY, '--control']);
  devAddr = dev.value;
  relay = 'ws://' + devAddr;

  viewerEnv = { ...process.env, VARNELO_HOME: join(work, 'varnelo'), VARNELO_RELAY: relay,
    VARNELO_ACCESS_KEY: ACCESS_KEY };
  const account = await devtools('accounts', { email: EMAIL, role: 'tecnico', aiAllowed: true, totpConfirmed: true });
  const { code } = await devtools('totp', { email: EMAIL });
  const login = await varnelo(['login'], `${EMAIL}\n${account.password}\n${code}\n`);
  assert.equal(login.code, 0, login.out + login.err);

  const started = await startFor('VARNELO_LISTEN ', join(build, 'cmd/agent/varnelo-agent'), ['-embedded'], {
    env: { ...process.env, DISPLAY: display, HOME: join(work, 'agent-home'),
      VARNELO_IDENTITY_FILE: join(work, 'identity.json'), VARNELO_CONTROL_TOKEN: TOKEN },
  });
  agentPort = started.value.split(':')[1];
  browser = await launchBrowser(work, { width: 420, height: 1000 });
  page = await browser.newPage();
  await page.addInitScript(() => { Object.defineProperty(navigator, 'language', { get: () => 'pt-BR' }); });
  await page.goto(`http://127.0.0.1:${agentPort}/#k=${TOKEN}`);
});

after(async () => {
  if (viewerEnv) await varnelo(['desconectar'], '', 5000);
  if (browser) await browser.close();
  killAll();
  rmSync(work, { recursive: true, force: true });
});

async function shareAndReadCredentials() {
  await waitText('#pill', 'Desligado');
  await page.fill('#relay', relay);
  await page.fill('#key', ACCESS_KEY);
  await page.click('.switch');
  await waitText('#pill', 'Pronto');
  const id = (await page.textContent('#id-value')).replace(/\s/g, '');
  const code = (await page.textContent('#code-value')).replace(/\s/g, '');
  assert.match(id, /^\d{12}$/);
  assert.ok(code.length >= 4 && !code.includes('—'), code);
  return { id, code };
}

test('refuse, then allow, chat both ways, end from the panel', async () => {
  const { id, code } = await shareAndReadCredentials();

  // Refused at the panel: conectar fails and says so.
  const refused = varnelo(['conectar', id], code + '\n', 3 * LIMIT);
  await waitText('#pill', 'Pedido');
  await waitText('#headline', 'Alguém quer acessar');
  assert.equal(await page.isVisible('#request'), true);
  assert.equal(await page.isVisible('#session'), false);
  await shot('pedido');
  await page.click('#deny');
  const no = await refused;
  assert.notEqual(no.code, 0, no.out);
  const answer = JSON.parse(no.out);
  assert.equal(answer.ok, false, no.out);
  assert.equal(answer.state, 'falhou', no.out);
  assert.equal(answer.error, 'O acesso foi recusado no computador remoto.');
  assert.equal(answer.id, id);
  await waitText('#pill', 'Pronto');
  assert.equal(await page.isVisible('#request'), false);

  // Allowed: conectar is live and the panel shows the session.
  const allowed = varnelo(['conectar', id], code + '\n', 3 * LIMIT);
  await waitText('#pill', 'Pedido');
  await page.click('#allow');
  const yes = await allowed;
  assert.equal(yes.code, 0, yes.out + yes.err);
  assert.equal(JSON.parse(yes.out).state, 'ao vivo', yes.out);
  await waitText('#pill', 'Em sessão');
  await waitText('#headline', 'Sessão em andamento');
  assert.equal(await page.isVisible('#session'), true);
  assert.equal(await page.isVisible('#chat'), true);
  assert.equal(await page.title(), 'Tembrix Remote · em sessão');
  await shot('em-sessao');

  // The technician's line appears in the panel.
  const said = await varnelo(['chat', 'olá do técnico']);
  assert.equal(said.code, 0, said.out + said.err);
  await page.waitForFunction(() => [...document.querySelectorAll('#chat-list li.tecnico')]
    .some((li) => li.textContent.includes('olá do técnico')), null, { timeout: LIMIT });
  assert.equal((await page.textContent('#chat-list li.tecnico .who')).trim(), 'Técnico');

  // A line typed in the panel reaches the technician.
  await page.fill('#chat-input', 'oi, pode entrar');
  await page.click('#chat-form button[type=submit]');
  await page.waitForFunction(() => [...document.querySelectorAll('#chat-list li.local')]
    .some((li) => li.textContent.includes('oi, pode entrar')), null, { timeout: LIMIT });
  assert.equal(await page.inputValue('#chat-input'), '');
  const fromPanel = (out) => JSON.parse(out).mensagens
    .some((m) => m.de === 'computador' && m.texto === 'oi, pode entrar');
  const read = await varneloUntil(['chat'], fromPanel);
  assert.ok(fromPanel(read.out), read.out + read.err);
  await shot('chat');

  // "Encerrar" in the panel ends the session for the technician too.
  await page.click('#end');
  await waitText('#notice', 'Sessão encerrada');
  await waitText('#pill', 'Pronto');
  assert.equal(await page.isVisible('#session'), false);
  const ended = (out) => JSON.parse(out).state === 'encerrado';
  const status = await varneloUntil(['status'], ended);
  assert.ok(ended(status.out), status.out + status.err);
  await shot('encerrado');
});
