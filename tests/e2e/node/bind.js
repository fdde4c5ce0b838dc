// A BIND through the proxy with the socks package, as an application that
// waits to be called back makes it: the port the proxy announces, a loopback
// peer that connects to it, and a message each way over the relay. Prints
// what it saw as one JSON line; exits 1 with the error otherwise.
'use strict';

const net = require('net');
const { SocksClient } = require('socks');

const [proxyPort, socksType, expectedHost] = process.argv.slice(2);
const seen = { toPeer: '', toClient: '' };

function fail(message) {
    console.error(message);
    process.exit(1);
}

setTimeout(() => fail('no end within 30 s: ' + JSON.stringify(seen)), 30000).unref();

const client = new SocksClient({
    proxy: { host: '127.0.0.1', port: Number(proxyPort), type: Number(socksType) },
    command: 'bind',
    destination: { host: expectedHost, port: 21 },
    timeout: 20000,
});
client.on('error', (err) => fail(String(err)));

client.on('bound', ({ remoteHost }) => {
    seen.bound = remoteHost;
    const peer = net.connect({ host: remoteHost.host, port: remoteHost.port,
                               localAddress: '127.0.0.1' });
    peer.on('error', (err) => fail('peer: ' + err));
    peer.on('connect', () => { seen.peerPort = peer.localPort; });
    peer.on('data', (data) => {
        seen.toPeer += data;
        if (seen.toPeer === 'from the client') {
            peer.end('from the peer');
        }
    });
});

client.on('established', ({ remoteHost, socket }) => {
    seen.established = remoteHost;
    socket.on('data', (data) => { seen.toClient += data; });
    socket.on('end', () => {
        console.log(JSON.stringify(seen));
        process.exit(0);
    });
    socket.write('from the client');
});

client.connect();
