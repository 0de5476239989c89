// The agent's web panel: polls the agent's status and drives it through its loopback interface.
'use strict';

(() => {
  const i18n = window.VarneloI18n || { t: (s) => s, translatePage: () => {} };
  const t = i18n.t;
  const $ = (id) => document.getElementById(id);

  // The access key travels in the address's fragment, which never reaches a server.
  const token = (() => {
    const match = /(?:^#|&)k=([^&]*)/.exec(location.hash);
    return match ? decodeURIComponent(match[1]) : '';
  })();

  const STATES = {
    'em sessão': { pill: 'live', tone: 'session', label: 'Em sessão', headline: 'Sessão em andamento', lead: 'Desligue o acesso para encerrar a sessão na hora.' },
    'pedido': { pill: 'live', tone: 'request', label: 'Pedido', headline: 'Alguém quer acessar', lead: 'Recuse se você não estiver esperando esta conexão.' },
    'pronto': { pill: 'ok', tone: 'ok', label: 'Pronto', headline: 'Pronto para receber conexão', lead: 'Passe o ID e a senha para quem vai acessar.' },
    'conectando': { pill: 'busy', tone: 'ok', label: 'Conectando…', headline: 'Conectando ao servidor', lead: 'Isso leva só alguns segundos.' },
    'desconectado': { pill: 'err', tone: 'error', label: 'Sem conexão', headline: 'Sem conexão com o servidor', lead: 'Tentando de novo automaticamente.' },
    'parado': { pill: 'neutral', tone: 'off', label: 'Desligado', headline: 'Acesso remoto desligado', lead: 'Ninguém pode acessar este computador agora.' },
  };
  const SHARING = new Set(['conectando', 'pronto', 'pedido', 'em sessão']);

  let switchBusy = false;
  let chatCount = 0;
  let firstStatus = true;
  let lastReceived = '';
  let stopped = false;
  let heldMessageUntil = 0;
  let lastStatus = null;
  let noticeTimer = 0;

  function api(method, path, body) {
    const init = { method, cache: 'no-store', headers: { 'X-Varnelo-Token': token } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(path, init);
  }

  function shownFor(text) { return text.length > 40 ? 6000 : 1600; }

  function notice(text) {
    const box = $('notice');
    box.textContent = text;
    box.hidden = false;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { box.hidden = true; }, shownFor(text));
  }

  function setMessage(text, isError) {
    const line = $('message');
    line.textContent = text;
    line.classList.toggle('error', !!isError && text !== '');
  }

  // A failed action keeps its text in the message line for a while before the status takes over.
  function showFailure(text) {
    const shown = t(text);
    setMessage(shown, true);
    heldMessageUntil = Date.now() + shownFor(shown);
  }

  function groups(value, size, empty) {
    const box = document.createDocumentFragment();
    const parts = [];
    if (!value) {
      parts.push(...empty);
    } else {
      for (let i = 0; i < value.length; i += size) parts.push(value.slice(i, i + size));
    }
    for (const part of parts) {
      const span = document.createElement('span');
      span.textContent = part;
      box.appendChild(span);
    }
    return box;
  }

  function serverHost(relay) {
    try { return new URL(relay).host || ''; } catch (e) { return ''; }
  }

  function showSections(state) {
    $('request').hidden = state !== 'pedido';
    $('session').hidden = state !== 'em sessão';
  }

  function draw(s) {
    lastStatus = s;
    const word = Object.prototype.hasOwnProperty.call(STATES, s.action) ? s.action : 'parado';
    const info = STATES[word];

    const id = $('id-value');
    id.replaceChildren(groups(s.id || '', 3, ['—', '—', '—', '—']));
    const code = $('code-value');
    code.replaceChildren(groups(s.code || '', 4, ['—', '—']));

    const pill = $('pill');
    pill.textContent = t(info.label);
    pill.dataset.pill = info.pill;
    $('headline').textContent = t(info.headline);
    $('lead').textContent = t(info.lead);

    if (!switchBusy) $('toggle').checked = SHARING.has(word);

    const host = serverHost(s.relay || '');
    $('server-name').textContent = host || t('servidor não definido');
    const relayField = $('relay');
    if (!relayField.value && s.relay && document.activeElement !== relayField) relayField.value = s.relay;
    $('server-fields').hidden = !!s.configured;

    showSections(word);

    const error = word === 'parado' ? '' : (s.error || '');
    if (Date.now() >= heldMessageUntil) setMessage(error ? t(error) : '', word !== 'pronto');

    let tone = info.tone;
    if (tone === 'ok' && error && word !== 'pronto') tone = 'error';
    if (word === 'pronto' || word === 'conectando') tone = error && word !== 'pronto' ? 'error' : 'ok';
    document.body.dataset.tone = tone;
    document.title = word === 'em sessão' ? 'Tembrix Remote · ' + t('em sessão') : 'Tembrix Remote';

    const size = s.size || 0;
    $('chat').hidden = !(word === 'em sessão' || size > 0);
    if (size !== chatCount) loadChat(size);

    const received = s.text || '';
    if (!firstStatus && received !== lastReceived && received) {
      notice(t('Arquivo recebido:') + ' ' + received + ' ' + t('(Downloads › Tembrix Remote)'));
    }
    lastReceived = received;
    firstStatus = false;
  }

  function showGone(label, headline, lead) {
    const pill = $('pill');
    pill.textContent = t(label);
    pill.dataset.pill = 'neutral';
    $('headline').textContent = t(headline);
    $('lead').textContent = t(lead);
    $('request').hidden = true;
    $('session').hidden = true;
    $('chat').hidden = true;
    document.body.dataset.tone = 'off';
  }

  async function loadChat(size) {
    try {
      const answer = await api('GET', '/api/chat');
      if (!answer.ok) return;
      const lines = (await answer.json()) || [];
      chatCount = size;
      const list = $('chat-list');
      list.replaceChildren();
      for (const line of lines) {
        const item = document.createElement('li');
        item.className = line.from === 'tecnico' ? 'tecnico' : 'local';
        const who = document.createElement('span');
        who.className = 'who';
        who.textContent = t(line.from === 'tecnico' ? 'Técnico' : 'Você');
        const text = document.createElement('span');
        text.textContent = line.text;
        item.append(who, text);
        list.appendChild(item);
      }
      list.scrollTop = list.scrollHeight;
      const newest = lines[lines.length - 1];
      if (newest && newest.from === 'tecnico') {
        window.focus();
        $('chat-input').focus();
      }
    } catch (e) {
      // The next status poll tries again.
    }
  }

  async function poll() {
    if (stopped) return;
    try {
      const answer = await api('GET', '/api/status');
      if (stopped) return;
      if (answer.ok) {
        draw(await answer.json());
      } else {
        // The key no longer opens this agent: it was restarted.
        showGone('Desatualizado', 'Esta janela está desatualizada', 'Feche e abra de novo pelo ícone junto ao relógio.');
        window.close();
      }
    } catch (e) {
      if (!stopped) showGone('Fechado', 'O Tembrix Remote foi fechado', 'Abra o programa de novo para permitir acesso.');
    }
  }

  function schedulePolling() {
    poll().finally(() => { if (!stopped) setTimeout(schedulePolling, 1000); });
  }

  // One POST; true on success, otherwise the answer's text is shown.
  async function post(path, body) {
    try {
      const answer = await api('POST', path, body);
      if (answer.ok) return true;
      const text = (await answer.text()).trim();
      showFailure(text || 'Não foi possível concluir.');
    } catch (e) {
      showFailure('Não foi possível concluir.');
    }
    return false;
  }

  async function copy(text, done) {
    try {
      await navigator.clipboard.writeText(text);
      notice(t(done));
    } catch (e) {
      const area = document.createElement('textarea');
      area.value = text;
      document.body.appendChild(area);
      area.select();
      let ok = false;
      try { ok = document.execCommand('copy'); } catch (e2) { ok = false; }
      area.remove();
      notice(t(ok ? done : 'Não foi possível copiar'));
    }
  }

  function currentID() { return (lastStatus && lastStatus.id) || ''; }
  function currentCode() { return (lastStatus && lastStatus.code) || ''; }
  function idGroups() { return (currentID().match(/.{1,3}/g) || []).join(' '); }

  function wire() {
    $('toggle').addEventListener('change', async (event) => {
      const on = event.target.checked;
      switchBusy = true;
      const ok = on
        ? await post('/api/start', { relay: $('relay').value.trim(), accessKey: $('key').value })
        : await post('/api/stop');
      if (!ok) event.target.checked = !on;
      switchBusy = false;
      poll();
    });
    $('deny').addEventListener('click', async () => { await post('/api/approve', { allow: false }); poll(); });
    $('allow').addEventListener('click', async () => { await post('/api/approve', { allow: true }); poll(); });
    $('end').addEventListener('click', async () => {
      if (await post('/api/end-session')) notice(t('Sessão encerrada'));
      poll();
    });
    $('renew').addEventListener('click', async () => {
      const ok = await post('/api/new-password');
      await poll();
      if (ok) notice(t('Nova senha gerada'));
    });
    $('copy-id').addEventListener('click', () => { if (currentID()) copy(currentID(), 'ID copiado'); });
    $('copy-code').addEventListener('click', () => { if (currentCode()) copy(currentCode(), 'Senha copiada'); });
    $('copy-both').addEventListener('click', () => {
      if (!currentID()) return;
      copy('ID: ' + idGroups() + '\n' + t('Senha') + ': ' + currentCode(), 'ID e senha copiados');
    });
    $('chat-form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const input = $('chat-input');
      const text = input.value.trim();
      if (!text) return;
      if (await post('/api/chat', { text })) input.value = '';
      chatCount = -1;
      poll();
    });
    $('close').addEventListener('click', async (event) => {
      event.preventDefault();
      await post('/api/exit');
      stopped = true;
      showGone('Fechado', 'O Tembrix Remote foi fechado', 'Pode fechar esta janela.');
      $('toggle').disabled = true;
      window.close();
    });
  }

  i18n.translatePage(document.body);
  document.title = 'Tembrix Remote';
  if (window.outerHeight > 700) {
    try { window.resizeTo(400, 640); } catch (e) { /* only windows the script opened may be resized */ }
  }
  wire();
  schedulePolling();
})();
