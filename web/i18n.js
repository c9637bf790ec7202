'use strict';
// Interface texts of the console. session-i18n.js adds the session window's keys
// to the same three tables. Texts are plain text: pages put them in with textContent or as
// placeholders, never as markup. Every page loads this script first, so the two text helpers
// that every page uses live here too.

// The text of a value: '' for undefined and null, else String(v).
function text(v) {
  return v === undefined || v === null ? '' : String(v);
}

// The text of `v` cut from the left into pieces of `n` characters (the last may be shorter),
// joined by single spaces.
function chunked(v, n) {
  const s = text(v);
  const parts = [];
  for (let i = 0; i < s.length; i += n) parts.push(s.slice(i, i + n));
  return parts.join(' ');
}

const I18N = {
  'pt-BR': {
    machines: 'Máquinas',
    machinesSub: 'Lista da empresa',
    connect: 'Controlar',
    connectSub: 'Acessar por ID',
    logout: 'Sair',
    welcome: 'Entrar',
    skipSetup: 'Continuar com e-mail e senha',
    loginLead: 'Entre com seu e-mail e senha.',
    email: 'E-mail',
    invite: 'Código do convite',
    password: 'Senha',
    newPassword: 'Nova senha (mínimo 10 caracteres)',
    signIn: 'Entrar',
    createAccess: 'Criar acesso',
    setupLead:
      'Leia o QR no app autenticador do celular (Google Authenticator, Microsoft Authenticator…).',
    orType: 'Ou digite a chave:',
    code: 'Código de 6 números',
    confirm: 'Confirmar',
    back: 'Voltar',
    firstAccess: 'Primeiro acesso com convite',
    haveAccount: 'Já tenho conta',
    search: 'Buscar por nome, ID ou técnico',
    all: 'Todas',
    online: 'Online',
    offline: 'Offline',
    connectLead: 'Digite o ID e a senha que aparecem no computador da pessoa.',
    computerId: 'ID do computador',
    connectBtn: 'Conectar',
    cancel: 'Cancelar',
    pwLead: 'Digite a senha que aparece no computador.',
    noMachines: 'Nenhuma máquina ainda. Cada computador acessado entra aqui automaticamente.',
    nothingFound: 'Nada encontrado.',
    installed: 'instalada',
    ofCompany: 'da',
    onlineCount: 'online',
    machine: 'máquina',
    machinesWord: 'máquinas',
    invalidId: 'O ID tem 12 números.',
    invalidPw: 'A senha tem 8 números.',
    noServer: 'Sem conexão com o servidor.',
    popupBlocked: 'Permita janelas pop-up para este app.',
    computer: 'Computador',
    // Status of the cloud and of the local host, and a sign-in ended by the cloud.
    localDown: 'O console local não responde.',
    localDownSince: 'O console local não responde desde',
    cloudDownSince: 'Sem conexão com a nuvem desde',
    staleList: 'A lista pode estar desatualizada.',
    signedOut: 'Sua sessão expirou ou foi encerrada pelo servidor. Entre novamente.',
    // Texts that the local host and the cloud's account API send (shown by shown()).
    msgLocalOnly: 'Acesso local apenas',
    msgKeyRefused: 'Acesso negado',
    msgSignIn: 'Entre com sua conta.',
    msgBadProxyRequest: 'pedido inválido',
    msgNotFound: 'Não encontrado.',
    msgTooLarge: 'Pedido grande demais.',
    msgBadRequest: 'Pedido inválido.',
    msgMethod: 'Método não permitido.',
    msgUseInvite: 'Primeiro acesso: use o código de convite.',
    msgWrongLogin: 'E-mail ou senha incorretos.',
    msgBadInvite: 'Código de convite inválido.',
    msgShortPassword: 'A nova senha precisa ter pelo menos 10 caracteres.',
    msgTicketExpired: 'A verificação expirou. Entre novamente.',
    msgMustEnrol: 'Este usuário precisa configurar o autenticador.',
    msgBadCode: 'Código inválido.',
    msgTokenExpired: 'Sessão expirada. Entre novamente.',
  },
  en: {
    machines: 'Machines',
    machinesSub: 'Company list',
    connect: 'Control',
    connectSub: 'Connect by ID',
    logout: 'Sign out',
    welcome: 'Sign in',
    skipSetup: 'Continue with email and password',
    loginLead: 'Sign in with your email and password.',
    email: 'Email',
    invite: 'Invite code',
    password: 'Password',
    newPassword: 'New password (at least 10 characters)',
    signIn: 'Sign in',
    createAccess: 'Create access',
    setupLead: 'Scan the QR with your phone authenticator app.',
    orType: 'Or type the key:',
    code: '6-digit code',
    confirm: 'Confirm',
    back: 'Back',
    firstAccess: 'First access with invite',
    haveAccount: 'I already have an account',
    search: 'Search by name, ID or technician',
    all: 'All',
    online: 'Online',
    offline: 'Offline',
    connectLead: 'Type the ID and password shown on the person’s computer.',
    computerId: 'Computer ID',
    connectBtn: 'Connect',
    cancel: 'Cancel',
    pwLead: 'Type the password shown on the computer.',
    noMachines: 'No machines yet. Every computer you access appears here.',
    nothingFound: 'Nothing found.',
    installed: 'installed',
    ofCompany: 'at',
    onlineCount: 'online',
    machine: 'machine',
    machinesWord: 'machines',
    invalidId: 'The ID has 12 digits.',
    invalidPw: 'The password has 8 digits.',
    noServer: 'No connection to the server.',
    popupBlocked: 'Allow pop-up windows for this app.',
    computer: 'Computer',
    localDown: 'The local console is not responding.',
    localDownSince: 'The local console has not responded since',
    cloudDownSince: 'No connection to the cloud since',
    staleList: 'The list may be out of date.',
    signedOut: 'Your sign-in expired or was ended by the server. Please sign in again.',
    msgLocalOnly: 'Local access only',
    msgKeyRefused: 'Access denied',
    msgSignIn: 'Sign in with your account.',
    msgBadProxyRequest: 'invalid request',
    msgNotFound: 'Not found.',
    msgTooLarge: 'Request too large.',
    msgBadRequest: 'Invalid request.',
    msgMethod: 'Method not allowed.',
    msgUseInvite: 'First access: use the invite code.',
    msgWrongLogin: 'Wrong email or password.',
    msgBadInvite: 'Invalid invite code.',
    msgShortPassword: 'The new password needs at least 10 characters.',
    msgTicketExpired: 'The check expired. Please sign in again.',
    msgMustEnrol: 'This user must set up the authenticator.',
    msgBadCode: 'Invalid code.',
    msgTokenExpired: 'Sign-in expired. Please sign in again.',
  },
  es: {
    machines: 'Equipos',
    machinesSub: 'Lista de la empresa',
    connect: 'Controlar',
    connectSub: 'Acceder por ID',
    logout: 'Salir',
    welcome: 'Entrar',
    skipSetup: 'Continuar con correo y contraseña',
    loginLead: 'Inicia sesión con tu correo y contraseña.',
    email: 'Correo',
    invite: 'Código de invitación',
    password: 'Contraseña',
    newPassword: 'Nueva contraseña (mínimo 10 caracteres)',
    signIn: 'Entrar',
    createAccess: 'Crear acceso',
    setupLead: 'Escanee el QR con la app autenticadora del móvil.',
    orType: 'O escriba la clave:',
    code: 'Código de 6 dígitos',
    confirm: 'Confirmar',
    back: 'Volver',
    firstAccess: 'Primer acceso con invitación',
    haveAccount: 'Ya tengo cuenta',
    search: 'Buscar por nombre, ID o técnico',
    all: 'Todos',
    online: 'En línea',
    offline: 'Sin conexión',
    connectLead: 'Escriba el ID y la contraseña que aparecen en el equipo de la persona.',
    computerId: 'ID del equipo',
    connectBtn: 'Conectar',
    cancel: 'Cancelar',
    pwLead: 'Escriba la contraseña que aparece en el equipo.',
    noMachines: 'Aún no hay equipos. Cada equipo accedido aparece aquí.',
    nothingFound: 'Nada encontrado.',
    installed: 'instalado',
    ofCompany: 'de',
    onlineCount: 'en línea',
    machine: 'equipo',
    machinesWord: 'equipos',
    invalidId: 'El ID tiene 12 dígitos.',
    invalidPw: 'La contraseña tiene 8 dígitos.',
    noServer: 'Sin conexión con el servidor.',
    popupBlocked: 'Permita ventanas emergentes para esta app.',
    computer: 'Equipo',
    localDown: 'La consola local no responde.',
    localDownSince: 'La consola local no responde desde las',
    cloudDownSince: 'Sin conexión con la nube desde las',
    staleList: 'La lista puede estar desactualizada.',
    signedOut: 'Su sesión expiró o fue cerrada por el servidor. Vuelva a entrar.',
    msgLocalOnly: 'Solo acceso local',
    msgKeyRefused: 'Acceso denegado',
    msgSignIn: 'Entre con su cuenta.',
    msgBadProxyRequest: 'solicitud no válida',
    msgNotFound: 'No encontrado.',
    msgTooLarge: 'Solicitud demasiado grande.',
    msgBadRequest: 'Solicitud no válida.',
    msgMethod: 'Método no permitido.',
    msgUseInvite: 'Primer acceso: use el código de invitación.',
    msgWrongLogin: 'Correo o contraseña incorrectos.',
    msgBadInvite: 'Código de invitación no válido.',
    msgShortPassword: 'La nueva contraseña necesita al menos 10 caracteres.',
    msgTicketExpired: 'La verificación expiró. Vuelva a entrar.',
    msgMustEnrol: 'Este usuario debe configurar el autenticador.',
    msgBadCode: 'Código no válido.',
    msgTokenExpired: 'Sesión expirada. Vuelva a entrar.',
  },
};

