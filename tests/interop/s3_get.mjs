// Reads one object with the AWS SDK's S3 client: arguments endpoint, bucket, key. Prints the
// object's bytes as base64 (or "missing").
import { S3Client, GetObjectCommand, NoSuchKey } from "@aws-sdk/client-s3";
import { runMain } from "./run_main.mjs";

runMain(async () => {
  const [endpoint, bucket, key] = process.argv.slice(2);
  const client = new S3Client({
    endpoint,
    region: "us-east-1",
    forcePathStyle: true,
    credentials: { accessKeyId: "S3RVER", secretAccessKey: "S3RVER" },
  });
  try {
    const got = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
    const bytes = await got.Body.transformToByteArray();
    console.log(Buffer.from(bytes).toString("base64"));
  } catch (e) {
    if (e instanceof NoSuchKey || e.name === "NoSuchKey") {
      console.log("missing");
      return;
    }
    throw e;
  }
});
