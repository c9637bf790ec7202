// Machine records for the console tests, shaped as the account service sends them.
export const M = (id, name, online, extra = {}) => ({
  id,
  name,
  online,
  version: '',
  installed: false,
  lastAccess: '',
  lastBy: '',
  ...extra,
});

export const LONG_NAME = 'Estação de trabalho da recepção principal — prédio administrativo'.slice(0, 60);

export const MACHINES = [
  M('111111111111', 'Zulu', false, { version: '1.4.0', lastAccess: '2025-03-07T14:05:00Z', lastBy: 'Bruno' }),
  M('222222222222', 'alpha', true, { version: '1.4.2', installed: true, lastAccess: '0001-01-01T00:00:00Z' }),
  M('333333333333', 'Ébano', true, { lastBy: 'Carla Técnica', lastAccess: '2025-01-02T08:00:00Z' }),
  M('444444444444', '', false, { installed: true }),
  M('555555555555', 'São José  Filial', false, { version: '1.3.9' }),
  M('666666666666', LONG_NAME, true, { version: '1.4.2', installed: true, lastAccess: '2025-02-10T20:30:00Z' }),
  M('777777777777', 'beta', true),
];

// `n` machines with varied names, a third of them online.
export function manyMachines(n) {
  const words = ['Recepção', 'Financeiro', 'Caixa', 'Estoque', 'Diretoria', 'Sala', 'Notebook', 'Servidor', 'Loja', 'Filial'];
  const out = [];
  for (let i = 0; i < n; i++) {
    const id = String(100000000000 + i * 7919).padStart(12, '0');
    const name = i % 17 === 0 ? '' : `${words[i % words.length]} ${words[(i * 7) % words.length]} ${i}`;
    out.push(
      M(id, name, i % 3 === 0, {
        version: i % 5 === 0 ? '' : `1.${i % 9}.${i % 4}`,
        installed: i % 2 === 0,
        lastAccess: i % 11 === 0 ? '0001-01-01T00:00:00Z' : new Date(Date.UTC(2025, i % 12, 1 + (i % 28), i % 24, i % 60)).toISOString(),
        lastBy: i % 4 === 0 ? 'técnico ' + (i % 13) : '',
      }),
    );
  }
  return out;
}
