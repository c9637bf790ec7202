// A TCP forwarder that a test can cut: put in front of the relay, it carries the session
// window's connections unchanged (TLS included) until the test cuts them all at once, and
// refuses every new one while the test holds it down, as a dropped network would.
//
//   const line = await startCutter({ host, port });
//   line.port            // connect here instead
//   line.cut()           // every carried connection drops at once (no close handshake)
//   line.down(); line.up()
//   line.accepted        // connections carried so far
//   await line.stop()
import net from 'node:net';

export async function startCutter(target) {
  const pairs = new Set();
  let isDown = false;
  const state = { accepted: 0 };
  const server = net.createServer((client) => {
    if (isDown) {
      client.destroy();
      return;
    }
    state.accepted++;
    const remote = net.connect(target.port, target.host);
    const pair = { client, remote };
    pairs.add(pair);
    const drop = () => {
      pairs.delete(pair);
      client.destroy();
      remote.destroy();
    };
    client.on('error', drop).on('close', drop);
    remote.on('error', drop).on('close', drop);
    client.pipe(remote);
    remote.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const cut = () => {
    for (const { client, remote } of [...pairs]) {
      client.resetAndDestroy();
      remote.destroy();
    }
    pairs.clear();
  };
  return {
    port: server.address().port,
    get accepted() {
      return state.accepted;
    },
    get open() {
      return pairs.size;
    },
    cut,
    down() {
      isDown = true;
      cut();
    },
    up() {
      isDown = false;
    },
    stop() {
      cut();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
