// Translations of the panel. The page is written in Portuguese; these tables are keyed by the
// Portuguese texts of the page and of app.js. A text without an entry stays in Portuguese.
'use strict';

window.VarneloI18n = (() => {
  const tables = {
    en: {
      'Iniciando…': 'Starting…',
      'Preparando este computador': 'Preparing this computer',
      'Pedido de acesso': 'Access request',
      'A senha está certa. Permitir que controlem este computador?': 'The password is correct. Allow them to control this computer?',
      'Recusar': 'Decline',
      'Permitir': 'Allow',
      'Sendo controlado agora': 'Being controlled now',
      'Alguém está vendo e usando esta tela.': 'Someone is viewing and using this screen.',
      'Encerrar': 'End',
      'Responder ao técnico…': 'Reply to the technician…',
      'Enviar': 'Send',
      'ID deste computador': 'This computer’s ID',
      'Senha': 'Password',
      'Copiar ID': 'Copy ID',
      'Gerar nova senha': 'New password',
      'Copiar senha': 'Copy password',
      'Copiar ID e senha': 'Copy ID and password',
      'Permitir acesso': 'Allow access',
      'Quem tiver o ID e a senha pode controlar este computador.': 'Anyone with the ID and password can control this computer.',
      'Servidor': 'Server',
      'wss://servidor/remote': 'wss://server/remote',
      'Chave do servidor': 'Server key',
      'Chave privada': 'Private key',
      'Conexão TLS ·': 'TLS connection ·',
      'servidor não definido': 'no server set',
      'Fechar': 'Close',
      'Em sessão': 'In session',
      'Sessão em andamento': 'Session in progress',
      'Desligue o acesso para encerrar a sessão na hora.': 'Turn access off to end the session right away.',
      'Pedido': 'Request',
      'Alguém quer acessar': 'Someone wants to connect',
      'Recuse se você não estiver esperando esta conexão.': 'Decline if you are not expecting this connection.',
      'Pronto': 'Ready',
      'Pronto para receber conexão': 'Ready for a connection',
      'Passe o ID e a senha para quem vai acessar.': 'Give the ID and password to the person who will connect.',
      'Conectando…': 'Connecting…',
      'Conectando ao servidor': 'Connecting to the server',
      'Isso leva só alguns segundos.': 'This only takes a few seconds.',
      'Sem conexão': 'Offline',
      'Sem conexão com o servidor': 'No connection to the server',
      'Tentando de novo automaticamente.': 'Trying again automatically.',
      'Desligado': 'Off',
      'Acesso remoto desligado': 'Remote access is off',
      'Ninguém pode acessar este computador agora.': 'Nobody can access this computer now.',
      'em sessão': 'in session',
      'Desatualizado': 'Outdated',
      'Esta janela está desatualizada': 'This window is outdated',
      'Feche e abra de novo pelo ícone junto ao relógio.': 'Close it and open it again from the icon next to the clock.',
      'Fechado': 'Closed',
      'O Tembrix Remote foi fechado': 'Tembrix Remote was closed',
      'Abra o programa de novo para permitir acesso.': 'Open the program again to allow access.',
      'Pode fechar esta janela.': 'You can close this window.',
      'Sessão encerrada': 'Session ended',
      'Nova senha gerada': 'New password created',
      'ID copiado': 'ID copied',
      'Senha copiada': 'Password copied',
      'ID e senha copiados': 'ID and password copied',
      'Não foi possível copiar': 'Could not copy',
      'Não foi possível concluir.': 'Could not complete.',
      'Arquivo recebido:': 'File received:',
      '(Downloads › Tembrix Remote)': '(Downloads › Tembrix Remote)',
      'Técnico': 'Technician',
      'Você': 'You',
      'use wss:// para conexão pela internet': 'use wss:// for connections over the internet',
      'Servidor indisponível. Tentando de novo…': 'Server unavailable. Trying again…',
      'Acesso ao servidor negado': 'Access to the server denied',
      'Identificação inválida': 'Invalid identification',
      'não há pedido de acesso': 'there is no access request',
      'não foi possível gravar a nova senha': 'could not save the new password',
      'Sem sessão ativa': 'No active session',
      'Dados inválidos': 'Invalid data',
      'Pedido inválido': 'Invalid request',
    },
    es: {
      'Iniciando…': 'Iniciando…',
      'Preparando este computador': 'Preparando este equipo',
      'Pedido de acesso': 'Solicitud de acceso',
      'A senha está certa. Permitir que controlem este computador?': 'La contraseña es correcta. ¿Permitir que controlen este equipo?',
      'Recusar': 'Rechazar',
      'Permitir': 'Permitir',
      'Sendo controlado agora': 'Controlado ahora',
      'Alguém está vendo e usando esta tela.': 'Alguien está viendo y usando esta pantalla.',
      'Encerrar': 'Terminar',
      'Responder ao técnico…': 'Responder al técnico…',
      'Enviar': 'Enviar',
      'ID deste computador': 'ID de este equipo',
      'Senha': 'Contraseña',
      'Copiar ID': 'Copiar ID',
      'Gerar nova senha': 'Nueva contraseña',
      'Copiar senha': 'Copiar contraseña',
      'Copiar ID e senha': 'Copiar ID y contraseña',
      'Permitir acesso': 'Permitir acceso',
      'Quem tiver o ID e a senha pode controlar este computador.': 'Quien tenga el ID y la contraseña puede controlar este equipo.',
      'Servidor': 'Servidor',
      'wss://servidor/remote': 'wss://servidor/remote',
      'Chave do servidor': 'Clave del servidor',
      'Chave privada': 'Clave privada',
      'Conexão TLS ·': 'Conexión TLS ·',
      'servidor não definido': 'servidor no definido',
      'Fechar': 'Cerrar',
      'Em sessão': 'En sesión',
      'Sessão em andamento': 'Sesión en curso',
      'Desligue o acesso para encerrar a sessão na hora.': 'Desactive el acceso para terminar la sesión al instante.',
      'Pedido': 'Solicitud',
      'Alguém quer acessar': 'Alguien quiere acceder',
      'Recuse se você não estiver esperando esta conexão.': 'Rechace si no está esperando esta conexión.',
      'Pronto': 'Listo',
      'Pronto para receber conexão': 'Listo para recibir conexiones',
      'Passe o ID e a senha para quem vai acessar.': 'Pase el ID y la contraseña a quien va a acceder.',
      'Conectando…': 'Conectando…',
      'Conectando ao servidor': 'Conectando al servidor',
      'Isso leva só alguns segundos.': 'Esto tarda solo unos segundos.',
      'Sem conexão': 'Sin conexión',
      'Sem conexão com o servidor': 'Sin conexión con el servidor',
      'Tentando de novo automaticamente.': 'Reintentando automáticamente.',
      'Desligado': 'Apagado',
      'Acesso remoto desligado': 'Acceso remoto apagado',
      'Ninguém pode acessar este computador agora.': 'Nadie puede acceder a este equipo ahora.',
      'em sessão': 'en sesión',
      'Desatualizado': 'Desactualizado',
      'Esta janela está desatualizada': 'Esta ventana está desactualizada',
      'Feche e abra de novo pelo ícone junto ao relógio.': 'Ciérrela y ábrala de nuevo desde el icono junto al reloj.',
      'Fechado': 'Cerrado',
      'O Tembrix Remote foi fechado': 'Tembrix Remote se cerró',
      'Abra o programa de novo para permitir acesso.': 'Abra el programa de nuevo para permitir el acceso.',
      'Pode fechar esta janela.': 'Puede cerrar esta ventana.',
      'Sessão encerrada': 'Sesión terminada',
      'Nova senha gerada': 'Nueva contraseña generada',
      'ID copiado': 'ID copiado',
      'Senha copiada': 'Contraseña copiada',
      'ID e senha copiados': 'ID y contraseña copiados',
      'Não foi possível copiar': 'No se pudo copiar',
      'Não foi possível concluir.': 'No se pudo completar.',
      'Arquivo recebido:': 'Archivo recibido:',
      '(Downloads › Tembrix Remote)': '(Descargas › Tembrix Remote)',
      'Técnico': 'Técnico',
      'Você': 'Usted',
      'use wss:// para conexão pela internet': 'use wss:// para conexiones por internet',
      'Servidor indisponível. Tentando de novo…': 'Servidor no disponible. Reintentando…',
      'Acesso ao servidor negado': 'Acceso al servidor denegado',
      'Identificação inválida': 'Identificación no válida',
      'não há pedido de acesso': 'no hay ninguna solicitud de acceso',
      'não foi possível gravar a nova senha': 'no se pudo guardar la nueva contraseña',
      'Sem sessão ativa': 'No hay sesión activa',
      'Dados inválidos': 'Datos no válidos',
      'Pedido inválido': 'Solicitud no válida',
    },
  };

  const tag = (navigator.language || 'pt-BR');
  const lang = tag.split('-')[0].toLowerCase();
  const table = Object.prototype.hasOwnProperty.call(tables, lang) ? tables[lang] : null;

  function t(text) {
    if (!table || typeof text !== 'string') return text;
    const key = text.trim();
    if (!Object.prototype.hasOwnProperty.call(table, key)) return text;
    // Keep the blanks around the text, which separate it from its neighbours on the page.
    const lead = text.slice(0, text.indexOf(key));
    const tail = text.slice(text.indexOf(key) + key.length);
    return lead + table[key] + tail;
  }

  function translatePage(root) {
    if (!table) return;
    document.documentElement.lang = lang;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const nodes = [];
    while (walker.nextNode()) nodes.push(walker.currentNode);
    for (const node of nodes) {
      if (node.nodeValue.trim()) node.nodeValue = t(node.nodeValue);
    }
    for (const el of root.querySelectorAll('[placeholder],[title],[aria-label]')) {
      for (const attr of ['placeholder', 'title', 'aria-label']) {
        if (el.hasAttribute(attr)) el.setAttribute(attr, t(el.getAttribute(attr)));
      }
    }
  }

  return { lang, t, translatePage };
})();
