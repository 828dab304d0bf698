// An independent client for the peers, to cross-check what our clients
// store:
//   node sdk-client.js s3-get PORT BUCKET KEY OUTFILE
//   node sdk-client.js s3-put PORT BUCKET KEY INFILE
//   node sdk-client.js azure-get PORT CONTAINER BLOB OUTFILE
//   node sdk-client.js azure-put PORT CONTAINER BLOB INFILE
// The S3 commands use the s3rver credentials, the Azure ones the emulator's
// development account. Exits non-zero on any failure.
'use strict';
const fs = require('fs');

const AZURITE_ACCOUNT = 'devstoreaccount1';
const AZURITE_KEY =
  'Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==';

function s3Client(port) {
  const { S3Client } = require('@aws-sdk/client-s3');
  return new S3Client({
    endpoint: `http://127.0.0.1:${port}`,
    region: 'us-east-1',
    forcePathStyle: true,
    credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' },
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED',
  });
}

function containerClient(port, container) {
  const { BlobServiceClient, StorageSharedKeyCredential } = require('@azure/storage-blob');
  const service = new BlobServiceClient(`http://127.0.0.1:${port}/${AZURITE_ACCOUNT}`,
    new StorageSharedKeyCredential(AZURITE_ACCOUNT, AZURITE_KEY));
  return service.getContainerClient(container);
}

async function main() {
  const [cmd, port, where, name, file] = process.argv.slice(2);
  const { GetObjectCommand, PutObjectCommand } = require('@aws-sdk/client-s3');
  switch (cmd) {
    case 's3-get': {
      const out = await s3Client(port).send(new GetObjectCommand({ Bucket: where, Key: name }));
      fs.writeFileSync(file, await out.Body.transformToByteArray());
      break;
    }
    case 's3-put':
      await s3Client(port).send(new PutObjectCommand({ Bucket: where, Key: name, Body: fs.readFileSync(file) }));
      break;
    case 'azure-get':
      fs.writeFileSync(file, await containerClient(port, where).getBlobClient(name).downloadToBuffer());
      break;
    case 'azure-put': {
      const data = fs.readFileSync(file);
      await containerClient(port, where).getBlockBlobClient(name).upload(data, data.length);
      break;
    }
    default:
      throw new Error(`unknown command ${cmd}`);
  }
}

main().catch((err) => {
  process.stderr.write(`sdk-client.js: ${err.stack || err}\n`);
  process.exit(1);
});
