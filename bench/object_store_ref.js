// The same transfers as object_store_bench, made by the reference SDKs
// (@aws-sdk/client-s3, @azure/storage-blob) with the same concurrency:
//   node object_store_ref.js --backend s3|azure --port P [--threads 16]
//       [--uploads 64] [--object-mib 16] [--reads 4096] [--range-kib 128]
// Prints "theirs <backend> upload|read <MiB/s> <ops/s>".
'use strict';
const path = require('path');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const peers = path.join(__dirname, '..', 'tests', 'peers', 'node_modules');
const { S3Client, PutObjectCommand, GetObjectCommand } = require(path.join(peers, '@aws-sdk/client-s3'));
const { BlobServiceClient, StorageSharedKeyCredential } = require(path.join(peers, '@azure/storage-blob'));

const args = { backend: 's3', port: 0, threads: 16, uploads: 64, 'object-mib': 16, reads: 4096, 'range-kib': 128 };
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  const k = process.argv[i].replace(/^--/, '');
  args[k] = k === 'backend' ? process.argv[i + 1] : Number(process.argv[i + 1]);
}
const objectSize = args['object-mib'] << 20;
const range = args['range-kib'] << 10;
const objectName = (i) => `bench/object-${i % 32}`;

function backend() {
  if (args.backend === 's3') {
    const client = new S3Client({
      endpoint: `http://127.0.0.1:${args.port}`, region: 'us-east-1', forcePathStyle: true,
      credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' },
      requestChecksumCalculation: 'WHEN_REQUIRED', responseChecksumValidation: 'WHEN_REQUIRED',
    });
    return {
      put: (name, body) => client.send(new PutObjectCommand({ Bucket: 'bench', Key: name, Body: body })),
      get: async (name, start) => {
        const out = await client.send(new GetObjectCommand({
          Bucket: 'bench', Key: name, Range: `bytes=${start}-${start + range - 1}` }));
        return (await out.Body.transformToByteArray()).length;
      },
    };
  }
  const account = 'devstoreaccount1';
  const key = 'Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==';
  const container = new BlobServiceClient(`http://127.0.0.1:${args.port}/${account}`,
    new StorageSharedKeyCredential(account, key)).getContainerClient('bench');
  return {
    put: (name, body) => container.getBlockBlobClient(name).upload(body, body.length),
    get: async (name, start) => {
      const out = await container.getBlobClient(name).download(start, range);
      let n = 0;
      for await (const chunk of out.readableStreamBody) n += chunk.length;
      return n;
    },
  };
}

async function runParallel(total, op) {
  let next = 0;
  const t0 = process.hrtime.bigint();
  const worker = async () => {
    for (let i; (i = next++) < total;) await op(i);
  };
  await Promise.all(Array.from({ length: args.threads }, worker));
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

async function main() {
  const b = backend();
  // Staged files as in the system; each upload reads its file, as ours do.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ruxo-bench-ref-'));
  const data = crypto.randomBytes(objectSize);
  const staged = [];
  for (let t = 0; t < args.threads; t++) {
    staged.push(path.join(dir, `staged-${t}`));
    fs.writeFileSync(staged[t], data);
  }
  const up = await runParallel(args.uploads, async (i) => {
    const body = await fs.promises.readFile(staged[i % staged.length]);
    await b.put(objectName(i), body);
  });
  const objects = Math.min(args.uploads, 32);
  const rd = await runParallel(args.reads, async () => {
    const obj = Math.floor(Math.random() * objects);
    const start = Math.floor(Math.random() * (objectSize / range)) * range;
    const n = await b.get(objectName(obj), start);
    if (n !== range) throw new Error(`short read ${n}`);
  });
  fs.rmSync(dir, { recursive: true, force: true });
  const fmt = (x) => x.toFixed(1);
  console.log(`theirs ${args.backend} upload ${fmt(args.uploads * args['object-mib'] / up)} MiB/s ` +
              `${fmt(args.uploads / up)} ops/s`);
  console.log(`theirs ${args.backend} read ${fmt(args.reads * range / 1048576 / rd)} MiB/s ${fmt(args.reads / rd)} ops/s`);
}

main().catch((err) => {
  console.error(err.stack || err);
  process.exit(1);
});
