// An S3 server for the blob store's tests: s3rver holding one bucket in the folder given as the
// first argument, behind a front on a free loopback port that checks every request as S3 does
// and s3rver 3.7 does not: the SigV4 header signature, recomputed with the AWS SDK's own signer
// (@smithy/signature-v4) under the keys S3RVER / S3RVER, and the payload against its
// x-amz-content-sha256. A request that fails either is answered 403 SignatureDoesNotMatch (or
// 400 XAmzContentSHA256Mismatch) and never reaches the bucket. Prints "port N" once listening and
// runs until its standard input closes.
import crypto from "node:crypto";
import http from "node:http";
import S3rver from "s3rver";
import { SignatureV4 } from "@smithy/signature-v4";

const dir = process.argv[2];
const bucket = process.argv[3] || "ostrel";
const ACCESS_KEY = "S3RVER";
const SECRET_KEY = "S3RVER";

// The hash the signer wants: SHA-256, or HMAC-SHA-256 under a secret.
class Sha256 {
  constructor(secret) {
    this.h = secret ? crypto.createHmac("sha256", Buffer.from(secret)) : crypto.createHash("sha256");
  }
  update(data) {
    this.h.update(data);
  }
  async digest() {
    return new Uint8Array(this.h.digest());
  }
  reset() {}
}

function s3Error(res, status, code, message) {
  res.writeHead(status, { "Content-Type": "application/xml" });
  res.end(`<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>${message}</Message></Error>`);
}

const AUTH = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, ?SignedHeaders=([a-z0-9;-]+), ?Signature=([0-9a-f]{64})$/;

async function signatureHolds(req, body) {
  const m = AUTH.exec(req.headers.authorization || "");
  if (!m || m[1] !== ACCESS_KEY) {
    return false;
  }
  const signed = m[4].split(";");
  const headers = {};
  for (const name of signed) {
    if (req.headers[name] === undefined) {
      return false;
    }
    headers[name] = String(req.headers[name]);
  }
  const d = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(req.headers["x-amz-date"] || "");
  if (!d) {
    return false;
  }
  const signingDate = new Date(Date.UTC(+d[1], +d[2] - 1, +d[3], +d[4], +d[5], +d[6]));
  const url = new URL(req.url, "http://s3.local");
  const query = {};
  for (const [k, v] of url.searchParams) {
    query[k] = v;
  }
  const signer = new SignatureV4({
    credentials: { accessKeyId: ACCESS_KEY, secretAccessKey: SECRET_KEY },
    region: m[3],
    service: "s3",
    sha256: Sha256,
    uriEscapePath: false,
  });
  const again = await signer.sign(
    { method: req.method, protocol: "http:", hostname: "127.0.0.1", path: url.pathname, query, headers, body },
    { signingDate, signableHeaders: new Set(signed) },
  );
  const ours = /Signature=([0-9a-f]{64})/.exec(again.headers.authorization || "");
  return ours !== null && ours[1] === m[5];
}

const inner = new S3rver({
  address: "127.0.0.1",
  port: 0,
  silent: true,
  directory: dir,
  configureBuckets: [{ name: bucket }],
});
const { port: innerPort } = await inner.run();

const front = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", async () => {
    const body = Buffer.concat(chunks);
    try {
      if (!(await signatureHolds(req, body))) {
        s3Error(res, 403, "SignatureDoesNotMatch", "The request signature does not match.");
        return;
      }
      const declared = req.headers["x-amz-content-sha256"];
      if (declared !== "UNSIGNED-PAYLOAD" &&
          declared !== crypto.createHash("sha256").update(body).digest("hex")) {
        s3Error(res, 400, "XAmzContentSHA256Mismatch", "The payload hash does not match.");
        return;
      }
    } catch (e) {
      s3Error(res, 403, "SignatureDoesNotMatch", String(e));
      return;
    }
    // The body is already here: the inner server gets it whole, without a 100-continue wait.
    const headers = { ...req.headers };
    delete headers.expect;
    const forward = http.request(
      { host: "127.0.0.1", port: innerPort, method: req.method, path: req.url, headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    forward.on("error", (e) => s3Error(res, 502, "InternalError", String(e)));
    forward.end(body);
  });
});
front.listen(0, "127.0.0.1", () => {
  console.log("port " + front.address().port);
});
process.stdin.resume();
process.stdin.on("end", async () => {
  front.close();
  await inner.close();
  process.exit(0);
});
