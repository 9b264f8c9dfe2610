// An MLS member on ts-mls, driven one JSON request per line on standard input, one JSON answer
// per line on standard output (byte strings in hex). It holds one key package and one group.
import readline from "node:readline";
import * as mls from "ts-mls";

const suite = process.argv[2] ?? "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
const impl = await mls.getCiphersuiteImpl(mls.getCiphersuiteFromName(suite));
const hex = (b) => Buffer.from(b).toString("hex");
const bytes = (h) => new Uint8Array(Buffer.from(h, "hex"));
const decode = (h) => mls.decodeMlsMessage(bytes(h), 0)[0];
const encode = (m) => hex(mls.encodeMlsMessage(m));

let kp;
let state;

async function handle(req) {
  switch (req.op) {
    case "key_package": {
      const credential = { credentialType: "basic", identity: new TextEncoder().encode(req.name) };
      kp = await mls.generateKeyPackage(credential, mls.defaultCapabilities(), mls.defaultLifetime,
                                        [], impl);
      return { key_package: encode({ keyPackage: kp.publicPackage, wireformat: "mls_key_package",
                                     version: "mls10" }) };
    }
    case "create":
      state = await mls.createGroup(bytes(req.group_id), kp.publicPackage, kp.privatePackage, [],
                                    impl);
      return {};
    case "join": {
      const welcome = decode(req.welcome);
      state = await mls.joinGroup(welcome.welcome, kp.publicPackage, kp.privatePackage,
                                  mls.emptyPskIndex, impl);
      return {};
    }
    case "commit": {
      const proposals = [];
      for (const k of req.add ?? []) {
        proposals.push({ proposalType: "add", add: { keyPackage: decode(k).keyPackage } });
      }
      for (const leaf of req.remove ?? []) {
        proposals.push({ proposalType: "remove", remove: { removed: leaf } });
      }
      const r = await mls.createCommit({ state, cipherSuite: impl },
                                       { extraProposals: proposals, ratchetTreeExtension: true,
                                         wireAsPublicMessage: req.public ?? false });
      state = r.newState;
      return { commit: encode(r.commit),
               welcome: r.welcome ? encode({ welcome: r.welcome, wireformat: "mls_welcome",
                                             version: "mls10" }) : null };
    }
    case "process": {
      const m = decode(req.message);
      const r = m.wireformat === "mls_private_message"
        ? await mls.processPrivateMessage(state, m.privateMessage, mls.emptyPskIndex, impl)
        : await mls.processPublicMessage(state, m.publicMessage, mls.emptyPskIndex, impl);
      state = r.newState;
      return { text: r.kind === "applicationMessage" ? hex(r.message) : null };
    }
    case "encrypt": {
      const r = await mls.createApplicationMessage(state, bytes(req.text), impl);
      state = r.newState;
      return { message: encode({ privateMessage: r.privateMessage,
                                 wireformat: "mls_private_message", version: "mls10" }) };
    }
    case "status":
      return { epoch: Number(state.groupContext.epoch), leaf: state.privatePath.leafIndex,
               epoch_authenticator: hex(state.keySchedule.epochAuthenticator) };
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  let answer;
  try {
    answer = await handle(JSON.parse(line));
  } catch (e) {
    answer = { error: String(e?.stack ?? e) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}
