// What both browser tests of the panel share: starting (and later killing) their own programs, a
// private X display, and headless Chromium with a fresh profile.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

// Every child a test started; `killAll` ends whatever is still running.
export const children = [];

export function killAll() {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

// Starts a program and resolves with the first line of its output that begins with `prefix`.
export function startFor(prefix, command, args, options = {}, limit = 15000) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  children.push(child);
  let seen = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command}: no "${prefix}" line; ${seen}`)), limit);
    child.stdout.on('data', (chunk) => {
      seen += chunk.toString();
      const line = seen.split('\n').find((l) => l.startsWith(prefix));
      if (line) { clearTimeout(timer); resolve({ child, value: line.slice(prefix.length).trim() }); }
    });
    child.stderr.on('data', (c) => { seen += c.toString(); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${command} ended (${code}): ${seen}`)); });
  });
}

// A private X server; the server picks its own display number, so tests can run side by side.
export function startXvfb(limit = 15000) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  children.push(child);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), limit);
    child.stdio[3].on('data', (d) => { clearTimeout(timer); resolve(':' + d.toString().trim()); });
  });
}

// Debian's Chromium, headless, with nothing that reaches out to the network on its own.
export function launchBrowser(work, viewport) {
  return chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run'],
    viewport,
    locale: 'pt-BR',
  });
}