// Texts of connecting to a computer whose session window is open.
Object.assign(I18N['pt-BR'], {
  sessionOpen: 'Sessão aberta',
  openLead: 'Já há uma janela de sessão aberta para este computador.',
  switchTo: 'Ir para a janela',
  connectAgain: 'Conectar de novo',
  againHint: 'Conectar de novo encerra a sessão dessa janela e começa uma nova nela.',
  switchBlocked: 'O navegador não trouxe a janela para a frente. Procure-a na barra de tarefas.',
  windowGone: 'A janela da sessão não respondeu. Clique em Conectar para abrir outra.',
});
Object.assign(I18N.en, {
  sessionOpen: 'Session open',
  openLead: 'A session window for this computer is already open.',
  switchTo: 'Switch to it',
  connectAgain: 'Connect again',
  againHint: 'Connect again ends the session in that window and starts a new one in it.',
  switchBlocked: 'The browser did not bring the window to the front. Look for it in the taskbar.',
  windowGone: 'The session window did not answer. Click Connect to open a new one.',
});
Object.assign(I18N.es, {
  sessionOpen: 'Sesión abierta',
  openLead: 'Ya hay una ventana de sesión abierta para este equipo.',
  switchTo: 'Ir a la ventana',
  connectAgain: 'Conectar de nuevo',
  againHint: 'Conectar de nuevo termina la sesión de esa ventana y empieza una nueva en ella.',
  switchBlocked: 'El navegador no trajo la ventana al frente. Búsquela en la barra de tareas.',
  windowGone: 'La ventana de la sesión no respondió. Haga clic en Conectar para abrir otra.',
});

