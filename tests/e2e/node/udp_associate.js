// A UDP associate made by the socks package: sends each message given to the
// destination through the relay and prints each answer as one JSON line.
// Usage: node udp_associate.js PROXY_PORT DEST_HOST DEST_PORT MESSAGE...
'use strict';

const dgram = require('dgram');
const { SocksClient } = require('socks');

const [proxyPort, destHost, destPort, ...messages] = process.argv.slice(2);
const timer = setTimeout(() => {
  console.error('no answer in time');
  process.exit(2);
}, 20000);

async function main() {
  const udp = dgram.createSocket('udp4');
  await new Promise((resolve) => udp.bind(0, '127.0.0.1', resolve));
  // The associate command is made by an instance, which tells of the relay.
  const client = new SocksClient({
    proxy: { host: '127.0.0.1', port: Number(proxyPort), type: 5 },
    command: 'associate',
    destination: { host: '0.0.0.0', port: udp.address().port },
  });
  const { socket, remoteHost } = await new Promise((resolve, reject) => {
    client.on('established', resolve);
    client.on('error', reject);
    client.connect();
  });
  let pending = messages.length;
  udp.on('message', (frame) => {
    const answer = SocksClient.parseUDPFrame(frame);
    console.log(JSON.stringify({
      host: answer.remoteHost.host,
      port: answer.remoteHost.port,
      data: answer.data.toString(),
    }));
    if (--pending === 0) {
      clearTimeout(timer);
      socket.end();
      udp.close();
    }
  });
  for (const message of messages) {
    const frame = SocksClient.createUDPFrame({
      remoteHost: { host: destHost, port: Number(destPort) },
      data: Buffer.from(message),
    });
    udp.send(frame, remoteHost.port, remoteHost.host);
  }
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
