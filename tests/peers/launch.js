// Starts one object store peer on 127.0.0.1 for the tests and benchmarks:
//   node launch.js s3rver DIR [BUCKET...]      s3rver 3.7.1 (no SigV4 check)
//   node launch.js s3rver-v4 DIR [BUCKET...]   @20minutes/s3rver (checks SigV4)
//   node launch.js azurite [CONTAINER...]      azurite blob service, in memory
//   node launch.js https CERT KEY              a TLS server answering 200 "ok"
// Binds a port of the system's choice and prints "ready PORT" once the peer
// answers and its buckets or containers exist. Ends when its standard input
// closes (the starting process went away) or on SIGTERM.
'use strict';
const path = require('path');
const { spawn } = require('child_process');
const net = require('net');

const AZURITE_ACCOUNT = 'devstoreaccount1';
// The emulator's published, well-known development key.
const AZURITE_KEY =
  'Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==';

let child = null;
function quit(code) {
  if (child) child.kill('SIGKILL');
  process.exit(code);
}
process.stdin.on('data', () => {});
process.stdin.on('end', () => quit(0));
process.stdin.on('error', () => quit(0));
process.on('SIGTERM', () => quit(0));
process.on('SIGINT', () => quit(0));

async function startS3rver(modName, dir, buckets) {
  const S3rver = require(modName);
  const server = new S3rver({
    address: '127.0.0.1',
    port: 0,
    directory: dir,
    silent: true,
    vhostBuckets: false,
    configureBuckets: buckets.map((name) => ({ name })),
  });
  const addr = await server.run();
  return addr.port;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, ms) {
  const until = Date.now() + ms;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.on('connect', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > until) throw new Error(`azurite did not listen on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function startAzurite(containers) {
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const main = path.join(__dirname, 'node_modules/azurite/dist/src/blob/main.js');
    child = spawn(process.execPath, [main, '--blobHost', '127.0.0.1', '--blobPort', String(port),
      '--disableTelemetry', '--skipApiVersionCheck', '--inMemoryPersistence', '--silent'],
      { stdio: ['ignore', 'ignore', 'inherit'] });
    let exited = false;
    child.on('exit', () => { exited = true; });
    try {
      await waitForPort(port, 15000);
    } catch (e) {
      if (attempt < 3 && exited) continue;  // the port was taken meanwhile
      throw e;
    }
    child.on('exit', (code) => quit(code === null ? 1 : code));
    const { BlobServiceClient, StorageSharedKeyCredential } = require('@azure/storage-blob');
    const service = new BlobServiceClient(`http://127.0.0.1:${port}/${AZURITE_ACCOUNT}`,
      new StorageSharedKeyCredential(AZURITE_ACCOUNT, AZURITE_KEY));
    for (const name of containers) await service.getContainerClient(name).createIfNotExists();
    return port;
  }
}

async function startHttps(certFile, keyFile) {
  const https = require('https');
  const fs = require('fs');
  const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
    (req, res) => {
      req.resume();
      req.on('end', () => res.end('ok'));
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server.address().port;
}

async function main() {
  const [kind, ...args] = process.argv.slice(2);
  let port;
  if (kind === 's3rver') port = await startS3rver('s3rver', args[0], args.slice(1));
  else if (kind === 's3rver-v4') port = await startS3rver('@20minutes/s3rver', args[0], args.slice(1));
  else if (kind === 'azurite') port = await startAzurite(args);
  else if (kind === 'https') port = await startHttps(args[0], args[1]);
  else throw new Error(`unknown peer ${kind}`);
  process.stdout.write(`ready ${port}\n`);
}

main().catch((err) => {
  process.stderr.write(`launch.js: ${err.stack || err}\n`);
  quit(1);
});