// Chosen once from the browser's preferred language: the exact tag when the table has it,
// else the base language ("pt" always means pt-BR), else pt-BR.
const LANG = (() => {
  const nav = typeof navigator === 'object' && navigator ? navigator : {};
  const tag = (typeof nav.language === 'string' && nav.language) || 'pt-BR';
  if (Object.hasOwn(I18N, tag)) return tag;
  const base = tag.split('-')[0];
  if (base === 'pt') return 'pt-BR';
  if (Object.hasOwn(I18N, base)) return base;
  return 'pt-BR';
})();

function T(key) {
  const own = I18N[LANG][key];
  if (typeof own === 'string' && own !== '') return own;
  const pt = I18N['pt-BR'][key];
  if (typeof pt === 'string' && pt !== '') return pt;
  return key;
}

function applyI18n(root) {
  document.documentElement.setAttribute('lang', LANG);
  const scope = root || document;
  const within = (sel) => {
    const found = Array.from(scope.querySelectorAll(sel));
    if (scope.nodeType === 1 && scope.matches(sel)) found.unshift(scope);
    return found;
  };
  for (const el of within('[data-t]')) el.textContent = T(el.getAttribute('data-t'));
  for (const el of within('[data-tp]')) el.setAttribute('placeholder', T(el.getAttribute('data-tp')));
}

// Texts that come from elsewhere (the session engine, the local host, the cloud, the remote
// computer) arrive in Portuguese, the language they are sent in. shown(message) puts one in
// the interface language where it is shown: the keys whose name starts with "msg" (and
// noServer, the proxy's own text) are matched by their pt-BR text, the whole text exactly;
// those listed in SHOWN_PREFIXES by their start, the rest of the message kept as it came (a
// system's error text, say). Any other text is shown as it came.
const SHOWN_PREFIXES = ['msgFolderUnreadable'];
const shownIndex = { exact: null, prefixes: null };

// The key of a known text and what follows its known start: {key, rest}, or null.
function knownText(message) {
  const s = text(message);
  if (!shownIndex.exact) {
    // Built on first use, when session-i18n.js has added its keys too.
    shownIndex.exact = new Map();
    shownIndex.prefixes = [];
    for (const [key, pt] of Object.entries(I18N['pt-BR'])) {
      if (SHOWN_PREFIXES.includes(key)) shownIndex.prefixes.push([pt, key]);
      else if (/^msg[A-Z]/.test(key) || key === 'noServer') shownIndex.exact.set(pt, key);
    }
  }
  const key = shownIndex.exact.get(s);
  if (key) return { key, rest: '' };
  for (const [pt, k] of shownIndex.prefixes) if (s.startsWith(pt)) return { key: k, rest: s.slice(pt.length) };
  return null;
}

function shown(message) {
  const known = knownText(message);
  return known ? T(known.key) + known.rest : text(message);
}
