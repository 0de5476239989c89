// The agent's web panel in headless Chromium: the states reachable without a viewer, the switch,
// a new password, English and Spanish, and "Fechar". Screenshots go to $TEMBRIX_TEST_OUTPUT.
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { killAll, launchBrowser, startFor, startXvfb } from './support.mjs';

const build = process.env.TEMBRIX_BUILD_DIR;
assert.ok(build, 'TEMBRIX_BUILD_DIR must name the build folder');
const shots = process.env.TEMBRIX_TEST_OUTPUT || join(build, 'test-output');
mkdirSync(shots, { recursive: true });
const TOKEN = 'f'.repeat(32) + '0123456789abcdef0123456789abcdef';
const ACCESS_KEY = 'chave-do-painel';
const LIMIT = 10000;

const work = mkdtempSync(join(tmpdir(), 'vn-web-'));

let relay, agent, agentPort, browser;

before(async () => {
  const display = await startXvfb();
  const dev = await startFor('DEVSERVER_LISTEN ', join(build, 'devtools/server/varnelo-devserver'),
    ['--listen', '127.0.0.1:0', '--state', join(work, 'state.json'), '--access-key', ACCESS_KEY]);
  relay = 'ws://' + dev.value;
  const started = await startFor('VARNELO_LISTEN ', join(build, 'cmd/agent/varnelo-agent'), ['-embedded'], {
    env: { ...process.env, DISPLAY: display, HOME: work, VARNELO_IDENTITY_FILE: join(work, 'identity.json'),
      VARNELO_CONTROL_TOKEN: TOKEN },
  });
  agent = started.child;
  agentPort = started.value.split(':')[1];
  browser = await launchBrowser(work, { width: 420, height: 900 });
});

after(async () => {
  if (browser) await browser.close();
  killAll();
  rmSync(work, { recursive: true, force: true });
});

async function openPanel(locale = 'pt-BR', key = TOKEN) {
  const page = await browser.newPage();
  await page.addInitScript((lang) => {
    Object.defineProperty(navigator, 'language', { get: () => lang });
  }, locale);
  await page.goto(`http://127.0.0.1:${agentPort}/#k=${key}`);
  return page;
}

async function waitText(page, selector, text) {
  await page.waitForFunction(([s, t]) => {
    const el = document.querySelector(s);
    return el && el.textContent.trim() === t;
  }, [selector, text], { timeout: LIMIT });
}

async function shot(page, name) {
  await page.screenshot({ path: join(shots, `panel-${name}.png`), fullPage: true });
}

test('stopped panel shows the identity in groups', async () => {
  const page = await openPanel();
  await waitText(page, '#pill', 'Desligado');
  await waitText(page, '#headline', 'Acesso remoto desligado');
  const groups = await page.$$eval('#id-value span', (s) => s.map((e) => e.textContent));
  assert.equal(groups.length, 4);
  assert.ok(groups.every((g) => /^\d{3}$/.test(g)), groups.join(' '));
  assert.equal(await page.$$eval('#code-value span', (s) => s.length), 2);
  assert.equal(await page.isChecked('#toggle'), false);
  assert.equal(await page.isVisible('#request'), false);
  assert.equal(await page.title(), 'Tembrix Remote');
  assert.equal(await page.textContent('#server-name'), 'servidor não definido');
  await shot(page, 'parado');
  await page.close();
});

test('switch on and off through the relay, a new password', async () => {
  const page = await openPanel();
  await waitText(page, '#pill', 'Desligado');
  await page.fill('#relay', '  ' + relay + '/  ');
  await page.fill('#key', ACCESS_KEY);
  await page.click('.switch');
  await waitText(page, '#pill', 'Pronto');
  await waitText(page, '#headline', 'Pronto para receber conexão');
  assert.equal(await page.isChecked('#toggle'), true);
  assert.equal(await page.textContent('#server-name'), relay.slice('ws://'.length));
  await shot(page, 'pronto');

  const before = await page.textContent('#code-value');
  await page.click('#renew');
  await waitText(page, '#notice', 'Nova senha gerada');
  await page.waitForFunction((b) => document.querySelector('#code-value').textContent !== b, before,
    { timeout: LIMIT });
  await waitText(page, '#pill', 'Pronto');

  await page.click('.switch');
  await waitText(page, '#pill', 'Desligado');
  assert.equal(await page.isChecked('#toggle'), false);
  await page.close();
});

test('connecting, refused and a bad address', async () => {
  const page = await openPanel();
  await waitText(page, '#pill', 'Desligado');
  await page.fill('#relay', 'ws://127.0.0.1:9');
  await page.click('.switch');
  await waitText(page, '#pill', 'Conectando…');
  await waitText(page, '#message', 'Servidor indisponível. Tentando de novo…');
  await shot(page, 'conectando');
  await page.click('.switch');
  await waitText(page, '#pill', 'Desligado');

  await page.fill('#relay', relay);
  await page.fill('#key', 'chave-errada');
  await page.click('.switch');
  await waitText(page, '#pill', 'Sem conexão');
  await waitText(page, '#message', 'Acesso ao servidor negado');
  assert.equal(await page.getAttribute('#message', 'class'), 'message error');
  assert.equal(await page.getAttribute('body', 'data-tone'), 'error');
  await shot(page, 'desconectado');
  // Off here means no retries; switching on again with the right key registers.
  assert.equal(await page.isChecked('#toggle'), false);
  await page.fill('#key', ACCESS_KEY);
  await page.click('.switch');
  await waitText(page, '#pill', 'Pronto');
  await page.click('.switch');
  await waitText(page, '#pill', 'Desligado');

  await page.fill('#relay', 'http://relay.example');
  await page.click('.switch');
  await waitText(page, '#message', 'use wss:// para conexão pela internet');
  assert.equal(await page.isChecked('#toggle'), false);  // turned back
  await page.close();
});

test('English and Spanish', async () => {
  const english = await openPanel('en-US');
  await waitText(english, '#pill', 'Off');
  await waitText(english, '#headline', 'Remote access is off');
  assert.equal((await english.textContent('#copy-both')).trim(), 'Copy ID and password');
  assert.equal(await english.getAttribute('#relay', 'placeholder'), 'wss://server/remote');
  assert.equal(await english.getAttribute('#copy-id', 'title'), 'Copy ID');
  await shot(english, 'english');
  await english.close();

  const spanish = await openPanel('es-ES');
  await waitText(spanish, '#pill', 'Apagado');
  assert.equal((await spanish.textContent('#close')).trim(), 'Cerrar');
  await shot(spanish, 'espanol');
  await spanish.close();

  const unknown = await openPanel('de-DE');
  await waitText(unknown, '#pill', 'Desligado');
  await unknown.close();
});

test('a stale key shows the outdated window', async () => {
  const page = await openPanel('pt-BR', 'a'.repeat(64));
  await waitText(page, '#pill', 'Desatualizado');
  await waitText(page, '#headline', 'Esta janela está desatualizada');
  await shot(page, 'desatualizado');
  await page.close();
});

test('"Fechar" ends the agent', async () => {
  const page = await openPanel();
  await waitText(page, '#pill', 'Desligado');
  const ended = new Promise((resolve) => agent.on('exit', (code) => resolve(code)));
  await page.click('#close');
  await waitText(page, '#pill', 'Fechado');
  await waitText(page, '#lead', 'Pode fechar esta janela.');
  assert.equal(await page.isDisabled('#toggle'), true);
  await shot(page, 'fechado');
  const code = await Promise.race([ended, new Promise((r) => setTimeout(() => r('timeout'), LIMIT))]);
  assert.equal(code, 0);
  await page.close();
});
