// Session windows in English and in Spanish end to end: the real engine, relay and simulated
// computer make the failures and the end, and the window says them in its own language (the
// engine's events keep the texts as they were sent).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { missing, startStack, connect, openWithRecord, overlay, waitTitle, events } from '../lib/stack.mjs';

const skip = missing;
const stacks = [];
after(async () => {
  for (const s of stacks) await s.stop();
});

const LANGUAGES = {
  en: {
    failed: 'Could not connect',
    ended: 'Session ended',
    texts: {
      'Senha incorreta.': 'Wrong password.',
      'O acesso foi recusado.': 'Access was refused.',
      'Computador não encontrado.': 'Computer not found.',
      'O computador remoto não comprovou a senha. A conexão foi interrompida por segurança.':
        'The remote computer did not prove the password. The connection was stopped for safety.',
      'O computador remoto encerrou o compartilhamento.': 'The remote computer stopped sharing.',
    },
  },
  es: {
    failed: 'No fue posible conectar',
    ended: 'Sesión terminada',
    texts: {
      'Senha incorreta.': 'Contraseña incorrecta.',
      'O acesso foi recusado.': 'El acceso fue rechazado.',
      'Computador não encontrado.': 'Equipo no encontrado.',
      'O computador remoto não comprovou a senha. A conexão foi interrompida por segurança.':
        'El equipo remoto no demostró la contraseña. La conexión se interrumpió por seguridad.',
      'O computador remoto encerrou o compartilhamento.': 'El equipo remoto dejó de compartir.',
    },
  },
};

for (const [locale, words] of Object.entries(LANGUAGES)) {
  test(`${locale}: the engine's, the relay's and the computer's texts in the window's language`, { skip }, async () => {
    const stack = await startStack({ locale });
    stacks.push(stack);
    const idle = () => stack.cloud.waitFor({ cmd: 'received' }, (r) => r.sessions === 0);
    const cases = [
      // what makes it, how the window is opened, the kind of end, the text the engine posts
      ['wrong password', () => connect(stack, { password: '00000000' }), 'failed', 'Senha incorreta.'],
      [
        'refusal',
        async () => {
          await stack.cloud.control({ cmd: 'permission', permission: 'deny' });
          return connect(stack);
        },
        'failed',
        'O acesso foi recusado.',
      ],
      [
        'unknown computer',
        async () =>
          openWithRecord(stack, {
            relay: stack.cloud.relay,
            accessKey: stack.cloud.accessKey,
            token: (await stack.cloud.control({ cmd: 'token' })).token,
            id: '999999999999',
            code: '12345678',
          }),
        'failed',
        'Computador não encontrado.',
      ],
      [
        'wrong tag',
        async () => {
          await stack.cloud.control({ cmd: 'misbehave', mode: 'wrong-tag' });
          return connect(stack);
        },
        'failed',
        'O computador remoto não comprovou a senha. A conexão foi interrompida por segurança.',
      ],
      [
        'the computer stops sharing',
        async () => {
          const win = await connect(stack);
          await win.waitForFunction(() => document.getElementById('overlay').hidden, null, { timeout: 15000 });
          await stack.cloud.control({ cmd: 'end' });
          return win;
        },
        'ended',
        'O computador remoto encerrou o compartilhamento.',
      ],
    ];
    for (const [name, open, kind, sent] of cases) {
      const win = await open();
      try {
        await waitTitle(win, words[kind], 15000);
        const o = await overlay(win);
        assert.equal(o.detail, words.texts[sent], name);
        // The event itself carries the text as the engine sent it.
        const posted = await win.evaluate((k) => window.__events.find((e) => e.type === k)?.message, kind);
        assert.equal(posted, sent, name);
        assert.ok((await events(win)).includes(kind));
      } finally {
        await stack.cloud.control({ cmd: 'permission', permission: 'approve' });
        await win.close();
        await idle();
      }
    }
    assert.deepEqual(stack.problems, []);
  });
}
